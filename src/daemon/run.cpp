/*
 * Starts the engine process and then accepts API connections, each served on a detached thread of
 * its own. Startup runs in a fixed order: the socket's lock, the listener, the signal mask, the
 * store and engine, then the helpers that need the engine. A failure up to the engine's boot ends
 * the start, while container domains that cannot be set up are merely logged. The process normally
 * leaves through the signal thread, which shuts the engine down and exits; the accept loop returns
 * only on a socket error.
 */
#include "daemon/run.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "base/version.hpp"
#include "client/client.hpp"
#include "daemon/api/api.hpp"
#include "daemon/builder/builder.hpp"
#include "daemon/domains/domains.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/finder/finder.hpp"
#include "daemon/mirror/mirror.hpp"
#include "daemon/ops/ops.hpp"
#include "diag/log.hpp"
#include "image/registry.hpp"
#include "image/store.hpp"
#include "k8s/command.hpp"
#include "net/dns.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"
#include "report/report.hpp"
#include "util/file.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon {

namespace fs = std::filesystem;
using util::Kind;

namespace {

// Lifts the soft limit to 10240 or the hard limit, whichever is lower: soft 1024 with hard 4096
// becomes 4096. A soft limit already higher is left alone, and a failure is ignored.
void raise_open_files() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    rlim_t want = std::min<rlim_t>(lim.rlim_max, 10240);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = want;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

bool engine_answers(const fs::path& path) { return bool(util::socket::connect(path)); }

// Held for the daemon's life: two daemons started together cannot both get past it,
// even when neither has bound the socket yet.
util::Result<std::optional<util::UniqueFd>> lock_socket_folder(const fs::path& sock) {
    fs::path lock = sock;
    // Appends to the whole name, so engine.sock gets engine.sock.lock beside it.
    lock += ".lock";
    // Close-on-exec matters here: the lock belongs to the open file, so a child that inherited the
    // descriptor would keep it held after the daemon is gone.
    util::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return util::fail_errno(errno, lock.string());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // An empty optional means that another process holds the lock, which the caller treats as
        // success and not as a failure.
        if (errno == EWOULDBLOCK) return std::optional<util::UniqueFd>();
        return util::fail_errno(errno, lock.string());
    }
    return std::optional<util::UniqueFd>(std::move(fd));
}

util::Result<void> set_socket_access(const fs::path& path) {
    auto group = util::env("ZARV_SOCKET_GROUP");
    if (!group) return {};
    // c_str() would end at the NUL, and a different, shorter group name would be looked up.
    if (group->find('\0') != std::string::npos) return util::fail(Kind::invalid_input, "group name holds a NUL character");
    struct group* g = nullptr;
    struct group grp;
    std::vector<char> buf(16384);
    // A missing group is reported by a null g with a return of 0, so both are tested. The strings
    // of grp live in buf.
    if (::getgrnam_r(group->c_str(), &grp, buf.data(), buf.size(), &g) != 0 || !g)
        return util::fail(Kind::not_found, fmt::format("no group {}", *group));
    // A uid of -1 keeps the owner. The group is changed before the mode, so that group access is
    // not opened to the socket's former group.
    if (::chown(path.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) return util::fail_errno(errno, path.string());
    if (::chmod(path.c_str(), 0660) != 0) return util::fail_errno(errno, path.string());
    return {};
}

// Waits for one of the signals run() has blocked, then takes the process down. It does not return,
// so the engine it holds stays alive throughout.
[[noreturn]] void signal_thread(fs::path sock, std::shared_ptr<engine::Engine> engine, sigset_t set) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    if (diag::enabled(diag::Level::info)) diag::write(diag::Level::info, "engine shutting down", {{"signal", std::to_string(sig)}});
    nfs::unmount();
    // Clients must see at once that no engine serves, before the slow part of the shutdown.
    ::unlink(sock.c_str());
    engine->shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Other threads are still running: leave without static destructors.
    ::_exit(0);
}

// The local domain's name server; the HTTP and HTTPS fronts join it as they are built.
void container_domains(const std::shared_ptr<engine::Engine>& engine) {
    // A development flavor starts no name server, and without ZARV_HTTP_PORT it sets up no domains
    // at all. Other flavors go on to the fronts even when the name server fails.
    if (!flavor::is_dev()) {
        if (auto started = net::dns::start(); !started && diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, fmt::format("*.{} off", net::dns::LOCAL_DOMAIN), {{"error", started.error().text()}});
    } else if (!util::env("ZARV_HTTP_PORT")) {
        if (diag::enabled(diag::Level::info))
            diag::write(diag::Level::info,
                        fmt::format("{}: container domains off (ZARV_HTTP_PORT and ZARV_HTTPS_PORT turn them on)", flavor::DISPLAY.get()));
        return;
    }
    // HTTPS and HTTP are started independently: the failure of one is logged and does not hold
    // back the other.
    if (auto tls_port = domains::start_tls(engine); !tls_port) {
        if (diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "HTTPS for container domains off", {{"error", tls_port.error().text()}});
    } else if (diag::enabled(diag::Level::info)) {
        diag::write(diag::Level::info, "HTTPS for container domains",
                    {{"port", std::to_string(*tls_port)}, {"trusted", net::tls::trusted() ? "true" : "false"}});
    }
    if (auto port = domains::start(engine); !port) {
        if (diag::enabled(diag::Level::warn)) diag::write(diag::Level::warn, "container domains off", {{"error", port.error().text()}});
    } else if (diag::enabled(diag::Level::info)) {
        // The port is left out of the address when it is 80, the default for http; 8080 would show
        // as :8080.
        diag::write(diag::Level::info,
                    fmt::format("container domains on http://<name>.{}{}", net::dns::installed() ? net::dns::LOCAL_DOMAIN : net::dns::LOOPBACK_DOMAIN,
                                *port == 80 ? std::string() : fmt::format(":{}", *port)));
    }
}

}  // namespace

