/*
 * Starts child processes and collects their exit statuses. As process 1, a single detached thread
 * reaps children and either calls a child's watcher or stores its status in a table that wait()
 * and watch() consult under the same mutex; in any other process each child is waited for
 * directly. spawn() and clone_child() start that thread when needed and raise the counter that
 * wakes it. run() combines spawn() and wait() to feed a command, gather its output and turn a
 * failure into an error.
 */
#include "runtime/procs.hpp"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <cstdint>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/thread.hpp"

extern char** environ;

namespace agent::runtime::procs {

namespace {

// With the agent as init, one thread reaps every child; elsewhere (tests on the host) each wait
// is a plain waitpid of that child.
struct Reaper {
    std::mutex mu;
    std::condition_variable cv;
    std::map<pid_t, int> ended;  // exits nobody has asked for yet
    std::map<pid_t, std::function<void(int)>> watchers;
    std::uint64_t spawned = 0;  // children made so far: a reaper that found none waits for the next
    bool started = false;
    bool as_init = ::getpid() == 1;

    void ensure_started() {
        // mu held
        if (started || !as_init) return;
        started = true;
        auto t = util::spawn_detached("zarv-reaper", [this] { loop(); });
        (void)t;
    }

    void loop() {
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lk(mu);
                // Read before waitpid, so a child counted after waitpid found none still differs
                // from `seen` and ends the wait below at once.
                seen = spawned;
            }
            int status = 0;
            // __WALL also covers clone children that do not signal their end with SIGCHLD.
            pid_t pid = ::waitpid(-1, &status, __WALL);
            if (pid < 0) {
                if (errno == EINTR) continue;
                // No children right now: wait for the next spawn.
                std::unique_lock lk(mu);
                // The timeout matters for children that raise no counter, such as orphans handed
                // to process 1.
                cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return spawned != seen; });
                continue;
            }
            // Called after the lock is dropped, so a watcher may use spawn() or watch() itself. It
            // runs on the reaping thread: waiting there for a child still running would block for
            // good.
            std::function<void(int)> fn;
            {
                std::lock_guard lk(mu);
                if (auto it = watchers.find(pid); it != watchers.end()) {
                    fn = std::move(it->second);
                    watchers.erase(it);
                } else {
                    ended[pid] = status;
                    // Orphans nobody watches must not pile up.
                    if (ended.size() > 4096) ended.erase(ended.begin());
                }
                cv.notify_all();
            }
            if (fn) fn(status);
        }
    }
};

Reaper& reaper() {
    // Never destroyed, because detached threads may still use it while the process exits.
    static Reaper* r = new Reaper;
    return *r;
}

}  // namespace

util::Result<pid_t> spawn(const std::vector<std::string>& argv, Stdio io) {
    if (argv.empty()) return util::fail(util::Kind::invalid_input, "nothing to run");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int fds[3] = {io.in, io.out, io.err};
    for (int i = 0; i < 3; ++i) {
        // A negative descriptor means /dev/null; dup2 leaves the child's copy without
        // close-on-exec.
        if (fds[i] < 0)
            posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (fds[i] != i)
            posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive exec, so the child gets an empty mask and default
    // handling.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    auto& r = reaper();
    {
        std::lock_guard lk(r.mu);
        r.ensure_started();
    }
    // Not under the lock: starts side by side each spawn their own, and an early exit waits in
    // `ended` for its wait.
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    if (rc == 0) {
        std::lock_guard lk(r.mu);
        ++r.spawned;
        r.cv.notify_all();
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return util::fail_errno(rc, fmt::format("run {}", argv[0]));
    return pid;
}

pid_t clone_child(int (*fn)(void*), void* stack_top, int flags, void* arg) {
    auto& r = reaper();
    {
        std::lock_guard lk(r.mu);
        r.ensure_started();
    }
    pid_t pid;
    if (flags & CLONE_VM) {
        pid = ::clone(fn, stack_top, flags | SIGCHLD, arg);
    } else {
        pid = ::fork();
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        if (pid == 0) ::_exit(fn(arg));
    }
    if (pid > 0) {
        std::lock_guard lk(r.mu);
        ++r.spawned;
        r.cv.notify_all();
    }
    return pid;
}

// Returns the raw wait status, for exit_code() to decode. As process 1 a status is handed out
// once, so each child needs a single taker: either wait() or watch().
int wait(pid_t pid) {
    auto& r = reaper();
    if (!r.as_init) {
        int status = 0;
        while (::waitpid(pid, &status, __WALL) < 0) {
            if (errno != EINTR) return -1;
        }
        return status;
    }
    std::unique_lock lk(r.mu);
    for (;;) {
        if (auto it = r.ended.find(pid); it != r.ended.end()) {
            int st = it->second;
            r.ended.erase(it);
            return st;
        }
        // Wakes for any child's exit or start, hence the new lookup each time round.
        r.cv.wait(lk);
    }
}

void watch(pid_t pid, std::function<void(int)> on_exit) {
    auto& r = reaper();
    if (!r.as_init) {
        // Off init only our own children can be waited for: a thread per watched child.
        auto t = util::spawn_detached("zarv-watch", [pid, fn = std::move(on_exit)] { fn(wait(pid)); });
        (void)t;
        return;
    }
    std::unique_lock lk(r.mu);
    r.ensure_started();
    if (auto it = r.ended.find(pid); it != r.ended.end()) {
        int st = it->second;
        r.ended.erase(it);
        // The child ended before it was watched, so the callback runs on the caller's thread,
        // unlocked.
        lk.unlock();
        on_exit(st);
        return;
    }
    r.watchers[pid] = std::move(on_exit);
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Shell convention: a child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

util::Result<std::string> run(const std::vector<std::string>& argv, std::string_view input) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    util::UniqueFd in_r(in[0]), in_w(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    util::UniqueFd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    util::UniqueFd err_r(err[0]), err_w(err[1]);
    pid_t pid = ZARV_TRY(spawn(argv, {in_r.get(), out_w.get(), err_w.get()}));
    // The parent must drop its copies of the child's ends, or the reads below would never see end
    // of file.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    std::thread feeder;
    if (!input.empty()) {
        // Written from a thread of its own: a child blocked on full output would stop reading, and
        // both sides would hang. Closing the pipe afterwards tells the child its input is over.
        feeder = std::thread([&] { (void)util::write_all(in_w.get(), input); in_w.reset(); });
    } else {
        in_w.reset();
    }
    std::string o, e;
    pollfd p[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                // poll skips negative descriptors, so a finished stream stays out while the other
                // drains.
                p[i].fd = -1;
                --open;
            } else {
                (i == 0 ? o : e).append(buf, std::size_t(n));
            }
        }
    }
    if (feeder.joinable()) feeder.join();
    // Waits only after draining, since a child stuck on a full pipe would not exit.
    int status = wait(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return o;
    std::string text(e);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = fmt::format("exit status {}", exit_code(status));
    return util::fail(util::Kind::other, fmt::format("{}: {}", argv[0], text));
}

}  // namespace agent::runtime::procs
