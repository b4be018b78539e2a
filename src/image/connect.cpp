/*
 * Opens TCP connections for the HTTP client and carries its reads and writes under time limits
 * that cancelling can cut short. HappyConnector orders the addresses by alternating families,
 * races connect_tcp over them and wraps the winning socket in a TcpTransport. Each read or write
 * first works out its longest wait, sets it on the socket and registers the socket with the
 * thread's cancel token. The socket is shared, with the token and the shutdown list holding weak
 * references.
 */
#include "image/connect.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http1/client.hpp"

namespace zarv_image::connect {

// Alternates address families, starting with that of the first address, so that one unreachable
// family does not hold up the other. The order within a family is kept: 6a, 6b, 6c, 4a becomes 6a,
// 4a, 6b, 6c.
std::vector<http1::Address> interleave(std::span<const http1::Address> addrs) {
    std::vector<http1::Address> same, other, out;
    if (addrs.empty()) return out;
    int first = addrs.front().family();
    for (const auto& a : addrs) (a.family() == first ? same : other).push_back(a);
    std::size_t i = 0, j = 0;
    while (i < same.size() || j < other.size()) {
        if (i < same.size()) out.push_back(same[i++]);
        if (j < other.size()) out.push_back(other[j++]);
    }
    return out;
}

// Connects without blocking, so that `limit` applies instead of the system's own time-out, and
// then returns a blocking socket.
util::Result<std::shared_ptr<cancel::Socket>> connect_tcp(const http1::Address& addr, Clock::duration limit,
                                                          bool nodelay) {
    int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return util::fail_errno(errno, "socket");
    // From here on the Socket owns the descriptor, so every early return closes it.
    auto sock = std::make_shared<cancel::Socket>(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
        if (errno != EINPROGRESS) return util::fail_errno(errno);
        auto deadline = Clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return util::fail_errno(ETIMEDOUT);
            pollfd p{fd, POLLOUT, 0};
            // The milliseconds left were rounded down, so one is added to avoid waking early. The
            // cap keeps the value within an int; after a capped or empty poll the loop looks at
            // the deadline again.
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return util::fail_errno(errno, "poll");
            if (r == 0) continue;
            break;
        }
        // Writability just says that the attempt is over. SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return util::fail_errno(errno);
        if (err != 0) return util::fail_errno(err);
    }
    // Back to blocking mode: the send and receive time-outs set later have no effect on calls that
    // return at once.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return util::fail_errno(errno, "fcntl");
    if (nodelay) {
        int one = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
            return util::fail_errno(errno, "TCP_NODELAY");
    }
    return sock;
}

TcpTransport::TcpTransport(std::shared_ptr<cancel::Socket> socket, Clock::duration stall)
    : socket_(std::move(socket)), stall_(stall) {}

// Takes the socket off its token's list, so the token does not gather dead entries.
TcpTransport::~TcpTransport() { released(); }