const api::Routes& routes() {
    // Built once, on the first call; the language makes that safe between connection threads, and
    // the reference stays valid for the life of the process.
    static const api::Routes table = [] {
        api::Routes all = api::routes(builder::container_steps());
        // The elements of an initializer list are const, so part is a copy, and its routes can be
        // moved from.
        for (auto part : {ops::routes(), builder::routes()})
            all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        return all;
    }();
    return table;
}

util::Result<void> run() {
    auto started = std::chrono::steady_clock::now();
    // Each connection thread would otherwise get an arena of its own, and what it frees stays
    // with that arena: the daemon's memory would grow with its busiest moment and stay there.
    ::mallopt(M_ARENA_MAX, 2);
    raise_open_files();
    fs::path sock = ZARV_TRY(paths::socket_path());

    auto already_running = [&] {
        if (diag::enabled(diag::Level::info)) diag::write(diag::Level::info, "engine already running", {{"socket", sock.string()}});
        return util::Result<void>();
    };
    // A quick answer for the common case. It cannot settle a race between two starting daemons;
    // the lock below does that.
    if (engine_answers(sock)) return already_running();

    if (sock.has_parent_path()) ZARV_TRY(util::create_dirs(sock.parent_path(), 0700));
    auto lock = ZARV_TRY(lock_socket_folder(sock));
    if (!lock) return already_running();

    // Comes after the lock, so a daemon that lost the race does not touch the winner's socket. The
    // lock is a local of run() and is held as long as the accept loop runs.
    util::UniqueFd listener = ZARV_TRY(util::socket::listen(sock, {.backlog = 512}));
    ZARV_TRY(set_socket_access(sock));

    // Before any further thread exists, so that every later thread inherits the block and only
    // the signal thread receives these two.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto root = ZARV_TRY(paths::data_dir());
    auto store = ZARV_TRY(zarv_image::store::Store::open(root));
    auto booted = engine::Engine::boot(std::move(store));
    if (!booted) {
        diag::error("engine did not start", {{"error", booted.error().text()}});
        return util::fail(booted.error());
    }
    std::shared_ptr<engine::Engine> engine = std::move(*booted);

    if (diag::enabled(diag::Level::info)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        diag::write(diag::Level::info, "engine ready",
                    {{"version", std::string(version::text())}, {"ms", std::to_string(ms)}, {"socket", "unix://" + sock.string()}});
    }

    diag::report::spawn_crash_sender(std::chrono::seconds(30), true);
    finder(engine::Engine::files(engine));

    // Handed over as a function, so the proxy settings are worked out when the source is asked and
    // not fixed here.
    zarv_image::registry::PROXY_SOURCE.set([] {
        auto proxy = net::proxy::for_registry();
        using Settings = zarv_image::registry::ProxySettings;
        if (!proxy) return Settings{.form = Settings::Form::direct};
        return Settings{.form = Settings::Form::proxy, .url = std::move(proxy->first), .no_proxy = std::move(proxy->second)};
    });

    // The builder watch: the image mirror the builder's configuration names, then the idle pause.
    (void)mirror::start(engine);
    builder::watch(engine);
    // The cluster node's host names and kubectl context, once this daemon answers; never waited for.
    k8s::sync_at_start();

    container_domains(engine);

    // SIGINT or SIGTERM arriving before this point stays pending, because both are blocked, and is
    // picked up as soon as the thread waits.
    ZARV_TRY(util::spawn_detached("zarv-signals", [sock, engine, set] { signal_thread(sock, engine, set); }));

    for (;;) {
        auto c = util::socket::accept(listener.get());
        if (!c) {
            if (c.error().kind == Kind::would_block) continue;
            diag::error("engine socket failed", {{"error", c.error().text()}});
            return util::fail(c.error());
        }
        // The shared holder keeps the lambda copyable. If the thread cannot start, the last holder
        // closes the connection and the loop goes on with the next client.
        auto conn = std::make_shared<util::UniqueFd>(std::move(*c));
        auto started_thread =
            util::spawn_detached("zarv-api", [conn, engine] { api::serve(std::move(*conn), engine, routes()); });
        if (!started_thread) diag::error("cannot start a connection thread", {{"error", started_thread.error().text()}});
    }
}

}  // namespace zarv::daemon
