/*
 * Runs a real daemon as a child process in private home and data folders and lets tests reach it
 * over its Unix socket. Construction, restart() and kill_and_start() all end in start(), which
 * launches the child and waits for its socket. The folders belong to the Engine, not to the child,
 * so what one daemon leaves on disk is there for the next.
 */
#include "api_support.hpp"

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/guest_setup.hpp"

namespace api_support {

using namespace testing_support;
using namespace std::chrono_literals;

Engine::Engine(bool busybox, EnvChanges settings) : settings_(std::move(settings)) {
    if (busybox) {
        testing_support::LoadedBusybox bb;
        testing_support::load_busybox(data_.path(), bb);
    }
    start();
}

void Engine::start() {
    EnvChanges env{{"HOME", home_.path().string()}, {"ZARV_SOCKET", std::nullopt}, {"ZARV_DATA_DIR", data_.path().string()},
                   {"ZARV_LOG", std::nullopt}, {"DOCKER_HOST", std::nullopt}, {"DOCKER_CONTEXT", std::nullopt}};
    // Applied last, so a setting given to the constructor wins over these defaults, on restarts
    // too.
    for (const auto& [k, v] : settings_) env[k] = v;
    daemon_ = std::make_unique<Child>(std::vector<std::string>{zarv_bin(), "daemon"}, env, home_.path());
    EXPECT_TRUE(eventually([&] {
        int fd = connect();
        // Polling also ends once the child has exited, so a daemon that fails at startup does not
        // cost the full 30 s; alive() tells the two outcomes apart.
        if (fd < 0) return !alive();
        ::close(fd);
        return true;
    }, 30s));
}

void Engine::stop() {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    if (!daemon_->wait(20s)) daemon_->signal(SIGKILL);
    daemon_->wait(10s);
    daemon_.reset();
}

void Engine::restart() {
    stop();
    start();
}

void Engine::kill_and_start() {
    // Everything below it dies with it, as its guest does once it sees its parent gone; waiting
    // for that keeps the next daemon from finding the old guest still on its disk.
    auto below = descendants(daemon_->pid());
    daemon_->signal(SIGKILL);
    daemon_->wait(20s);
    daemon_.reset();
    for (int pid : below) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] {
        for (int pid : below) {
            std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
            // The name field may itself hold spaces and parentheses, so the state letter is
            // counted from the last ')': in `412 (a) b) Z 1` that is index 9, and index 11 holds
            // the Z. A zombie counts as gone.
            auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return false;
        }
        return true;
    }, 30s));
    start();
}

Engine::~Engine() { stop(); }

bool Engine::alive() { return !daemon_->wait(0ms); }

int Engine::connect() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = sock().string();
    // The last byte of the zeroed sun_path is never written, so the path stays terminated; a
    // longer one is cut.
    std::memcpy(a.sun_path, p.c_str(), std::min(p.size() + 1, sizeof a.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Exit Engine::docker(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), "docker");
    args.insert(args.begin(), "/usr/bin/env");
    EnvChanges env{{"DOCKER_HOST", "unix://" + sock().string()}, {"DOCKER_CONFIG", (home_.path() / ".docker").string()},
                   {"DOCKER_CONTEXT", std::nullopt}, {"HOME", home_.path().string()}};
    return run(args, env, input, 120s);
}

std::string Engine::raw(const std::string& request, bool close_write, std::chrono::milliseconds limit) {
    int fd = connect();
    if (fd < 0) return "<no connection>";
    std::size_t off = 0;
    while (off < request.size()) {
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        // The engine may answer and close before it has taken the whole request, so a failed send
        // ends only the writing and the reply is still read.
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    if (close_write) ::shutdown(fd, SHUT_WR);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        // Recomputed each round, so `limit` bounds the whole reply and not each gap between its
        // pieces.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace api_support
