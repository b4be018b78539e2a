// The docker CLI in a pseudo-terminal of the test's own against a real daemon: the container's
// terminal takes the client's size and follows its changes.
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api_support.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

// A docker command as the only process of a new session whose controlling terminal is a fresh
// pseudo-terminal; the test holds the master side.
class Terminal {
public:
    Terminal(const Engine& e, std::vector<std::string> args, unsigned short rows, unsigned short cols) {
        winsize size{rows, cols, 0, 0};
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        args.insert(args.begin(), {"/usr/bin/env", "-u", "DOCKER_CONTEXT", "DOCKER_HOST=unix://" + e.sock().string(), "TERM=xterm", "docker"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Only async-signal-safe calls between fork and exec: the test program has threads.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            if (slave > 2) ::close(slave);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(slave);
    }
    ~Terminal() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return pid_ > 0; }
    void type(const std::string& keys) { (void)::write(master_, keys.data(), keys.size()); }
    // Sets the window size as a terminal emulator does; the kernel signals the client.
    void resize(unsigned short rows, unsigned short cols) {
        winsize size{rows, cols, 0, 0};
        ::ioctl(master_, TIOCSWINSZ, &size);
    }
    // Types `keys` again each second until `text` appears: the shell may not be reading yet.
    bool answers(const std::string& keys, const std::string& text) {
        return testing_support::eventually([&] {
            type(keys);
            return shows(text, 1s);
        }, 60s);
    }
    // Reads what the terminal shows until `text` appears after everything seen so far.
    bool shows(const std::string& text, std::chrono::milliseconds limit = 60s) {
        std::size_t from = seen_;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto at = out_.find(text, from);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return false;  // the client has gone
            out_.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            // Drain the terminal so a client writing its last words never blocks.
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buf[4096];
                ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
            }
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else if (std::chrono::steady_clock::now() >= deadline) break;
        }
        return status_;
    }
    const std::string& out() const { return out_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_;
    std::size_t seen_ = 0;
};

TEST(TerminalCli, RunAndAttachFollowTheClientsWindowSize) {
    Engine e(true);
    {
        Terminal t(e, {"run", "-it", "--rm", "--name", "shell", "busybox", "sh"}, 30, 100);
        ASSERT_TRUE(t.started());
        // The shell's own echo of the typed line shows no size, so a size seen is stty's answer.
        ASSERT_TRUE(t.answers("stty size\r", "30 100")) << t.out();
        // The client watches for window changes only from some point after the start; one
        // before it is lost, so each try changes the size again.
        bool resized = testing_support::eventually([&] {
            t.resize(40, 120);
            t.resize(41, 123);
            t.type("stty size\r");
            return t.shows("41 123", 1s);
        }, 60s);
        EXPECT_TRUE(resized) << t.out();
        t.type("exit 5\r");
        EXPECT_EQ(t.wait(), 5) << t.out();
    }
    ASSERT_EQ(e.docker({"run", "-dit", "--name", "held", "busybox", "sh"}).status, 0);
    {
        Terminal t(e, {"attach", "held"}, 25, 90);
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.answers("stty size\r", "25 90")) << t.out();
        t.type("echo $((6*7))\r");
        EXPECT_TRUE(t.shows("42")) << t.out();
        t.type("\x10\x11");  // the detach keys: the client leaves, the container runs on
        EXPECT_TRUE(t.wait().has_value()) << t.out();
    }
    {
        // The shell still reads its input: the detached client did not end it.
        Terminal t(e, {"attach", "held"}, 25, 90);
        ASSERT_TRUE(t.started());
        EXPECT_TRUE(t.answers("echo $((6*8))\r", "48")) << t.out();
        t.type("exit 4\r");
        EXPECT_TRUE(t.wait().has_value()) << t.out();
    }
    EXPECT_EQ(e.docker({"wait", "held"}).out, "4\n");
    EXPECT_EQ(e.docker({"rm", "-f", "held"}).status, 0);
    EXPECT_EQ(e.docker({"ps", "-aq"}).out, "");
}

// The detach keys of a run -it leave the container running with its input open: the client
// leaves with 0, and an attach reaches the same shell again.
TEST(TerminalCli, DetachKeysLeaveARunContainerRunning) {
    Engine e(true);
    {
        Terminal t(e, {"run", "-it", "--name", "kept", "busybox", "sh"}, 24, 80);
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.answers("echo $((6*7))\r", "42")) << t.out();
        t.type("X=kept\r");
        t.type("\x10\x11");
        EXPECT_EQ(t.wait(), 0) << t.out();
    }
    EXPECT_EQ(e.docker({"inspect", "-f", "{{.State.Running}}", "kept"}).out, "true\n");
    {
        Terminal t(e, {"attach", "kept"}, 24, 80);
        ASSERT_TRUE(t.started());
        EXPECT_TRUE(t.answers("echo $X-$((6*8))\r", "kept-48")) << t.out();
        t.type("\x10\x11");  // an attach's client tells of the keys and fails, as Docker's does
        EXPECT_TRUE(t.wait().has_value()) << t.out();
    }
    EXPECT_EQ(e.docker({"inspect", "-f", "{{.State.Running}}", "kept"}).out, "true\n");
    EXPECT_EQ(e.docker({"rm", "-f", "kept"}).status, 0);
}

}  // namespace
