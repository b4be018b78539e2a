// The test bridge as the page's tests use it: the page over loopback, messages in, events out.
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using testing_support::eventually;

namespace {

// Gives a connected descriptor that the caller has to close, or -1.
int connect_port(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A failed assertion leaves only this helper; the calling test runs on. MSG_NOSIGNAL turns a peer
// that hung up into an error instead of a SIGPIPE that would end the test program.
void send_all(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// Reads what arrives until `done` holds for it or the time runs out.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done, std::chrono::seconds limit) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    // The condition is asked before each read, so it must cope with an empty string. Polling in
    // slices of 200 ms brings the deadline check round even when nothing arrives.
    while (!done(got) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The peer closed or the read failed: what came so far is returned, so callers check the
        // text itself.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The bridge's secret from its starter, as the page's browser sends it among other cookies.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";
// The token stands second, so the bridge has to look past the first cookie. It also has to be 16
// characters or longer, or the bridge refuses to start.
const std::string COOKIE = std::string("Cookie: theme=dark; zarv-bridge=") + TOKEN + "\r\n";

}  // namespace

TEST(Bridge, ServesThePageAndCarriesMessagesAndEvents) {
    api_support::Engine e(true);
    testing_support::TempDir logs;
    auto bridge = std::make_unique<testing_support::Child>(
        std::vector<std::string>{ZARV_BINARY_DIR "/zarv-ui-bridge"},
        testing_support::EnvChanges{{"ZARV_SOCKET", e.sock().string()}, {"HOME", logs.path().string()}, {"ZARV_BRIDGE_TOKEN", TOKEN}},
        logs.path());
    int port = 0;
    // Without --port the kernel picks a free port, which the bridge prints once it is listening.
    // "listening " is 10 characters, so the number starts at offset 10.
    ASSERT_TRUE(eventually([&] {
        auto out = bridge->out();
        if (!out.starts_with("listening ")) return false;
        port = std::stoi(out.substr(10));
        return true;
    }, 10s)) << bridge->err();

    int page = connect_port(port);
    ASSERT_GE(page, 0);
    // COOKIE ends its own line; the extra line break closes the request head.
    send_all(page, "GET / HTTP/1.1\r\nHost: x\r\n" + COOKIE + "\r\n");
    auto html = read_until(page, [](const std::string& s) { return s.find("</html>") != std::string::npos; }, 10s);
    ::close(page);
    EXPECT_TRUE(html.starts_with("HTTP/1.1 200")) << html.substr(0, 200);
    EXPECT_NE(html.find("text/html"), std::string::npos);

    int events = connect_port(port);
    ASSERT_GE(events, 0);
    // The stream is asked for first, but its thread may join later than the message is handled.
    // The bridge keeps events while no stream is connected, so neither order loses any.
    send_all(events, "GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n" + COOKIE + "\r\n");
    int msg = connect_port(port);
    std::string body = R"({"cmd":"ready"})";
    // The bridge reads a missing Content-Length as 0 and would pass on an empty message.
    send_all(msg, "POST /msg HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + COOKIE +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // 204 only says that the message was queued; what it causes shows up on the event stream.
    EXPECT_TRUE(read_until(msg, [](const std::string& s) { return !s.empty(); }, 10s).starts_with("HTTP/1.1 204"));
    ::close(msg);
    auto stream = read_until(events, [](const std::string& s) { return s.find("\"type\":\"lists\"") != std::string::npos; }, 30s);
    ::close(events);
    EXPECT_NE(stream.find("text/event-stream"), std::string::npos);
    // The JSON library writes object keys in sorted order, so "prefs" comes before "type" and the
    // text can be compared literally. The blank line ends the event.
    EXPECT_NE(stream.find("data: {\"prefs\":{\"theme\":\"dark\"},\"type\":\"prefs\"}\n\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("data: {\"containers\":["), std::string::npos) << stream.substr(0, 2000);

    // Quit as the window does: status 0, and the daemon goes on.
    bridge->signal(SIGTERM);
    // The bridge gives its engine thread 10 seconds to end and exits with 3 if that fails, so the
    // limit here has to be longer.
    EXPECT_EQ(bridge->wait(20s), 0);
    EXPECT_TRUE(e.alive());
}
