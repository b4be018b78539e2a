// Many clients at once against a real daemon and guest: creates and starts that run side by side
// each get their own answers, and a daemon killed amid creates keeps every one it answered.
#include <atomic>
#include <csignal>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_support.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

TEST(Concurrency, ParallelRunsAndExecsEachGetTheirOwnAnswers) {
    Engine e(true);
    constexpr int n = 16;
    std::vector<std::string> failures(n);
    auto each = [&](auto&& body) {
        std::vector<std::thread> ts;
        for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { body(i); });
        for (auto& t : ts) t.join();
    };
    each([&](int i) {
        std::string name = fmt::format("par{}", i);
        auto r = e.docker({"run", "-d", "--name", name, "busybox", "sh", "-c", "echo " + name + "; exec sleep 1000"});
        if (r.status != 0) failures[i] = "run: " + r.err;
    });
    for (int i = 0; i < n; ++i) ASSERT_EQ(failures[i], "") << i;
    // Execs side by side, and a run whose command fails among them.
    std::string bad_err;
    std::thread bad([&] { bad_err = e.docker({"run", "--name", "bad", "busybox", "no-such-command"}).err; });
    each([&](int i) {
        std::string name = fmt::format("par{}", i);
        auto x = e.docker({"exec", name, "cat", "/etc/hostname"});
        auto id = e.docker({"inspect", "-f", "{{.Config.Hostname}}", name});
        if (x.status != 0 || x.out != id.out) failures[i] = "exec: " + x.out + x.err + " / " + id.out;
    });
    bad.join();
    EXPECT_NE(bad_err.find("no-such-command"), std::string::npos) << bad_err;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(failures[i], "") << i;
        std::string name = fmt::format("par{}", i);
        EXPECT_EQ(e.docker({"logs", name}).out, name + "\n");
        EXPECT_EQ(e.docker({"inspect", "-f", "{{.State.Status}}", name}).out, "running\n");
    }
    each([&](int i) { e.docker({"rm", "-f", fmt::format("par{}", i)}); });
    EXPECT_EQ(e.docker({"rm", "-f", "bad"}).status, 0);
    EXPECT_EQ(e.docker({"ps", "-aq", "--filter", "name=par"}).out, "");
}

TEST(Concurrency, DaemonKilledAmidCreatesKeepsEveryAnsweredContainer) {
    Engine e(true);
    constexpr int n = 20;
    std::mutex mu;
    std::vector<std::string> answered;
    std::atomic<int> answers{0};
    const std::regex id_re("\"Id\":\"([0-9a-f]{64})\"");
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
        ts.emplace_back([&, i] {
            std::string body = R"({"Image":"busybox","Cmd":["true"]})";
            auto reply = e.raw(fmt::format("POST /containers/create?name=kept{} HTTP/1.1\r\nHost: x\r\n"
                                           "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                           "Connection: close\r\n\r\n{}",
                                           i, body.size(), body),
                               false, 20s);
            std::smatch m;
            if (reply.starts_with("HTTP/1.1 201") && std::regex_search(reply, m, id_re)) {
                std::lock_guard lk(mu);
                answered.push_back(m[1]);
                ++answers;
            }
        });
    }
    // Killed once the first answers are out, while the rest are still on their way.
    std::thread killer([&] {
        for (int i = 0; i < 20000 && answers.load() < 3; ++i) std::this_thread::sleep_for(100us);
        ::kill(e.pid(), SIGKILL);
    });
    for (auto& t : ts) t.join();
    killer.join();
    ASSERT_FALSE(answered.empty());
    e.restart();
    for (const auto& id : answered) {
        auto r = e.docker({"inspect", "-f", "{{.Id}}", id});
        EXPECT_EQ(r.out, id + "\n") << r.err;
    }
}

}  // namespace
