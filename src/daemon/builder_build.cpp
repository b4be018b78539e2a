// POST /build: a classic build, run by buildctl in the builder and answered as a JSON stream.
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "daemon/builder.hpp"
#include "daemon/http.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"

namespace zarv::daemon::builder {

namespace {

constexpr std::size_t HEAD_BYTES = 512;
constexpr std::size_t DOCKERFILE_LIMIT = 8 * 1024 * 1024;

constexpr std::string_view VERSION_2 =
    "Zarv builds with the classic builder API (version 1): BuildKit sessions go to Zarv's builder through buildx "
    "(docker buildx use zarv-build)";

std::string failure_text(const engine::Error& e) { return e.text(); }

// Up to `want` bytes of the body, fewer only at its end.
util::Result<std::string> read_up_to(http::Body& body, std::size_t want) {
    // One read may bring fewer bytes than asked for, so this loops until the buffer is full or a
    // read gives 0; an interrupted read is tried again. Asking for 512 with reads of 300, 100 and
    // 0 gives a string of 400 bytes.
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

// Holds references to what build() has on its stack or was given, so a Run must not outlive that
// call.
struct Run {
    engine::Engine& engine;
    const std::string& id;
    const std::string& work;
    Options& options;
    http::Body& body;
};

// The context into the builder; the failure text when it cannot be.
std::optional<std::string> unpack(Run& run) {
    std::string context = run.work + "/context";
    // The body can be read just once, so the bytes taken here to tell its kind are kept and handed
    // on to tar further down.
    auto head = read_up_to(run.body, HEAD_BYTES);
    if (!head) return fmt::format("reading the build context: {}", head.error().message);
    BodyKind kind = classify(*head);
    const char* flag = nullptr;
    switch (kind) {
        case BodyKind::zstd:
            return std::string(
                "a zstd-compressed build context isn't supported: send it as tar, gzip, bzip2 or xz");
        case BodyKind::gzip: flag = "-z"; break;
        case BodyKind::bzip2: flag = "-j"; break;
        case BodyKind::xz: flag = "-J"; break;
        case BodyKind::dockerfile: {
            // One byte past the limit is asked for, so a rest of 8388609 bytes proves the body too
            // large without reading it to its end.
            auto rest = read_up_to(run.body, DOCKERFILE_LIMIT + 1);
            if (!rest) return fmt::format("reading the Dockerfile: {}", rest.error().message);
            if (rest->size() > DOCKERFILE_LIMIT)
                return std::string("the Dockerfile is larger than 8 MiB: send the build context as an archive");
            run.options.dockerfile = "Dockerfile";
            return std::string("building a bare Dockerfile is not possible on this daemon yet");
        }
        case BodyKind::tar: return std::string("unpacking the build context: copying into the builder is not built yet");
    }
    std::string pending = std::move(*head);
    // The input of tar is the kept head, then the rest of the body. With a 200-byte buffer the 512
    // kept bytes go out as 200, 200 and 112, and the fourth call is the first to read the body;
    // without them tar would get an archive with its start cut off.
    auto feed = [&](std::span<char> buf) -> util::Result<std::size_t> {
        if (!pending.empty()) {
            std::size_t n = std::min(buf.size(), pending.size());
            std::copy_n(pending.data(), n, buf.data());
            pending.erase(0, n);
            return n;
        }
        return run.body.read(buf);
    };
    auto tar = exec_with_input(run.engine, run.id, {"tar", "-x", flag, "-f", "-", "-C", context}, feed);
    if (!tar) return fmt::format("unpacking the build context: {}", tar.error().debug());
    if (tar->exit_code != 0)
        return fmt::format("unpacking the build context: {}", util::trim(tar->output));
    return std::string("running buildctl is not built yet");
}

}  // namespace

util::Result<api::Outcome> build(const http::Request& r, engine::Engine& engine, int conn, http1::Reader& reader) {
    // Both refusals come before the response head, while a status of 400 can still be sent, and
    // they close the connection because the body is still unread.
    if (r.query("version") == "2") {
        ZARV_TRY(http::error(conn, 400, VERSION_2));
        return api::Outcome::close;
    }
    auto parsed = Options::parse(r);
    if (!parsed) {
        ZARV_TRY(http::error(conn, 400, parsed.error().text()));
        return api::Outcome::close;
    }
    Options options = std::move(*parsed);
    http::Body body(r.headers, reader);

    // Counts this build until the function returns by whichever path, so the count still covers
    // the removal of the work directory.
    Busy busy;
    // From here on the status is 200 whatever happens: a later failure can reach the client just
    // as a line in the stream.
    ZARV_TRY(http::head(conn, 200, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    util::UniqueFd dup(::dup(conn));
    if (!dup) return util::fail_errno(errno, "dup");
    auto started = std::chrono::steady_clock::now();
    Out out{conn};

    std::optional<std::string> failed;
    auto id = ensure_running(engine, [&](std::string_view line) {
        if (!options.quiet) out.stream(fmt::format("{}\n", line));
    });
    if (!id) {
        failed = failure_text(id.error());
    } else {
        // A random name keeps builds that run at the same time out of each other's files.
        std::string work = "/tmp/zarv-build/" + engine::random_hex(8);
        std::string context = work + "/context";
        auto made = engine.exec_capture(*id, {"mkdir", "-p", context});
        if (!made) {
            failed = made.error().debug();
        } else if (made->exit_code != 0) {
            failed = fmt::format("mkdir -p {} failed ({}): {}", context, made->exit_code, util::trim(made->output));
        } else {
            Run run{engine, *id, work, options, body};
            failed = unpack(run);
            (void)engine.exec_capture(*id, {"rm", "-rf", work});
        }
    }
    if (failed) {
        if (diag::enabled(diag::Level::warn)) diag::warn("build failed", {{"error", *failed}});
        out.line({{"error", *failed}, {"errorDetail", {{"message", *failed}}}});
    }
    (void)started;
    // The zero-length chunk ends the chunked body; without it the client would go on waiting. It
    // is left out once the client is gone.
    if (!out.gone) ZARV_TRY(http::write(conn, "0\r\n\r\n"));
    // A body left unread on the connection must never be taken for the next request.
    return body.done() ? api::Outcome::keep : api::Outcome::close;
}

}  // namespace zarv::daemon::builder
