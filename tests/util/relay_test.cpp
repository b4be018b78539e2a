#include "util/relay.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "util/fd.hpp"

namespace {

using util::UniqueFd;
using util::relay::Framing;

struct Pair {
    UniqueFd a, b;
    Pair() {
        int p[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
        a = UniqueFd(p[0]);
        b = UniqueFd(p[1]);
    }
};

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, std::size_t(n));
    }
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed) >> 3);
    return s;
}

// Two relays in a row, as a published port has them: the host's, which unwraps the guest's frames,
// and the guest's, which wraps the server's answer. Both ends send far more than the sockets hold
// at the same time, and the server answers again after the client's input has ended.
TEST(Relay, CarriesBothWaysAtOnceAndPassesEachEndOn) {
    Pair client, middle, server;
    std::thread host([&] { util::relay::both_ways(client.b.get(), middle.a.get(), Framing::unwrap); });
    std::thread guest([&] { util::relay::both_ways(middle.b.get(), server.a.get(), Framing::wrap); });

    const std::string up = pattern(16 << 20, 1), down = pattern(16 << 20, 7);
    std::string at_server;
    std::thread serve([&] {
        std::thread writer([&] { EXPECT_TRUE(util::write_all(server.b.get(), down)); });
        at_server = read_all(server.b.get());
        writer.join();
        EXPECT_TRUE(util::write_all(server.b.get(), "bye"));
        server.b.reset();
    });
    std::thread writer([&] {
        EXPECT_TRUE(util::write_all(client.a.get(), up));
        ::shutdown(client.a.get(), SHUT_WR);
    });
    std::string at_client = read_all(client.a.get());
    writer.join();
    serve.join();
    host.join();
    guest.join();
    EXPECT_TRUE(at_server == up) << at_server.size();
    EXPECT_TRUE(at_client == down + "bye") << at_client.size();
}

TEST(Relay, FramesAreUnwrappedAcrossReadsUpToTheEndMark) {
    Pair in, out;
    std::thread writer([&] {
        // Each piece is written once the one before has been read, so every piece is a read of its own.
        auto put = [&](std::string_view s) {
            testing_support::eventually([&] {
                int unread = -1;
                return ::ioctl(in.a.get(), FIONREAD, &unread) == 0 && unread == 0;
            });
            (void)util::write_all(in.b.get(), s);
        };
        put(std::string("\0\0", 2));  // a header split over two reads
        put(std::string("\0\5hel", 5));
        put("lo");
        put(std::string("\0\0\0\1!\0\0\0\0after", 14));  // the end mark, bytes after it ignored
    });
    ::shutdown(out.b.get(), SHUT_WR);  // nothing goes the other way
    util::relay::both_ways(out.a.get(), in.a.get(), Framing::unwrap);
    writer.join();
    out.a.reset();
    EXPECT_EQ(read_all(out.b.get()), "hello!");
}

TEST(Relay, EndsWhenNothingMovesForTheIdleLimit) {
    Pair x, y;
    util::relay::both_ways(x.b.get(), y.a.get(), Framing::none, std::chrono::milliseconds(100));
    // Both ends are still open: only the limit ended it.
    EXPECT_EQ(::write(x.a.get(), "k", 1), 1);
}

}  // namespace
