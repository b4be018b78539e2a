/*
 * Runs the docker tool as child processes and turns what they print and how they end into values
 * or errors. json_lines() captures one run and parses its output, while succeeds() keeps only the
 * exit result. stream() starts two children joined by a data pipe and collects both standard
 * errors in a poll loop; copy_outcome() then decides which side's message explains a failed copy.
 * Wait statuses are kept raw, so zero means a normal exit with code 0.
 */
#include "import/tool.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "client/client.hpp"
#include "flavor.hpp"
#include "util/command.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

extern char** environ;

namespace zarv::import {

namespace {

// Standard error kept per run, its end: where the message is, bounded against a helper that never stops talking.
constexpr std::size_t ERR_KEEP = 256 * 1024;

std::vector<std::string> with_context(std::string tool, std::string_view context, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::move(tool), "--context", std::string(context)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Close-on-exec keeps each child from inheriting the other pipe ends. A writer that held a copy of
// its own input's write end would never see end of file.
util::Result<void> make_pipe(util::UniqueFd& r, util::UniqueFd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    r = util::UniqueFd(p[0]);
    w = util::UniqueFd(p[1]);
    return {};
}

// A descriptor of -1 connects that stream to /dev/null. argv[0] must be a path, since posix_spawn
// does not search PATH.
util::Result<pid_t> spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto place = [&](int fd, int target, int flags) {
        if (fd >= 0) posix_spawn_file_actions_adddup2(&fa, fd, target);
        else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    };
    place(in, 0, O_RDONLY);
    place(out, 1, O_WRONLY);
    place(err, 2, O_WRONLY);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) return util::fail_errno(rc, argv[0]);
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

std::string_view own_context() { return flavor::SHORT.get(); }

util::Result<std::string> docker_tool() {
    auto cli = client::docker_cli();
    if (!cli) return util::fail(util::Kind::not_found, "no docker CLI found (Zarv.app bundles one)");
    return cli->string();
}

// Decoding must tolerate broken sequences: stream() cuts long output at a byte count, which can
// split a character.
std::string error_text(std::string_view raw) { return std::string(util::trim(util::lossy_utf8(raw))); }

std::vector<nlohmann::json> parse_lines(std::string_view out) {
    std::vector<nlohmann::json> values;
    std::string text = util::lossy_utf8(out);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto v = nlohmann::json::parse(line, nullptr, false);
        if (!v.is_discarded()) values.push_back(std::move(v));
    }
    return values;
}

util::Result<std::vector<nlohmann::json>> json_lines(std::string_view context, const std::vector<std::string>& args) {
    auto argv = with_context(ZARV_TRY(docker_tool()), context, args);
    auto c = ZARV_TRY(util::run_capture(argv, true, true, true));
    if (c.wait_status != 0) return util::fail(util::Kind::other, error_text(c.err));
    return parse_lines(c.out);
}

bool succeeds(std::string_view context, const std::vector<std::string>& args) {
    auto tool = docker_tool();
    if (!tool) return false;
    auto argv = with_context(*tool, context, args);
    auto pid = spawn(argv, -1, -1, -1);
    return pid && reap(*pid) == 0;
}

bool Ended::ok() const { return wait_status == 0; }

util::Result<Streamed> stream(const std::vector<std::string>& reader, const std::vector<std::string>& writer) {
    util::UniqueFd data_r, data_w, rerr_r, rerr_w, werr_r, werr_w;
    ZARV_TRY(make_pipe(data_r, data_w));
    ZARV_TRY(make_pipe(rerr_r, rerr_w));
    ZARV_TRY(make_pipe(werr_r, werr_w));
    pid_t rpid = ZARV_TRY(spawn(reader, -1, data_w.get(), rerr_w.get()));
    // The parent's write ends have to go before the loop: while they are open, the writer gets no
    // end of input and rerr_r no end of file.
    data_w.reset();
    rerr_w.reset();
    auto wpid = spawn(writer, data_r.get(), -1, werr_w.get());
    // Without the parent's read end, a reader whose writer has died gets a broken pipe instead of
    // blocking on a full one.
    data_r.reset();
    werr_w.reset();
    if (!wpid) {
        ::kill(rpid, SIGKILL);
        rerr_r.reset();
        reap(rpid);
        return std::unexpected(wpid.error());
    }

    Streamed s;
    bool reader_done = false, writer_done = false, killed = false;
    // Both standard errors are drained as they come, so neither side blocks on a full pipe.
    while (rerr_r || werr_r) {
        pollfd pfd[2];
        int n = 0;
        if (rerr_r) pfd[n++] = {rerr_r.get(), POLLIN, 0};
        if (werr_r) pfd[n++] = {werr_r.get(), POLLIN, 0};
        if (::poll(pfd, n, -1) < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::kill(rpid, SIGKILL);
            ::kill(*wpid, SIGKILL);
            reap(rpid);
            reap(*wpid);
            return util::fail_errno(err, "poll");
        }
        for (int i = 0; i < n; ++i) {
            if (!pfd[i].revents) continue;
            // rerr_r may have been reset earlier in this same pass, so it is tested before its
            // descriptor is compared.
            bool is_reader = rerr_r && pfd[i].fd == rerr_r.get();
            Ended& side = is_reader ? s.reader : s.writer;
            char buf[8192];
            auto got = util::read_some(pfd[i].fd, buf);
            if (got && *got > 0) {
                side.err.append(buf, *got);
                // Trimming waits until the text passes 512 KiB and then keeps the last 256 KiB, so
                // the costly erase from the front does not run on each read.
                if (side.err.size() > 2 * ERR_KEEP) side.err.erase(0, side.err.size() - ERR_KEEP);
                continue;
            }
            (is_reader ? rerr_r : werr_r).reset();
            if (is_reader) {
                // The writer's branch below may already have collected the reader's status, and a
                // child can be waited for only once.
                if (!reader_done) s.reader.wait_status = reap(rpid);
                reader_done = true;
            } else {
                s.writer.wait_status = reap(*wpid);
                writer_done = true;
                if (!s.writer.ok() && !reader_done) {
                    // A reader that has ended already failed (or not) on its own.
                    int status = 0;
                    pid_t r = 0;
                    while ((r = ::waitpid(rpid, &status, WNOHANG)) < 0 && errno == EINTR) {
                    }
                    // waitpid gives 0 while the reader still runs; it is then killed, and its
                    // status is collected once its standard error closes.
                    if (r == rpid) {
                        s.reader.wait_status = status;
                        reader_done = true;
                    } else {
                        ::kill(rpid, SIGKILL);
                        killed = true;
                    }
                }
            }
        }
    }
    if (!reader_done) s.reader.wait_status = reap(rpid);
    if (!writer_done) s.writer.wait_status = reap(*wpid);
    // A reader that died of the broken pipe (or said so) failed because the writer had gone.
    bool broken_pipe = (WIFSIGNALED(s.reader.wait_status) && WTERMSIG(s.reader.wait_status) == SIGPIPE) ||
                       s.reader.err.find("broken pipe") != std::string::npos;
    // The writer must have failed too: a reader that reports a broken pipe while the writer exits
    // with 0 stays the reader's failure.
    s.writer_failed_first = !s.writer.ok() && (killed || broken_pipe);
    return s;
}

// If both sides fail on their own, the reader's message wins, as a writer can fail merely because
// its input was cut short. A reader that exits with 0 and a writer that exits with 1 give the
// writer's message.
util::Result<void> copy_outcome(const Streamed& s, std::string_view source) {
    if (s.writer_failed_first || (s.reader.ok() && !s.writer.ok()))
        return util::fail(util::Kind::other, fmt::format("zarv: {}", error_text(s.writer.err)));
    if (!s.reader.ok()) return util::fail(util::Kind::other, fmt::format("{}: {}", source, error_text(s.reader.err)));
    return {};
}

}  // namespace zarv::import
