// POST /build: a classic build, run by buildctl in the builder and answered as a JSON stream.
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "daemon/builder/builder.hpp"
#include "daemon/http/http.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"

namespace zarv::daemon::builder {

namespace {

// The size of one tar header block, so that classify gets the whole first header of a tar archive.
constexpr std::size_t HEAD_BYTES = 512;
constexpr std::size_t DOCKERFILE_LIMIT = 8 * 1024 * 1024;

constexpr std::string_view VERSION_2 =
    "Zarv builds with the classic builder API (version 1): BuildKit sessions go to Zarv's builder through buildx "
    "(docker buildx use zarv-build)";

// Up to `want` bytes of the body, fewer only at its end.
util::Result<std::string> read_up_to(http::Body& body, std::size_t want) {
    // The body may come in short reads, so they are gathered until `want` is met or a read gives
    // 0. An interrupted read is tried again; another error drops what was gathered.
    std::string out(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        auto n = body.read(std::span<char>(out.data() + got, want - got));
        if (!n) {
            if (n.error().kind == util::Kind::interrupted) continue;
            return std::unexpected(n.error());
        }
        if (*n == 0) break;
        got += *n;
    }
    out.resize(got);
    return out;
}

// Mostly references into build's frame, so a Run must not outlive that call. `options` is mutable
// because a bare Dockerfile body replaces its path.
struct Run {
    engine::Engine& engine;
    const std::string& id;
    const std::string& work;
    Options& options;
    http::Body& body;
    const http::Request& request;
    Out& out;
    int conn_dup;
};

// Unpacks a compressed tar stream into a folder of the builder; the failure text otherwise.
std::optional<std::string> untar(Run& run, std::string_view folder, const char* flag, const Feed& feed) {
    std::vector<std::string> args{"tar", "-x", flag, "-f", "-", "-C", std::string(folder)};
    auto tar = exec_with_input(run.engine, run.id, args, feed);
    if (!tar) return fmt::format("unpacking the build context: {}", tar.error().debug());
    // exit_code is optional, and an empty one compares unequal to 0, so a tar whose exit code was
    // not recorded counts as failed too.
    if (tar->exit_code != 0) return fmt::format("unpacking the build context: {}", util::trim(tar->output));
    return std::nullopt;
}

// Puts the credentials and the context under the work folder, then runs buildctl and returns its
// images or error. buildctl reads both from there, so `go` has to come last on each path.
util::Result<std::vector<zarv_image::store::Image>> run_body(Run& run) {
    std::vector<std::string> env;
    auto auths = registry_auths(run.request.headers);
    if (!auths.empty()) {
        nlohmann::json file = nlohmann::json::object();
        for (const auto& [key, a] : auths) {
            nlohmann::json entry = nlohmann::json::object();
            if (a.auth) entry["auth"] = *a.auth;
            if (a.identitytoken) entry["identitytoken"] = *a.identitytoken;
            file[key] = entry;
        }
        // The folder entry comes before the file in it, and the private modes give 0700 and 0600
        // to what holds credentials. Lying under the work folder, they are covered by its removal
        // in build.
        std::string archive =
            tar({{"docker/", std::nullopt}, {"docker/config.json", nlohmann::json{{"auths", file}}.dump()}}, true);
        if (auto copied = copy_in(run.engine, run.id, run.work, feed_of(std::move(archive))); !copied)
            return util::fail(util::Kind::other, copied.error().debug());
        env.push_back(fmt::format("DOCKER_CONFIG={}/docker", run.work));
    }
    auto go = [&] { return buildctl(run.engine, run.id, run.work, run.options, env, run.out, run.conn_dup); };
    // BuildKit fetches a remote context itself, so the request body stays unread here and is left
    // to the drain at the end of build.
    if (run.options.remote) return go();

    std::string context = run.work + "/context";
    // These bytes are taken off the body to tell its format and cannot be read from it again, so
    // each branch that builds feeds them in ahead of the rest.
    auto head = read_up_to(run.body, HEAD_BYTES);
    if (!head) return util::fail(util::Kind::other, fmt::format("reading the build context: {}", head.error().message));
    Feed rest = [&run](std::span<char> buf) { return run.body.read(buf); };
    const char* flag = nullptr;
    switch (classify(*head)) {
        case BodyKind::zstd:
            return util::fail(util::Kind::invalid_input,
                              "a zstd-compressed build context isn't supported: send it as tar, gzip, bzip2 or xz");
        case BodyKind::gzip: flag = "-z"; break;
        case BodyKind::bzip2: flag = "-j"; break;
        case BodyKind::xz: flag = "-J"; break;
        case BodyKind::dockerfile: {
            // One byte over the limit is asked for, so that a longer body is told from one that
            // ends exactly there.
            auto more = read_up_to(run.body, DOCKERFILE_LIMIT + 1);
            if (!more) return util::fail(util::Kind::other, fmt::format("reading the Dockerfile: {}", more.error().message));
            if (more->size() > DOCKERFILE_LIMIT)
                return util::fail(util::Kind::invalid_input,
                                  "the Dockerfile is over 8 MiB: send the build context as a tar archive instead");
            // The archive made here holds a single file of this name, so a path the client asked
            // for would not be found in it.
            run.options.dockerfile = "Dockerfile";
            std::string archive = tar({{"Dockerfile", *head + *more}});
            if (auto copied = copy_in(run.engine, run.id, context, feed_of(std::move(archive))); !copied)
                return util::fail(util::Kind::other, copied.error().debug());
            return go();
        }
        case BodyKind::tar: {
            // Two empty blocks after the body, so that an archive without its end marker still ends.
            auto ended = std::make_shared<bool>(false);
            Feed zeros = feed_of(std::string(1024, '\0'));
            // The bytes go out as head, rest of the body, then 1024 zeros (two blocks of 512). The
            // flag is shared because a Feed can be copied, and the copies must agree on whether
            // the body has ended.
            Feed with_end = feed_of(std::move(*head), [rest, ended, zeros](std::span<char> buf) -> util::Result<std::size_t> {
                if (!*ended) {
                    auto n = rest(buf);
                    if (!n || *n > 0) return n;
                    *ended = true;
                }
                return zeros(buf);
            });
            if (auto copied = copy_in(run.engine, run.id, context, with_end); !copied)
                return util::fail(util::Kind::other, fmt::format("unpacking the build context: {}", copied.error().debug()));
            return go();
        }
    }
    if (auto failed = untar(run, context, flag, feed_of(std::move(*head), rest)))
        return util::fail(util::Kind::other, *failed);
    return go();
}

}  // namespace

// Until the 200 head is written, a refusal is a 400 that closes the connection, its body unread.
// After that the status is fixed, so a failed build is kept in `failed` and told as an error line
// in the stream.
util::Result<api::Outcome> build(const http::Request& r, engine::Engine& engine, int conn, http1::Reader& reader) {
    if (r.query("version") == "2") {
        ZARV_TRY(http::error(conn, 400, VERSION_2, http::CLOSE));
        return api::Outcome::close;
    }
    auto parsed = Options::parse(r);
    if (!parsed) {
        ZARV_TRY(http::error(conn, 400, parsed.error().text(), http::CLOSE));
        return api::Outcome::close;
    }
    Options options = std::move(*parsed);
    http::Body body(r.headers, reader);

    // Held until return, so the idle pause stays away while the builder is being started as well
    // as during the build.
    Busy busy;
    ZARV_TRY(http::head(conn, 200, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    util::UniqueFd dup(::dup(conn));
    if (!dup) return util::fail_errno(errno, "dup");
    auto started = std::chrono::steady_clock::now();
    Out out{conn};

    std::optional<std::string> failed;
    std::vector<zarv_image::store::Image> images;
    auto id = ensure_running(engine, [&](std::string_view line) {
        if (!options.quiet) out.stream(fmt::format("{}\n", line));
    });
    if (!id) {
        failed = id.error().text();
    } else {
        // The random part keeps builds that run at once out of each other's files. The path is
        // also the pattern given to pkill when a build is interrupted.
        std::string work = "/tmp/zarv-build/" + engine::random_hex(8);
        std::string context = work + "/context";
        auto made = engine.exec_capture(*id, {"mkdir", "-p", context});
        if (!made) {
            failed = made.error().debug();
        } else if (made->exit_code != 0) {
            failed = fmt::format("mkdir -p {} failed ({}): {}", context, made->exit_code, util::trim(made->output));
        } else {
            Run run{engine, *id, work, options, body, r, out, dup.get()};
            // The result is looked at only after the removal below, so that the work folder is
            // cleared after a failed build too.
            auto built = run_body(run);
            (void)engine.exec_capture(*id, {"rm", "-rf", work});
            if (!built) {
                failed = built.error().text();
            } else {
                images = std::move(*built);
            }
        }
    }
    if (!failed && !images.empty()) {
        const std::string& image_id = images.front().config_digest;
        out.line({{"aux", {{"ID", image_id}}}});
        // A view into `images`, which outlives it. "sha256:0123456789abcdef" loses its prefix and
        // is cut to "0123456789ab".
        std::string_view short_id = image_id;
        while (short_id.starts_with("sha256:")) short_id.remove_prefix(7);
        short_id = short_id.substr(0, 12);
        out.stream(options.quiet ? image_id + "\n" : fmt::format("Successfully built {}\n", short_id));
        for (const auto& image : images) {
            // A name that is itself a digest is no tag, so it gets neither an event nor a line.
            if (image.name.starts_with("sha256:")) continue;
            engine.emit_image("tag", image.config_digest, image.name);
            if (!options.quiet) out.stream(fmt::format("Successfully tagged {}\n", image.name));
        }
        if (diag::enabled(diag::Level::info)) {
            std::string tags;
            for (const auto& t : options.tags) tags += (tags.empty() ? "" : ",") + t;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            diag::info("image built", {{"tags", tags}, {"ms", std::to_string(ms.count())}});
        }
    }
    if (failed) {
        if (diag::enabled(diag::Level::warn)) diag::warn("build failed", {{"error", *failed}});
        out.line({{"error", *failed}, {"errorDetail", {{"message", *failed}}}});
    }
    // A body left unread on the connection must never be taken for the next request: a little
    // of it is read and dropped, more ends the connection.
    bool whole = !out.gone && body.drain(http::DRAIN_LIMIT);
    // The zero-length chunk ends the chunked answer, after an error line as well; a client that is
    // gone gets none.
    if (!out.gone) ZARV_TRY(http::write(conn, "0\r\n\r\n"));
    return whole ? api::Outcome::keep : api::Outcome::close;
}

}  // namespace zarv::daemon::builder
