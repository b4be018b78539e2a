// Faults and floods against a real daemon: a volume removal cut short by a kill, a load cut
// short by a kill, connections that are held open and never used, and request bodies over the
// limit or with a length that does not parse.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "api_support.hpp"
#include "image/store.hpp"
#include "support/tar.hpp"
#include "util/fd.hpp"
#include "util/socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Writes the whole text to a connection of the engine; the connection.
util::UniqueFd send_to(const api_support::Engine& e, std::string_view bytes) {
    util::UniqueFd fd(e.connect());
    EXPECT_TRUE(fd);
    if (fd) {
        EXPECT_TRUE(util::write_all(fd.get(), bytes));
    }
    return fd;
}

// Reads until the blank line after a status line; empty when the connection ends first.
std::string status_line(int fd) {
    std::string got;
    char c;
    while (got.find("\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
    return got.substr(0, got.find("\r\n"));
}

// A removal cut short anywhere by a kill either did not happen (the volume is still listed) or
// happens in full: a new volume of the same name never shows the old data.
TEST(EngineFaults, AVolumeRemovalCutShortByAKillNeverBringsTheOldDataBack) {
    api_support::Engine e(true);
    constexpr int ROUNDS = 60;
    int removed = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        ASSERT_EQ(e.docker({"volume", "create", "vol"}).status, 0);
        auto wrote = e.docker({"run", "--rm", "-v", "vol:/d", "busybox", "sh", "-c", fmt::format("echo old{} > /d/f", round)});
        ASSERT_EQ(wrote.status, 0) << wrote.err;
        // The kill comes at a different point of the removal in each round: right after the
        // answer, or some milliseconds after the request.
        auto conn = send_to(e, "DELETE /volumes/vol HTTP/1.1\r\nHost: x\r\n\r\n");
        if (round % 3 == 0) EXPECT_EQ(status_line(conn.get()), "HTTP/1.1 204 No Content") << round;
        else std::this_thread::sleep_for(std::chrono::milliseconds(round % 16));
        e.kill_and_start();

        auto listed = e.docker({"volume", "ls", "-q"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        if (listed.out.find("vol\n") != std::string::npos) continue;  // the removal never began
        ++removed;
        ASSERT_EQ(e.docker({"volume", "create", "vol"}).status, 0);
        auto seen = e.docker({"run", "--rm", "-v", "vol:/d", "busybox", "sh", "-c", "cat /d/f 2>/dev/null; ls -A /d"});
        ASSERT_EQ(seen.status, 0) << seen.err;
        EXPECT_EQ(seen.out, "") << "round " << round << ": a new volume vol holds the removed one's data";
        ASSERT_EQ(e.docker({"volume", "rm", "vol"}).status, 0);
    }
    // Most rounds get at least as far as the removal.
    EXPECT_GT(removed, ROUNDS / 2);
}

// A load killed in the middle of a layer leaves a partial file in "tmp" and a committed
// configuration that no image records; the next start removes both and keeps what is stored.
TEST(EngineFaults, AKilledLoadLeavesNothingBehindAfterARestart) {
    api_support::Engine e(true);
    const fs::path tmp = e.data() / "tmp", blobs = e.data() / "blobs/sha256";
    const auto stored = names_in(blobs);
    ASSERT_FALSE(stored.empty());

    std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    std::string config_hex = zarv_image::store::sha256_digest(config).substr(7);
    std::string layer(8 << 20, 'x');
    std::string archive = testing_support::make_tar({{.path = "blobs/sha256/" + config_hex, .content = config},
                                                     {.path = "blobs/sha256/" + std::string(64, 'a'), .content = layer}});
    // The configuration whole and half of the layer: the load waits for the rest.
    std::string part = archive.substr(0, archive.size() - layer.size() / 2);
    auto conn = send_to(e, fmt::format("POST /images/load HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-tar\r\n"
                                       "Content-Length: {}\r\n\r\n{}",
                                       archive.size(), part));
    ASSERT_TRUE(testing_support::eventually([&] {
        auto now = names_in(tmp);
        return names_in(blobs).contains(config_hex) &&
               std::any_of(now.begin(), now.end(), [](const std::string& n) { return n.starts_with("ingest."); });
    }, 30s)) << fmt::format("{}", fmt::join(names_in(tmp), " "));

    e.kill_and_start();
    // The socket answers connections before the store is open: wait for an answer.
    ASSERT_TRUE(e.raw("GET /_ping HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(names_in(tmp), (std::set<std::string>{"index.lock"}));
    EXPECT_EQ(names_in(blobs), stored);
    auto ran = e.docker({"run", "--rm", "busybox", "echo", "intact"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "intact\n");
}

// Connections held open without a request cannot take the engine's descriptors: past a cap the
// one idle longest is closed, and a new client is answered.
TEST(EngineFaults, AFloodOfHeldConnectionsLeavesTheEngineAnswering) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_GE(lim.rlim_cur, 12000u);

    api_support::Engine e;
    const std::string ping = "GET /_ping HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<util::UniqueFd> held;
    auto hold = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto c = util::socket::connect(e.sock(), 5s);
            if (!c) return false;
            held.push_back(std::move(*c));
        }
        return true;
    };
    // A thousand held connections take nothing from one another: the first still serves.
    ASSERT_TRUE(hold(1000));
    EXPECT_TRUE(e.raw(ping).starts_with("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(util::write_all(held.front().get(), ping));
    EXPECT_EQ(status_line(held.front().get()), "HTTP/1.1 200 OK");

    // More than the engine's descriptors could hold at two a connection.
    EXPECT_TRUE(hold(10000));
    EXPECT_TRUE(e.raw(ping).starts_with("HTTP/1.1 200 OK\r\n"));
    auto version = e.docker({"version", "--format", "{{.Server.Version}}"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(e.alive());
}

// A body over the API's limit is refused with 413 before it is read, a length that does not
// parse with 400; the request is never taken as one without a body.
TEST(EngineFaults, BodiesOverTheLimitAndLengthsThatDoNotParseAreAnswered) {
    api_support::Engine e;
    struct Case {
        std::string request;
        std::string status;
        std::string message;
    };
    std::string huge_chunk = fmt::format("{:x}\r\n{}\r\n", 9 << 20, std::string(9 << 20, '{'));
    const std::vector<Case> cases = {
        {"POST /containers/create HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n{}", "413 Request Entity Too Large",
         "request body too large: the limit is 8388608 bytes"},
        {"POST /volumes/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + huge_chunk, "413 Request Entity Too Large",
         "request body too large: the limit is 8388608 bytes"},
        {"POST /volumes/create HTTP/1.1\r\nHost: x\r\nContent-Length: 1o\r\n\r\n{\"Name\":\"x\"}", "400 Bad Request",
         "invalid Content-Length \\\"1o\\\""},
        {"POST /networks/create HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "400 Bad Request", "invalid Content-Length \\\"-5\\\""},
        {"POST /images/load HTTP/1.1\r\nHost: x\r\nContent-Length: many\r\n\r\n", "400 Bad Request",
         "invalid Content-Length \\\"many\\\""},
    };
    for (const auto& c : cases) {
        std::string answer = e.raw(c.request, false);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.request.substr(0, 80) << "\n" << answer.substr(0, 300);
        EXPECT_TRUE(answer.ends_with("{\"message\":\"" + c.message + "\"}")) << answer.substr(0, 300);
    }
    // Nothing was created from a body that was not read.
    EXPECT_EQ(e.docker({"volume", "ls", "-q"}).out, "");
    EXPECT_TRUE(e.raw("GET /_ping HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
