// The engine API through the real docker CLI and raw connections to a real daemon.
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api_support.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t i = 0; (i = text.find(what, i)) != std::string::npos; i += what.size()) ++n;
    return n;
}

TEST(ApiCli, VersionAndUnsupportedSwarm) {
    Engine e;
    auto v = e.docker({"version", "--format", "{{json .Server}}"});
    ASSERT_EQ(v.status, 0) << v.err;
    auto server = nlohmann::json::parse(v.out);
    EXPECT_EQ(server["ApiVersion"], "1.47");
    EXPECT_EQ(server["Platform"]["Name"], "Zarv");
    EXPECT_EQ(server["Version"], "0.1.17");
    auto swarm = e.docker({"swarm", "init"});
    EXPECT_NE(swarm.status, 0);
    EXPECT_NE(swarm.err.find("Zarv does not support POST /swarm/init yet"), std::string::npos) << swarm.err;
}

TEST(ApiCli, DockerErrorTexts) {
    Engine e;
    auto ps = e.docker({"ps", "-a", "--format", "{{.ID}} {{.Names}}"});
    EXPECT_EQ(ps.status, 0) << ps.err;
    EXPECT_EQ(ps.out, "");
    auto bad = e.docker({"ps", "--filter", "colour=red"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("invalid filter 'colour'"), std::string::npos) << bad.err;
    auto health = e.docker({"ps", "--filter", "health=bogus"});
    EXPECT_NE(health.err.find("Unrecognised filter value for health: bogus"), std::string::npos) << health.err;
    for (std::vector<std::string> cmd : {std::vector<std::string>{"container", "inspect", "nope"},
                                         {"logs", "nope"}, {"wait", "nope"}, {"exec", "nope", "true"},
                                         {"attach", "nope"}}) {
        auto r = e.docker(cmd);
        EXPECT_NE(r.status, 0) << cmd[0];
        EXPECT_NE(r.err.find("No such container: nope"), std::string::npos) << cmd[0] << ": " << r.err;
    }
}

TEST(ApiRaw, PipelinedSplitAndHostileRequests) {
    Engine e;
    // Back to back on one connection, answered in order; the connection stays open between them.
    std::string two = "GET /_ping HTTP/1.1\r\nHost: x\r\n\r\nHEAD /_ping HTTP/1.1\r\n\r\nGET /v1.47/version HTTP/1.1\r\n\r\n";
    std::string out = e.raw(two);
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK\r\n"), 3u) << out;
    EXPECT_LT(out.find("\r\n\r\nOK"), out.find("\"ApiVersion\":\"1.47\""));

    // A head written a byte at a time is still one request.
    int fd = e.connect();
    ASSERT_GE(fd, 0);
    for (char c : std::string("GET /_ping HTTP/1.1\r\n\r\n")) ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\nOK") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    // Unreadable requests are never answered: the connection just closes.
    EXPECT_EQ(e.raw("GET\r\n\r\n"), "");
    EXPECT_EQ(e.raw("GET /_ping HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"), "");
    EXPECT_EQ(e.raw("POST /containers/create HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(100, 'f') + "\r\n"), "");
    // A body over the limit is answered (413), and the connection ends.
    EXPECT_TRUE(e.raw("POST /containers/create HTTP/1.1\r\nContent-Length: 8388609\r\n\r\nGET /_ping HTTP/1.1\r\n\r\n")
                    .ends_with("\r\n\r\n{\"message\":\"request body too large: the limit is 8388608 bytes\"}"));
    EXPECT_EQ(e.raw("POST /containers/create HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort"), "");
    // An unsupported request is answered, and the next one on the connection too.
    out = e.raw("PATCH /containers/json HTTP/1.1\r\n\r\nGET /_ping HTTP/1.1\r\n\r\n");
    EXPECT_NE(out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
    EXPECT_NE(out.find("{\"message\":\"Zarv does not support PATCH /containers/json yet\"}"), std::string::npos);
    EXPECT_NE(out.find("\r\n\r\nOK"), std::string::npos);

    // "Connection: close" ends the connection after its answer; a request behind it is not served.
    out = e.raw("GET /_ping HTTP/1.1\r\nConnection: close\r\n\r\nGET /v1.47/version HTTP/1.1\r\n\r\n");
    EXPECT_NE(out.find("\r\n\r\nOK"), std::string::npos) << out;
    EXPECT_EQ(out.find("ApiVersion"), std::string::npos) << out;

    // A streamed body the handler did not need is read and dropped, never served as a request
    // (here the upload is refused for want of the container); the request behind it is served.
    std::string smuggled = "GET /v1.47/version HTTP/1.1\r\n\r\n";
    out = e.raw(fmt::format("PUT /containers/x/archive HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}GET /_ping HTTP/1.1\r\n\r\n",
                            smuggled.size(), smuggled));
    EXPECT_NE(out.find("No such container: x"), std::string::npos) << out;
    EXPECT_EQ(out.find("ApiVersion"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\nOK"), std::string::npos) << out;

    // A client that sends and never reads stalls only its own connection.
    int stalled = e.connect();
    ASSERT_GE(stalled, 0);
    std::string flood;
    for (int j = 0; j < 2000; ++j) flood += "GET /v1.47/version HTTP/1.1\r\n\r\n";
    std::thread writer([&] { (void)::send(stalled, flood.data(), flood.size(), MSG_NOSIGNAL); });
    EXPECT_EQ(e.raw("GET /_ping HTTP/1.1\r\n\r\n").substr(0, 17), "HTTP/1.1 200 OK\r\n");
    ::shutdown(stalled, SHUT_RDWR);
    writer.join();
    ::close(stalled);

    // Clients that vanish mid-answer cost the daemon nothing.
    for (int i = 0; i < 20; ++i) {
        int c = e.connect();
        ASSERT_GE(c, 0);
        std::string many;
        for (int j = 0; j < 200; ++j) many += "GET /v1.47/version HTTP/1.1\r\n\r\n";
        (void)::send(c, many.data(), many.size(), MSG_NOSIGNAL);
        ::close(c);
    }
    EXPECT_EQ(e.raw("GET /_ping HTTP/1.1\r\n\r\n").substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(e.alive());
}

}  // namespace
