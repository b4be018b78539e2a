// The builder container: its image, its start, and the commands Zarv runs in it.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "daemon/builder/builder.hpp"
#include "daemon/api/request.hpp"
#include "daemon/mirror/mirror.hpp"
#include "proto/msg.hpp"
#include "diag/log.hpp"
#include "image/reference.hpp"
#include "image/registry.hpp"
#include "util/text.hpp"

namespace zarv::daemon::builder {

namespace {

using engine::Error;

// Brings the builder container to the point where BuildKit answers in it, and passes files and
// commands into it. ensure_running drives the main path: it finds the container, creates or starts
// it if needed, then polls until a worker query succeeds. Before a start, write_config packs the
// configuration as a tar and sends it through copy_in. ENSURE guards creating, configuring and
// starting; PULL guards the download alone, and is taken second when both are held.
util::Error other(std::string text) { return util::Error{util::Kind::other, 0, std::move(text)}; }

}  // namespace

engine::Result<zarv_image::store::Image> ensure_image(engine::Engine& engine, const Progress& progress) {
    // Checked once without the lock, so that the usual case, an image already present, never waits
    // for someone else's pull.
    if (auto found = ZARV_TRY(engine.image(IMAGE))) return *found;
    std::lock_guard hold(PULL);
    // Checked again under PULL: a caller that waited here finds the image the previous holder
    // fetched and skips a second download.
    if (auto found = ZARV_TRY(engine.image(IMAGE))) return *found;
    progress(fmt::format("Pulling {} for Zarv's builder", IMAGE));
    // Tests point the pull at a registry of their own on loopback.
    std::string pinned(PINNED);
    if (auto host = util::env("ZARV_TEST_BUILDKIT_REGISTRY"); host && !host->empty())
        pinned = *host + "/" + pinned;
    auto ref = zarv_image::reference::Reference::parse(pinned);
    if (!ref) return engine::fail(other(ref.error().text()));
    auto client = zarv_image::registry::Client::make();
    auto pulled = client.pull_with(engine.store(), *ref, zarv_image::registry::Platform::host_linux(),
                                   [](const auto&) {}, zarv_image::cancel::Cancel::make());
    if (!pulled) return engine::fail(other(fmt::format("pulling {}: {}", IMAGE, pulled.error().display())));
    auto tag = zarv_image::reference::Reference::parse(IMAGE);
    std::string name = tag ? tag->short_name() : std::string(IMAGE);
    zarv_image::store::Image copy = *pulled;
    copy.name = name;
    // The copy under IMAGE's short name goes in before the pulled name is removed, so the store is
    // not left without a record of the image in between. When both names are equal the removal is
    // skipped, as it would delete the entry just written.
    ZARV_TRY(engine.store().put_image(copy));
    if (pulled->name != name) (void)engine.store().remove_image(pulled->name);
    engine.emit_image("pull", copy.config_digest, name);
    auto again = ZARV_TRY(engine.image(IMAGE));
    if (!again) return engine::fail(other(fmt::format("{} vanished after its pull", IMAGE)));
    return *again;
}

// Takes no ENSURE itself: both callers, create_for_buildx and ensure_running, already hold it. The
// container is left created but not started, with its configuration in place.
engine::Result<std::string> create(engine::Engine& engine, const Progress& progress) {
    ZARV_TRY(ensure_image(engine, progress));
    // An ordinary create request, so the builder is made exactly as a client's container would be.
    nlohmann::json mount = {{"Source", volume_name()}, {"Target", "/var/lib/buildkit"}, {"Type", "volume"}};
    nlohmann::json body = {
        {"Cmd", {"--allow-insecure-entitlement=network.host"}},
        {"HostConfig", {{"Mounts", {mount}}, {"Privileged", true}, {"RestartPolicy", {{"Name", "no"}}}}},
        {"Image", IMAGE},
        {"Labels", {{LABEL, "1"}}},
    };
    auto made = ZARV_TRY(api::read_create(engine, body, ""));
    std::string id = ZARV_TRY(engine.create(container_name(), std::move(made.spec), made.image));
    if (diag::enabled(diag::Level::info)) diag::info("builder created", {{"name", container_name()}});
    // Written between create and start, so that BuildKit finds the file when it first reads its
    // configuration.
    write_config(engine, id);
    return id;
}

// Answers nullopt, having created nothing, when there is no name, the name is another container's,
// or the builder already exists. Otherwise the result is the whole answer, either an error or the
// new id with an empty warnings list.
std::optional<engine::Result<nlohmann::json>> create_for_buildx(engine::Engine& engine,
                                                                 const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string_view n = *name;
    while (n.starts_with('/')) n.remove_prefix(1);
    if (n != container_name()) return std::nullopt;
    std::lock_guard hold(ENSURE);
    // Looked up under ENSURE, so two requests at once cannot both find no builder and both create
    // one.
    if (find(engine)) return std::nullopt;
    // Whatever buildx asked for, its node gets the builder's own volume, label and configuration.
    auto id = create(engine, [](std::string_view) {});
    if (!id) return engine::Result<nlohmann::json>(std::unexpected(id.error()));
    return engine::Result<nlohmann::json>(nlohmann::json{{"Id", *id}, {"Warnings", nlohmann::json::array()}});
}

// Sends the whole feed first, then reads one reply frame that decides the result: CopyDone is
// success, Error carries the guest's message, and an undecodable or different message is a
// failure.
engine::Result<void> copy_in(engine::Engine& engine, std::string_view id, std::string_view folder, const Feed& read) {
    auto conn = ZARV_TRY(engine.copy(id, 1, folder, 4));
    if (auto sent = engine::send_chunks(read, conn.fd()); !sent) return engine::fail(Error(sent.error()));
    auto frame = engine::guest_frame(conn.fd());
    if (!frame) return engine::fail(Error(frame.error()));
    auto msg = zarv_proto::decode(*frame);
    if (!msg) return engine::fail(other(fmt::format("bad copy reply: {}", zarv_proto::to_text(msg.error()))));
    if (msg->get<zarv_proto::CopyDone>()) return {};
    if (const auto* e = msg->get<zarv_proto::Error>()) return engine::fail(engine::guest_error(e->message));
    return engine::fail(other(fmt::format("unexpected copy reply: {}", msg->name())));
}

void write_config(engine::Engine& engine, const std::string& id) {
    std::string mirrors;
    // Only a mirror already listening: writing the configuration never starts it.
    if (auto port = mirror::listening()) {
        // If the images cannot be listed, an empty list stands in, and mirror_registries still
        // yields Docker Hub.
        auto images = engine.store().images();
        auto registries = mirror_registries(images ? *images : std::vector<zarv_image::store::Image>{});
        mirrors = mirror_sections(fmt::format("{}:{}", engine::MAC_ADDRESS, *port), mirror::token(), registries);
    }
    std::string text = config_text(cache_limit(), mirrors);
    std::string archive = tar({{"buildkit/", std::nullopt}, {"buildkit/buildkitd.toml", std::move(text)}});
    // A failed copy is only logged, so it does not stop the start that follows.
    if (auto r = copy_in(engine, id, "/etc", feed_of(std::move(archive))); !r)
        diag::warn("builder config not written", {{"error", r.error().debug()}});
}

engine::Result<std::string> ensure_running(engine::Engine& engine, const Progress& progress) {
    // Pulls before taking ENSURE, so a long download does not block the others that need that
    // lock. The call inside create then normally finds the image present.
    if (!find(engine)) ZARV_TRY(ensure_image(engine, progress));
    std::string id;
    {
        std::lock_guard hold(ENSURE);
        auto b = find(engine);
        // True only when this call starts the container; the cleanup of work folders below depends
        // on it.
        bool fresh = false;
        auto start = [&](const std::string& which) -> engine::Result<void> {
            fresh = true;
            progress("Starting Zarv's builder (BuildKit)");
            return engine.start_inner(which, engine::StartBy::User);
        };
        if (!b) {
            id = ZARV_TRY(create(engine, progress));  // writes the configuration
            ZARV_TRY(start(id));
        } else if (b->second == engine::Status::Running) {
            id = b->first;
            // A paused builder still has status Running, so it has to be resumed before the exec
            // below.
            if (engine.is_paused(id)) ZARV_TRY(engine.pause(id, false));
        } else {
            id = b->first;
            // Rewritten at each start made here, so a changed cache size reaches an existing
            // builder at its next start, not while it runs.
            write_config(engine, id);
            ZARV_TRY(start(id));
        }
        LAST_USE.store(unix_now());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto r = engine.exec_capture(id, {"buildctl", "debug", "workers"});
            if (r && r->exit_code == 0) {
                // Work folders of builds that a stop cut short; none can be running in a fresh start.
                if (fresh) (void)engine.exec_capture(id, {"rm", "-rf", "/tmp/zarv-build"});
                return id;
            }
            // Gives up early once the container is gone or has stopped, rather than waiting out
            // the 30 seconds. The deadline is tested after a try, so at least one query is made.
            auto now = find(engine);
            if (!now || now->second != engine::Status::Running || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    std::string lines;
    if (auto logs = engine.logs(id, false); logs && logs->snapshot) {
        auto reader = logfile::Snapshot::tail(std::move(logs->snapshot->files), 5);
        std::string text;
        while (auto rec = reader.next()) text += rec->bytes;
        // Converted after joining, so a character split across two records is not damaged.
        text = util::lossy_utf8(text);
        for (std::string_view line : util::lines(text)) {
            if (!lines.empty()) lines += " / ";
            lines += line;
        }
    }
    return engine::fail(other(fmt::format("Zarv's builder (BuildKit) did not start: {}", lines)));
}

// Refreshes the configuration when a client starts the stopped builder directly, by name or by an
// id prefix of six or more characters. A running builder is left alone.
void before_start(engine::Engine& engine, std::string_view target) {
    auto b = find(engine);
    if (!b) return;
    while (target.starts_with('/')) target.remove_prefix(1);
    if (b->second == engine::Status::Running) return;
    bool ours = target == container_name() ||
                (target.size() >= 6 && target.size() <= b->first.size() && b->first.starts_with(target));
    if (!ours) return;
    std::lock_guard hold(ENSURE);
    write_config(engine, b->first);
}

engine::ExecConfig internal_exec(const std::vector<std::string>& args, bool stdin_attached,
                                 const std::vector<std::string>& env) {
    engine::ExecConfig c;
    c.cmd = args;
    c.env = env;
    c.cwd = "/";
    c.attach_stdin = stdin_attached;
    c.privileged = true;
    c.quiet = true;
    return c;
}

engine::Result<Collected> exec_with_input(engine::Engine& engine, std::string_view id,
                                          const std::vector<std::string>& args, const Feed& input) {
    std::string exec = ZARV_TRY(engine.exec_create(id, internal_exec(args, true, {})));
    auto started = ZARV_TRY(engine.exec_start(exec));
    std::vector<char> buf(65536);
    for (;;) {
        auto n = input(buf);
        if (!n || *n == 0) break;
        if (!engine.input(exec, std::string_view(buf.data(), *n))) break;
    }
    (void)engine.close_stdin(exec);
    std::string output;
    while (auto chunk = started.output->recv()) output += chunk->second;
    Collected c;
    // Read before forget_exec, while the exec can still be looked up.
    if (auto code = engine.with_exec(exec, [](engine::Exec& e) { return e.exit_code; })) c.exit_code = *code;
    engine.forget_exec(exec);
    c.output = util::lossy_utf8(output);
    return c;
}

}  // namespace zarv::daemon::builder
