/*
 * Runs programs for tests and cleans up after them. run and Child both start a program through
 * spawn, which passes on this process's environment with changes and makes the child leader of its
 * own process group. run stays until the program ends and collects its output through pipes, while
 * Child returns at once and logs to files. Both report the result through decode. The remaining
 * helpers look after temporary folders and variables, poll for conditions and walk the process
 * tree in /proc.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

// Every zarv process ignores SIGPIPE from its start, and its code relies on that (a write to a
// peer that has gone fails with EPIPE). The test programs run that code, so they do the same.
[[maybe_unused]] const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "zarv-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports failures without a filesystem_error, which must not
    // leave a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, since setenv may invalidate the pointer. A variable that was not
    // set leaves old_ empty and is unset again at the end, which differs from one set to an empty
    // text.
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

EnvGuard::~EnvGuard() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

namespace {

std::vector<std::string> make_env(const EnvChanges& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Split at the first '=', so a value may contain more of them.
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Changes are applied over the inherited values: with A=1 and B=2 inherited, {A: nullopt, B:
    // "3"} leaves only B=3.
    for (const auto& [k, v] : changes) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The pointers refer to the strings in `v`, which must outlive them and stay unchanged. The
// closing null is the end mark execve needs.
std::vector<char*> ptrs(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Forks and execs with the given descriptors as 0, 1 and 2.
int spawn(const std::vector<std::string>& argv, const EnvChanges& env, int in, int out, int err) {
    // Everything that allocates is done before the fork. In a program with threads, another thread
    // may hold the allocator's lock at that moment, and the child could then wait on it for ever.
    auto args = argv;
    auto envs = make_env(env);
    auto a = ptrs(args);
    auto e = ptrs(envs);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setpgid(0, 0);
        // The signal mask survives execve, so signals blocked in the test would stay blocked in
        // the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);  // a child starts as it would from a shell
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

Exit run(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input,
         std::chrono::seconds limit) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the program. If it inherited the write end
    // of its own stdin, it would never see the end of its input.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    // The child's ends are closed here right after the fork: reads from out and err reach end of
    // file only once no writer is left, this process included.
    int pid = spawn(argv, env, in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Input is fed from a thread of its own. Otherwise a program that fills its output pipe before
    // reading all its input would leave both sides waiting for each other.
    std::thread writer([fd = in[1], input] {
        ::signal(SIGPIPE, SIG_IGN);
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::write(fd, input.data() + off, input.size() - off);
            // A program that stops reading makes the write fail, and the rest of the input is
            // dropped.
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    Exit r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Counts the outputs that have not ended. The loop waits for end of file, so a grandchild that
    // keeps a pipe open keeps it going up to the limit.
    int open = 2;
    while (open > 0) {
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // The group is killed to reach grandchildren too, and the pid by itself in case the child
        // has not yet made its group. Output read so far is kept.
        if (ms <= 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up may be reported without POLLIN, and the read is still needed to find the
            // end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // Descriptors are still open here only when the loop was left early.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A writer blocked on a full pipe is let go when the read end closes, so the child is reaped
    // before the join.
    writer.join();
    r.status = decode(st);
    return r;
}

// Files take any amount of output without a reader, so the child does not block on a full pipe,
// and out() and err() can be read while it runs. The names are fixed, so two children need
// separate folders to keep separate logs.
Child::Child(const std::vector<std::string>& argv, const EnvChanges& env, const fs::path& log_dir)
    : out_(log_dir / "child.out"), err_(log_dir / "child.err") {
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = spawn(argv, env, devnull, o, e);
    ::close(devnull);
    ::close(o);
    ::close(e);
}

Child::~Child() {
    // A status means the process has been reaped and its pid may belong to another by now, so it
    // must not be killed.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

void Child::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once; the stored status answers later calls.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        // WNOHANG returns 0 while the child runs. The deadline is looked at afterwards, so a limit
        // of 0 still makes one check.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = decode(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Child::out() const { return read_text(out_); }
std::string Child::err() const { return read_text(err_); }

std::string zarv_bin() { return std::string(ZARV_BINARY_DIR) + "/zarv"; }

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested at least once, even with a limit of 0, and a call to it that is
    // under way is not cut off.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string read_text(const fs::path& p) {
    // Reads to the end of the stream without asking for a size, since files in /proc report 0. A
    // file that cannot be opened gives an empty string.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<int> children_of(int pid) {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        // A process may end between the listing and this read, and is then skipped.
        if (!std::getline(in, line)) continue;
        // The program name stands in parentheses and may itself contain spaces or ')', so the last
        // one counts. From "12 (a) b) S 7" the rest is "S 7": state S, parent 7.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid) out.push_back(std::stoi(name));
    }
    return out;
}

// Each child comes right before its own descendants: if 10 started 11 and 12, and 11 started 13,
// the result can be 11, 13, 12. /proc is read anew for each process, so the list is not a picture
// of one moment.
std::vector<int> descendants(int pid) {
    std::vector<int> out;
    for (int child : children_of(pid)) {
        out.push_back(child);
        for (int d : descendants(child)) out.push_back(d);
    }
    return out;
}

}  // namespace testing_support
