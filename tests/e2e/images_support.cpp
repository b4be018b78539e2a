/*
 * Runs a real daemon as a child process for the image tests and reaches it over its Unix socket.
 * The constructor settles the environment and starts the child, and the destructor stops it.
 * Commands from the docker CLI, a shell line or curl all address the socket under the private
 * home, so restart() keeps the same home and socket path while replacing the process. Log checks
 * read the daemon's log file from that home.
 */
#include "images_support.hpp"

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// The image tests' registry and fixture helpers, built into this program too.
#include "image/fixture_support.cpp"
#include "image/registry_support.cpp"

namespace images_e2e {

using namespace testing_support;
using namespace std::chrono_literals;

Daemon::Daemon(EnvChanges extra)
    : env_{{"HOME", home_.path().string()}, {"ZARV_SOCKET", std::nullopt}, {"ZARV_DATA_DIR", std::nullopt},
           {"ZARV_LOG", "debug"}, {"DOCKER_HOST", std::nullopt}, {"DOCKER_CONTEXT", std::nullopt}} {
    // Runs after the defaults, so a caller's value for the same key wins, and before start(),
    // which hands env_ to the child.
    for (auto& [k, v] : extra) env_[k] = v;
    start();
}

Daemon::~Daemon() { stop(); }

void Daemon::start() {
    child_ = std::make_unique<Child>(std::vector<std::string>{zarv_bin(), "daemon"}, env_, home_.path());
    EXPECT_TRUE(eventually([&] { return curl({"/_ping"}).out == "OK" || child_->wait(0ms); }, 30s)) << child_->err();
}

void Daemon::stop() {
    child_->signal(SIGTERM);
    if (!child_->wait(20s)) child_->signal(SIGKILL);
    child_->wait(10s);
}

void Daemon::restart() {
    stop();
    start();
}

Exit Daemon::docker(std::vector<std::string> args, const std::string& input) const {
    args.insert(args.begin(), "docker");
    args.insert(args.begin(), "/usr/bin/env");
    EnvChanges env{{"DOCKER_HOST", "unix://" + sock().string()}, {"DOCKER_CONFIG", (home() / ".docker").string()},
                   {"DOCKER_CONTEXT", std::nullopt}};
    return run(args, env, input, 180s);
}

Exit Daemon::sh(const std::string& line) const {
    EnvChanges env{{"DOCKER_HOST", "unix://" + sock().string()}, {"DOCKER_CONFIG", (home() / ".docker").string()},
                   {"DOCKER_CONTEXT", std::nullopt}};
    return run({"/bin/sh", "-c", line}, env, {}, 180s);
}

Exit Daemon::curl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--unix-socket", sock().string()};
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 == args.size()) argv.push_back("http://x" + args[i]);
        else argv.push_back(args[i]);
    }
    return run(argv, {}, {}, 120s);
}

std::size_t Daemon::count_log(const std::string& msg) const {
    std::ifstream in(log());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, a line that is not JSON yields a discarded value, which is_object()
        // rejects.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("msg", "") == msg) ++n;
    }
    return n;
}

const image_test::Busybox& busybox() { return image_test::busybox(); }

}  // namespace images_e2e
