#include "util/relay.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace util::relay {

namespace {

constexpr std::size_t buffer_size = 256 * 1024;

// One direction: bytes read from `from` wait in the buffer until `to` has taken them all, and
// only then is `from` read again, so a slow receiver holds back its sender alone.
struct Direction {
    int from = -1, to = -1;
    Framing framing = Framing::none;
    std::unique_ptr<char[]> buf;
    std::size_t start = 0, end = 0;  // read and not yet written
    bool ended = false;              // nothing more comes from `from`
    bool done = false;               // `to`'s writing has been shut down
    unsigned char head[4] = {};      // unwrapping: the frame header seen so far
    std::size_t have = 0;
    std::uint64_t due = 0;           // unwrapping: payload bytes still to come of this frame

    bool pending() const { return end > start; }

    void finish() {
        (void)::shutdown(to, SHUT_WR);
        done = true;
        start = end = 0;
    }

    void flush() {
        while (pending()) {
            ssize_t w = ::send(to, buf.get() + start, end - start, MSG_NOSIGNAL);
            if (w > 0) {
                start += std::size_t(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            finish();  // the receiver is gone
            return;
        }
        start = end = 0;
        if (ended && !done) finish();
    }

    void unwrap(std::size_t n) {
        std::size_t out = 0;
        for (std::size_t i = 0; i < n;) {
            if (due == 0) {
                head[have++] = static_cast<unsigned char>(buf[i++]);
                if (have < 4) continue;
                have = 0;
                due = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) | (std::uint32_t(head[2]) << 8) |
                      head[3];
                if (due == 0) {
                    ended = true;
                    break;
                }
                continue;
            }
            std::size_t take = std::size_t(std::min<std::uint64_t>(due, n - i));
            std::memmove(buf.get() + out, buf.get() + i, take);
            out += take;
            i += take;
            due -= take;
        }
        start = 0;
        end = out;
    }

    void read_once() {
        // Left uninitialised: most connections are short, and clearing it would touch every page.
        if (!buf) buf = std::make_unique_for_overwrite<char[]>(buffer_size);
        std::size_t at = framing == Framing::wrap ? 4 : 0;
        ssize_t n;
        do n = ::read(from, buf.get() + at, buffer_size - at);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            ended = true;
            if (framing == Framing::wrap) {
                std::memset(buf.get(), 0, 4);  // the end mark
                start = 0;
                end = 4;
            }
            return;
        }
        switch (framing) {
        case Framing::none:
            start = 0;
            end = std::size_t(n);
            break;
        case Framing::wrap: {
            std::uint32_t len = htonl(std::uint32_t(n));
            std::memcpy(buf.get(), &len, 4);
            start = 0;
            end = std::size_t(n) + 4;
            break;
        }
        case Framing::unwrap:
            unwrap(std::size_t(n));
            break;
        }
    }
};

}  // namespace

void both_ways(int a, int b, Framing back, std::chrono::milliseconds idle) {
    for (int fd : {a, b}) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    Direction dirs[2];
    dirs[0].from = dirs[1].to = a;
    dirs[0].to = dirs[1].from = b;
    dirs[1].framing = back;
    int timeout = idle.count() > 0 ? int(idle.count()) : -1;
    for (;;) {
        pollfd fds[2];
        Direction* of[2];
        nfds_t n = 0;
        for (auto& d : dirs) {
            if (d.done) continue;
            // A direction that is not done has bytes to write or more to read.
            fds[n] = d.pending() ? pollfd{d.to, POLLOUT, 0} : pollfd{d.from, POLLIN, 0};
            of[n++] = &d;
        }
        if (n == 0) return;
        int r = ::poll(fds, n, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;  // idle for too long, or poll itself failed
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            Direction& d = *of[i];
            if (!d.pending()) d.read_once();
            d.flush();
        }
    }
}

}  // namespace util::relay
