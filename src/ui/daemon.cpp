#include "ui/daemon.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "client/client.hpp"
#include "diag/log.hpp"
#include "util/thread.hpp"

extern char** environ;

namespace zarv::ui {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex program_mu;
std::optional<fs::path> program_override;

bool ping() {
    auto r = client::app.send("GET", "/_ping", std::nullopt, client::BACKGROUND);
    return r && r->status >= 200 && r->status <= 299;
}

util::Result<fs::path> program() {
    {
        std::lock_guard lk(program_mu);
        if (program_override) return *program_override;
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return util::fail(util::sys_error(ec.value(), "the app's own program"));
    return exe;
}

// Starts the daemon with its output in `log`, in a session of its own, and lets it go; a thread
// reaps it when it ends so that no zombie is left while the app runs.
util::Result<void> spawn_daemon(const fs::path& exe, int log) {
    util::UniqueFd out(::fcntl(log, F_DUPFD_CLOEXEC, 3));
    if (!out) return util::fail_errno(errno, "daemon.log");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, log, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A daemon of its own: its own session, and signals as a fresh process has them (the app may
    // block or ignore some).
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    std::string path = exe.string();
    char arg1[] = "daemon";
    char* argv[] = {path.data(), arg1, nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return util::fail_errno(rc, fmt::format("starting {}", path));
    // Without a reaper thread the ended daemon stays a zombie until the app ends; nothing worse.
    (void)util::spawn_detached("zarv-reap", [pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    });
    return {};
}

}  // namespace


util::Result<fs::path> engine_program() { return program(); }

void set_engine_program(fs::path p) {
    std::lock_guard lk(program_mu);
    program_override = std::move(p);
}

util::Result<void> ensure_daemon() {
    if (ping()) return {};
    if (diag::enabled(diag::Level::info)) diag::write(diag::Level::info, "starting the engine");
    fs::path exe = ZARV_TRY(program());
    fs::path sock = ZARV_TRY(paths::socket_path());
    fs::path run = sock.parent_path();
    if (run.empty() || run == run.root_path() || run.parent_path().empty())
        return util::fail(util::Kind::other, "no ~/.zarv");
    fs::path state = run.parent_path();
    std::error_code ec;
    fs::create_directories(state, ec);
    if (ec) return util::fail(util::sys_error(ec.value(), state.string()));
    fs::path log_path = state / "daemon.log";
    util::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!log) return util::fail_errno(errno, log_path.string());
    ZARV_TRY(spawn_daemon(exe, log.get()));
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        if (ping()) return {};
    }
    return util::fail(util::Kind::other, fmt::format("zarv daemon did not start; see {}", log_path.string()));
}

bool engine_stopped() {
    if (!ping()) return false;
    auto info = client::app.get_background("/info");
    if (!info || !info->is_object()) return false;
    auto it = info->find("ZarvStopped");
    return it != info->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace zarv::ui
