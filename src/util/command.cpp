/*
 * Starts programs with posix_spawn, collects their output through pipes and waits for them to end.
 * The capturing functions share one order: make the pipes, spawn, close the parent's write ends,
 * read to the end, then reap the child. Reading before reaping matters, because a child blocked on
 * a full pipe would not exit.
 */
#include "util/command.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/fd.hpp"

extern char** environ;

namespace util {

namespace {

// The pointers borrow the strings in argv, so argv must outlive the result and stay unchanged. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// A signal arriving in this process can interrupt waitpid, so that case is retried. A program that
// exits with 3 gives 3; one killed by SIGKILL gives -1.
Result<int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return fail_errno(errno, "waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<int> run_wait(const std::vector<std::string>& argv) {
    auto args = c_args(argv);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    if (rc != 0) return fail_errno(rc, argv[0]);
    return reap(pid);
}

Result<std::string> run_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               std::size_t max_bytes) {
    int p[2];
    // Close-on-exec keeps both original descriptors out of the child; the copy that dup2 makes on
    // descriptor 1 does not carry the flag and stays open.
    if (::pipe2(p, O_CLOEXEC) != 0) return fail_errno(errno, "pipe");
    UniqueFd read_end(p[0]), write_end(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto args = c_args(argv);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return fail_errno(rc, argv[0]);
    // While the parent held its own write end, the read below would not see the end of the output.
    write_end.reset();

    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    std::optional<Error> failed;
    for (;;) {
        // The wait is recomputed from a fixed deadline, so steady output does not extend it: with
        // a limit of 2000 ms and 1500 ms gone, poll waits at most 500 ms. With no time left poll
        // is skipped, and n = 0 takes the timeout branch.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{read_end.get(), POLLIN, 0};
        int n = left.count() > 0 ? ::poll(&pfd, 1, int(left.count())) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = Error{Kind::timed_out, 0, argv[0] + " did not finish in time"};
            break;
        }
        char buf[8192];
        auto got = read_some(read_end.get(), buf);
        if (!got) {
            failed = got.error();
            break;
        }
        if (*got == 0) break;
        out.append(buf, *got);
        // The size is tested after appending, so out can pass the maximum by up to one buffer
        // before the run is given up.
        if (out.size() > max_bytes) {
            failed = Error{Kind::invalid_data, 0, argv[0] + " wrote too much"};
            break;
        }
    }
    // The kill must come before reap(), which has no time limit of its own. Reaping happens on
    // failure too, so no zombie is left.
    if (failed) ::kill(pid, SIGKILL);
    ZARV_TRY(reap(pid));
    if (failed) return std::unexpected(std::move(*failed));
    return out;
}

Result<Captured> run_capture(const std::vector<std::string>& argv, bool capture_out, bool capture_err,
                             bool no_input) {
    UniqueFd out_r, out_w, err_r, err_w;
    auto make_pipe = [](UniqueFd& r, UniqueFd& w) -> Result<void> {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail_errno(errno, "pipe");
        r = UniqueFd(p[0]);
        w = UniqueFd(p[1]);
        return {};
    };
    if (capture_out) ZARV_TRY(make_pipe(out_r, out_w));
    if (capture_err) ZARV_TRY(make_pipe(err_r, err_w));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (no_input) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (capture_out) posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    if (capture_err) posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
    auto args = c_args(argv);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return fail_errno(rc, argv[0]);
    out_w.reset();
    err_w.reset();

    Captured c;
    std::optional<Error> failed;
    // Both pipes are watched together. Draining one to its end first could hang: the child may be
    // blocked writing to the other, full one.
    while (out_r || err_r) {
        pollfd pfd[2];
        int n = 0;
        if (out_r) pfd[n++] = {out_r.get(), POLLIN, 0};
        if (err_r) pfd[n++] = {err_r.get(), POLLIN, 0};
        if (::poll(pfd, n, -1) < 0) {
            if (errno == EINTR) continue;
            failed = sys_error(errno, "poll");
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Any event counts, not only POLLIN, because a closed pipe may report just a hang-up;
            // the read then returns 0.
            if (!pfd[i].revents) continue;
            bool is_out = out_r && pfd[i].fd == out_r.get();
            char buf[8192];
            auto got = read_some(pfd[i].fd, buf);
            // The end of a stream and a read error are treated alike: that pipe is closed and
            // drops out of the next poll, and the loop ends when neither is left.
            if (got && *got > 0) {
                (is_out ? c.out : c.err).append(buf, *got);
            } else {
                (is_out ? out_r : err_r).reset();
            }
        }
    }
    // reap() is not used here because it reduces the status to an exit code, while Captured
    // carries the raw one.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return fail_errno(errno, "waitpid");
    if (failed) return std::unexpected(std::move(*failed));
    c.wait_status = status;
    return c;
}

}  // namespace util
