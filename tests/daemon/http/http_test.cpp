// The API's answer writers, byte for byte.
#include <sys/socket.h>
#include <unistd.h>

#include "base/version.hpp"
#include "daemon/http/http.hpp"
#include "util/fd.hpp"

namespace {

namespace http = zarv::daemon::http;

const std::string FIXED = fmt::format(
    "Api-Version: 1.47\r\nDocker-Experimental: false\r\nOstype: linux\r\nServer: Zarv/{} (linux)\r\n",
    zarv::version::text());

// Runs one writer against a socket pair and gives back what it wrote.
template <class F>
std::string written(F&& write) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_TRUE(write(sv[0]));
    ::close(sv[0]);
    auto out = util::read_to_end(sv[1]);
    ::close(sv[1]);
    return out.value_or("");
}

TEST(HttpWriters, Answers) {
    std::string fixed(FIXED);
    EXPECT_EQ(written([](int c) { return http::respond_with(c, "OK"); }),
              "HTTP/1.1 200 OK\r\n" + fixed +
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nBuilder-Version: 1\r\n\r\nOK");
    EXPECT_EQ(written([](int c) { return http::head_only(c, 200); }), "HTTP/1.1 200 OK\r\n" + fixed + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(written([](int c) { return http::respond(c, 204, "application/json", ""); }),
              "HTTP/1.1 204 No Content\r\n" + fixed + "\r\n");
    // A status without a reason keeps the space before the line end.
    EXPECT_EQ(written([](int c) { return http::error(c, 401, "who \"are\" you"); }),
              "HTTP/1.1 401 \r\n" + fixed +
                  "Content-Type: application/json\r\nContent-Length: 29\r\n\r\n{\"message\":\"who \\\"are\\\" you\"}");
    // Text that is not UTF-8 still gives valid JSON.
    EXPECT_EQ(written([](int c) { return http::error(c, 500, "bad \xff"); }).substr(0, 36),
              "HTTP/1.1 500 Internal Server Error\r\n");
}

TEST(HttpWriters, Chunks) {
    std::string data(4096, 'x');
    EXPECT_EQ(written([&](int c) { return http::chunk(c, data); }), "1000\r\n" + data + "\r\n");
    EXPECT_EQ(written([](int c) { return http::chunk(c, ""); }), "");
}

}  // namespace