namespace {

struct Wait {
    Clock::duration wait;
    std::string_view name;  // reported on a time-out
};

timeval to_timeval(Clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // A zero timeval would mean no time-out at all, so the shortest wait is one microsecond.
    if (us <= 0) us = 1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

// Picks the shortest of the time left to the deadline, the per-operation limit and the stall
// limit, with the name to report if it runs out. With 30 s left, a per-read limit of 10 s and a
// stall limit of 60 s, the wait is 10 s under the name "read".
util::Result<Wait> allowed(const http1::Timeout& t, std::optional<Clock::duration> per_op, std::string_view per_name,
                           Clock::duration stall) {
    std::optional<Clock::duration> allow;
    std::string_view name = t.step;
    if (t.deadline) allow = *t.deadline - Clock::now();
    if (per_op && (!allow || *per_op < *allow)) {
        allow = *per_op;
        name = per_name;
    }
    if (!allow) return Wait{stall, t.step};
    // A limit already used up fails here, before the socket is touched.
    if (*allow <= Clock::duration::zero()) return std::unexpected(http1::timeout_error(name));
    if (stall < *allow) return Wait{stall, t.step};
    return Wait{*allow, name};
}

util::Error io_error(int err) { return util::sys_error(err); }

}  // namespace

// `last` remembers the value in force and saves a system call when nothing changes. It is updated
// on success alone, so a failed attempt is repeated next time.
void TcpTransport::set_timeout(int opt, Clock::duration wait, std::optional<Clock::duration>& last) {
    if (last && *last == wait) return;
    timeval tv = to_timeval(wait);
    if (::setsockopt(socket_->fd(), SOL_SOCKET, opt, &tv, sizeof tv) == 0) last = wait;
}

util::Result<std::size_t> TcpTransport::read(std::span<char> buf, const http1::Timeout& timeout) {
    auto w = ZARV_TRY(allowed(timeout, timeout.per_read, "read", stall_));
    set_timeout(SO_RCVTIMEO, w.wait, read_set_);
    // Must come before the blocking call. A cancel after this point finds the socket in the list
    // and shuts it down, which ends the recv below.
    ZARV_TRY(cancel::watch(socket_, &registered_));
    auto start = Clock::now();
    for (;;) {
        ssize_t n = ::recv(socket_->fd(), buf.data(), buf.size(), 0);
        // Zero is passed on as the end of the stream; a socket shut down by a cancel also ends
        // this way.
        if (n >= 0) return static_cast<std::size_t>(n);
        int err = errno;
        if (err == EINTR) {
            // A restarted recv would get the full time-out again, so the time already spent is
            // taken off.
            auto spent = Clock::now() - start;
            if (spent >= w.wait) return std::unexpected(http1::timeout_error(w.name));
            set_timeout(SO_RCVTIMEO, w.wait - spent, read_set_);
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
            return std::unexpected(http1::timeout_error(w.name));
        return std::unexpected(io_error(err));
    }
}

util::Result<void> TcpTransport::write(std::string_view data, const http1::Timeout& timeout) {
    auto w = ZARV_TRY(allowed(timeout, timeout.per_write, "write", stall_));
    set_timeout(SO_SNDTIMEO, w.wait, write_set_);
    ZARV_TRY(cancel::watch(socket_, &registered_));
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default ends the process.
        ssize_t n = ::send(socket_->fd(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
                return std::unexpected(http1::timeout_error(w.name));
            return std::unexpected(io_error(err));
        }
        if (n == 0) return util::fail(util::Kind::write_zero, "failed to write whole buffer");
        // send may take part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Peeks without waiting. On an idle, healthy connection there is nothing to read, hence EAGAIN.
// Zero means the peer has closed, and waiting bytes also count as not open, since no reply is
// expected then.
bool TcpTransport::is_open() {
    char b;
    ssize_t n = ::recv(socket_->fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Ends the registration, so that a later cancel of that token leaves this socket alone. The next
// read or write registers it again with the token current at that time.
void TcpTransport::released() {
    if (registered_) {
        registered_->forget(socket_.get());
        registered_.reset();
    }
}

std::string TcpTransport::peer() const {
    http1::Address a;
    // getpeername reads this as the room available, so it must be set first.
    a.len = sizeof a.storage;
    if (::getpeername(socket_->fd(), reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) return {};
    return a.text();
}

util::Result<std::unique_ptr<http1::Transport>> HappyConnector::connect(const http1::ConnectDetails& details,
                                                                        std::unique_ptr<http1::Transport> prev) const {
    // A transport already made by an earlier connector is passed through unchanged.
    if (prev) return prev;
    std::optional<Clock::time_point> deadline;
    if (details.connect_limit) {
        auto limit = *details.connect_limit;
        // A limit of zero is taken as one second, not as an instant time-out.
        if (limit == Clock::duration::zero()) limit = std::chrono::seconds(1);
        deadline = Clock::now() + limit;
    }
    auto ordered = interleave(details.addrs);
    bool nodelay = details.config.nodelay;
    auto sock = race<std::shared_ptr<cancel::Socket>>(
        ordered, deadline, [nodelay](const http1::Address& a, Clock::duration limit) {
            return connect_tcp(a, limit, nodelay);
        });
    std::string where = details.target.authority();
    if (!sock) {
        if (sock.error().kind == util::Kind::timed_out)
            return util::fail(util::Kind::timed_out, fmt::format("connect to {} timed out", where));
        return std::unexpected(util::with_context(std::move(sock).error(), fmt::format("connect to {}", where)));
    }
    auto s = std::move(*sock);
    // Registered weakly, so the list can shut the socket down without keeping it alive. If this
    // fails, no transport is returned.
    ZARV_TRY(details.shutdowns.add(std::weak_ptr<http1::Shutdown>(s)));
    return std::unique_ptr<http1::Transport>(std::make_unique<TcpTransport>(std::move(s), stall));
}

}  // namespace zarv_image::connect
