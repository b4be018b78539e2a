// Cluster share links against an engine that answers the forward request as told: the engine's answers
// that give no usable port, an engine without the forward, and the forward's removal when the link
// fails after the engine made it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app_support.hpp"
#include "support/process.hpp"
#include "ui/sharing/sharing.hpp"

namespace {

using nlohmann::json;
using testing_support::EnvGuard;
using testing_support::TempDir;

// One HTTP answer per connection on a unix socket: `status` and `body` for the forward request, 204 for
// anything else; every request line is kept.
class Engine {
public:
    // Bind and listen finish before the thread starts, so a client may connect as soon as the
    // constructor returns: its connection waits in the queue until serve() accepts it. The path
    // must not exist yet, because binding a unix socket to an existing file fails.
    Engine(std::filesystem::path path, int status, std::string body) : status_(status), body_(std::move(body)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // Order matters. The flag is set first, then the shutdown wakes the thread blocked in accept,
    // and the descriptor is closed after the join so that serve() can't use a number that has been
    // given to something else.
    ~Engine() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    // Returns a copy taken under the lock, since the serving thread may still be appending.
    std::vector<std::string> seen() {
        std::lock_guard g(mu_);
        return seen_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string in;
            char buf[4096];
            // Reads until the blank line and the announced body are both in. With the blank line
            // at offset 100 and a length of 20, that is 100 + 4 + 20 = 124 bytes. A request
            // without a length ends at its blank line, and an early end of input stops the loop
            // too.
            for (;;) {
                auto head = in.find("\r\n\r\n");
                if (head != std::string::npos) {
                    auto cl = in.find("Content-Length: ");
                    // The 16 skips the text "Content-Length: "; stoul then stops at the carriage
                    // return after the digits.
                    std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
                    if (in.size() >= head + 4 + len) break;
                }
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            std::string line = in.substr(0, in.find(" HTTP/1.1"));
            {
                // The line is kept before the answer is written, so a client that has its answer
                // is already in seen().
                std::lock_guard g(mu_);
                seen_.push_back(line);
            }
            // An exact comparison: the removal, "DELETE /zarv/k8s/forward/41234", doesn't match
            // and gets the empty 204.
            bool fwd = line == "POST /zarv/k8s/forward";
            int status = fwd ? status_ : 204;
            std::string body = fwd ? body_ : "";
            std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)!::write(c, out.data(), out.size());
            ::close(c);
        }
    }
    int fd_ = -1, status_;
    std::string body_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

TEST(K8sShare, EngineAnswersWithoutAUsablePortEndTheLinkAndLeaveNoForward) {
    struct Case {
        int status;
        std::string body, reason;
    };
    // The first four answers succeed but hold no usable port: 65536 is one past the largest port,
    // "8080" is a string, and the last two have no port to read. For 404 the app shows its own
    // advice in place of the engine's message, while for 409 it shows the message as it came.
    const Case cases[] = {
        {200, R"({"port": 65536})", "the engine gave no port"},
        {200, R"({"port": "8080"})", "the engine gave no port"},
        {200, R"({})", "the engine gave no port"},
        {200, "not json", "the engine gave no port"},
        {404, R"({"message": "page not found"})", "this Zarv engine can't reach Kubernetes services yet; restart Zarv"},
        {409, R"({"message": "Kubernetes isn't running"})", "Kubernetes isn't running"},
    };
    TempDir dir;
    EnvGuard sock("ZARV_SOCKET", (dir / "engine.sock").string());
    for (const auto& c : cases) {
        // The engine of the case before leaves its socket file behind, and the next bind would
        // fail on it.
        std::filesystem::remove(dir / "engine.sock");
        Engine engine(dir / "engine.sock", c.status, c.body);
        app_support::Events events;
        zarv::ui::sharing::open_k8s("service default/web :80", "10.43.0.20", 80, "web", "");
        json e = events.wait("share", [](const json& j) { return j.value("state", "") == "ended"; });
        ASSERT_TRUE(e.is_object()) << c.body;
        EXPECT_EQ(e["reason"], c.reason) << c.body;
        EXPECT_EQ(e["source"], "service default/web :80") << c.body;
        EXPECT_EQ(e["error"], true) << c.body;
        // Gives a stray removal time to arrive, so that the exact comparison below would catch it.
        // No port was given, so there is nothing to remove.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(engine.seen(), std::vector<std::string>{"POST /zarv/k8s/forward"}) << c.body;
    }
}

TEST(K8sShare, ALinkThatCannotStartRemovesTheForwardTheEngineMade) {
    TempDir dir;
    EnvGuard sock("ZARV_SOCKET", (dir / "engine.sock").string());
    EnvGuard config("ZARV_SHARE_CONFIG", (dir / "share.json").string());
    // With no token in the environment and a settings file that this test does not write, the link
    // has no sign-in to start with, although the engine grants the forward.
    EnvGuard token("ZARV_SHARE_TOKEN", std::nullopt);
    Engine engine(dir / "engine.sock", 200, R"({"port": 41234})");
    app_support::Events events;
    zarv::ui::sharing::open_k8s("pod default/api-1 :8000", "10.42.0.8", 8000, "api-1", "  ");
    json first = events.wait("share");
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["state"], "connecting");
    EXPECT_EQ(first["target"], "pod default/api-1 :8000");
    // The name passed in was two spaces; a blank name is reported as null.
    EXPECT_TRUE(first["name"].is_null());
    json e = events.wait("share", [](const json& j) { return j.value("state", "") == "ended"; });
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["error"], true);
    // The removal may come after the "ended" event, so it is awaited for up to 100 × 50 ms = 5
    // seconds. The comparison after it checks the order of both requests and that the removal
    // names port 41234, the one the engine gave.
    for (int i = 0; i < 100 && engine.seen().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(engine.seen(), (std::vector<std::string>{"POST /zarv/k8s/forward", "DELETE /zarv/k8s/forward/41234"}));
}

}  // namespace
