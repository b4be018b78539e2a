// TCP relaying of published ports: the listeners, the connection limits, the NAT fast path and
// the relays over the guest's virtio sockets.
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/http/http.hpp"
#include "daemon/ports/ports.hpp"
#include "daemon/vmlink/vmlink.hpp"
#include "diag/log.hpp"
#include "util/relay.hpp"
#include "util/socket.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::ports {

using util::Kind;
using util::UniqueFd;
using zarv_vmm::apple::VsockStream;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::size_t> tcp_count{0};
std::mutex remote_mu;
std::map<std::string, std::size_t> remote_count;

std::mutex nat_down_mu;
std::optional<Clock::time_point> nat_down_until;
std::mutex nat_budget_mu;
double nat_tokens = 512;
std::optional<Clock::time_point> nat_refill;
std::atomic<std::uint32_t> nat_timeouts{0};
std::atomic<bool> no_framed_relay{false};

// A relayed connection on which nothing moves for this long is ended.
constexpr std::chrono::milliseconds idle_limit = std::chrono::seconds(300);

constexpr std::size_t initial_buffer = 64 * 1024;
constexpr std::size_t largest_buffer = 1024 * 1024;

using detail::dup_fd;

util::Result<std::size_t> read_into(int fd, std::vector<char>& buf) {
    for (;;) {
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r >= 0) return std::size_t(r);
        if (errno == EINTR) continue;
        return util::fail_errno(errno, "read");
    }
}

void grow(std::vector<char>& buf, std::size_t got) {
    if (got == buf.size() && buf.size() < largest_buffer) buf.resize(buf.size() * 2);
}

void set_nodelay(int fd) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string ip_text(const Ip4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

// A connect of at most `limit`.
util::Result<UniqueFd> connect_tcp(const Ip4& ip, std::uint16_t port, std::chrono::milliseconds limit) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return util::fail_errno(errno, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, ip.data(), 4);
    ZARV_TRY(util::socket::connect_within(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a, limit, "connect"));
    return fd;
}

// Whether a NAT connect may be tried now; takes a token when it may.
bool nat_gate() {
    auto now = Clock::now();
    {
        std::lock_guard lk(nat_down_mu);
        if (nat_down_until) {
            if (now < *nat_down_until) return false;
            nat_down_until.reset();
        }
    }
    std::lock_guard lk(nat_budget_mu);
    double tokens = 512;
    double elapsed = 0;
    if (nat_refill) {
        tokens = nat_tokens;
        elapsed = now > *nat_refill ? std::chrono::duration<double>(now - *nat_refill).count() : 0;
    }
    tokens = std::min(512.0, tokens + elapsed * 32);
    bool open = tokens >= 1;
    nat_tokens = open ? tokens - 1 : tokens;
    nat_refill = now;
    return open;
}

void nat_back_off(const detail::NatAddress& nat, const util::Error& e) {
    nat_timeouts.store(0);
    {
        std::lock_guard lk(nat_down_mu);
        nat_down_until = Clock::now() + std::chrono::seconds(30);
    }
    diag::warn("the VM's NAT network is unreachable; relaying published ports over vsock for now",
               {{"to", fmt::format("{}:{}", ip_text(nat.ip), nat.port)}, {"error", e.text()}});
}

void serve_connection(UniqueFd client, TcpPermit permit, std::shared_ptr<vmlink::VmLink> link,
                      std::optional<detail::NatAddress> nat, Ip4 target, std::uint16_t port) {
    (void)permit;  // held until the connection ends
    int one = 1;
    if (::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return;

    // Where the host can enter the guest's network, it connects to the container from there
    // itself: the guest then spends nothing on relaying.
    if (link) {
        auto up = link->connector().connect_inside(target, port);
        if (up) {
            (void)relay_tcp(std::move(client), std::move(*up));
            return;
        }
        // The container does not answer: closed, as the relays would close it.
        if (up.error().kind != Kind::unsupported) return;
    }

    if (nat && nat_gate()) {
        auto up = connect_tcp(nat->ip, nat->port, std::chrono::milliseconds(300));
        if (up) {
            nat_timeouts.store(0);
            (void)relay_tcp(std::move(client), std::move(*up));
            return;
        }
        const util::Error& e = up.error();
        bool fall_through = e.kind == Kind::connection_refused ||
                            (e.kind == Kind::timed_out && nat_timeouts.fetch_add(1) == 0);
        if (!fall_through) nat_back_off(*nat, e);
    }

    if (!link) return;
    auto relay = open_framed_relay(*link, target, port);
    if (!relay) return;
    auto& [stream, framed] = *relay;
    util::relay::both_ways(client.get(), stream.fd(), framed ? util::relay::Framing::unwrap : util::relay::Framing::none,
                           idle_limit);
}

}  // namespace

std::array<char, 6> relay_header(const Ip4& ip, std::uint16_t port) {
    return {char(ip[0]), char(ip[1]), char(ip[2]), char(ip[3]), char(port >> 8), char(port & 0xff)};
}

namespace {
util::Result<VsockStream> open_on(const vmlink::VmLink& link, std::uint32_t guest_port, const Ip4& ip,
                                  std::uint16_t port) {
    VsockStream s = ZARV_TRY(link.connector().connect(guest_port));
    UniqueFd d = dup_fd(s.fd());
    if (!d) return util::fail_errno(errno, "dup");
    auto h = relay_header(ip, port);
    ZARV_TRY(http::write(d.get(), std::string_view(h.data(), h.size())));
    return s;
}
}  // namespace

util::Result<VsockStream> open_relay(const vmlink::VmLink& link, const Ip4& ip, std::uint16_t port) {
    return open_on(link, plain_relay_port, ip, port);
}

util::Result<std::pair<VsockStream, bool>> open_framed_relay(const vmlink::VmLink& link, const Ip4& ip,
                                                            std::uint16_t port) {
    if (!no_framed_relay.load()) {
        auto s = open_on(link, framed_relay_port, ip, port);
        if (s) return std::pair{std::move(*s), true};
        if (s.error().kind != Kind::connection_refused) return util::fail(std::move(s).error());
        no_framed_relay.store(true);
    }
    VsockStream s = ZARV_TRY(open_relay(link, ip, port));
    return std::pair{std::move(s), false};
}

bool framed_relay_refused() { return no_framed_relay.load(); }

util::Result<void> copy(int from, int to) {
    std::vector<char> buf(initial_buffer);
    for (;;) {
        std::size_t n = ZARV_TRY(read_into(from, buf));
        if (n == 0) return {};
        ZARV_TRY(http::write(to, std::string_view(buf.data(), n)));
        grow(buf, n);
    }
}

util::Result<void> relay_tcp(UniqueFd client, UniqueFd upstream) {
    set_nodelay(upstream.get());
    util::relay::both_ways(client.get(), upstream.get(), util::relay::Framing::none, idle_limit);
    return {};
}

TcpPermit::~TcpPermit() {
    if (!held_) return;
    tcp_count.fetch_sub(1);
    if (remote_.empty()) return;
    std::lock_guard lk(remote_mu);
    auto it = remote_count.find(remote_);
    if (it != remote_count.end() && --it->second == 0) remote_count.erase(it);
}

namespace {
bool raise_total() {
    std::size_t n = tcp_count.load();
    do {
        if (n >= max_tcp_sessions) return false;
    } while (!tcp_count.compare_exchange_weak(n, n + 1));
    return true;
}
}  // namespace

std::optional<TcpPermit> TcpPermit::admit(const std::string& remote_peer) {
    TcpPermit p;
    if (remote_peer.empty()) {
        if (!raise_total()) return std::nullopt;
        p.held_ = true;
        return p;
    }
    std::lock_guard lk(remote_mu);
    auto it = remote_count.find(remote_peer);
    if (it != remote_count.end() && it->second >= max_sessions_per_peer) return std::nullopt;
    std::size_t all = 0;
    for (const auto& [_, n] : remote_count) all += n;
    if (all >= max_remote_sessions) return std::nullopt;
    if (!raise_total()) return std::nullopt;
    ++remote_count[remote_peer];
    p.held_ = true;
    p.remote_ = remote_peer;
    return p;
}

std::string remote_peer_key(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) return {};
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return text;
    }
    if (peer.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
            if ((ntohl(v4.s_addr) >> 24) == 127) return {};
            ::inet_ntop(AF_INET, &v4, text, sizeof text);
            return text;
        }
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return {};
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        return text;
    }
    return {};
}

std::size_t tcp_sessions() { return tcp_count.load(); }

namespace detail {

UniqueFd dup_fd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

namespace {

// The accepting threads of one listener. Each waits in accept and serves the connection it gets
// itself, so that the kernel wakes the thread that serves and no connection is handed between
// threads on its way. One that takes a connection while no other waits starts another; one that
// waited 5 s for nothing ends while another waits.
struct Acceptors {
    int socket = -1;  // the listener's; open until every acceptor has left accept
    std::string name;
    std::optional<NatAddress> nat;
    std::shared_ptr<vmlink::VmLink> link;
    Ip4 target{};
    std::uint16_t port = 0;

    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    int in_accept = 0;  // in or about to enter accept
    int waiting = 0;    // in accept and not serving

    void run(const std::shared_ptr<Acceptors>& self);
    bool start_one(const std::shared_ptr<Acceptors>& self) {
        return bool(util::spawn_detached(name, [self] { self->run(self); }));
    }
};

constexpr timeval idle_accept{5, 0};

void Acceptors::run(const std::shared_ptr<Acceptors>& self) {
    for (;;) {
        {
            std::lock_guard lk(mu);
            if (stopping) return;
            ++in_accept;
            ++waiting;
        }
        auto conn = util::socket::accept(socket);
        bool last;
        {
            std::lock_guard lk(mu);
            --in_accept;
            last = --waiting == 0;
            if (stopping) {
                cv.notify_all();
                return;
            }
        }
        if (!conn) {
            // Idle for a while (or a pause after running out of descriptors): fewer threads.
            if (conn.error().kind == Kind::would_block && last) continue;
            if (conn.error().kind == Kind::would_block) return;
            // Another failure than "none waiting" (a firewall's refusal, say) must not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (last) continue;
            return;
        }
        if (last) (void)start_one(self);  // the next connection finds a thread waiting; else this one accepts after
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(conn->get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        auto permit = TcpPermit::admit(remote_peer_key(peer));
        if (!permit) continue;  // closed at once
        serve_connection(std::move(*conn), std::move(*permit), link, nat, target, port);
    }
}

}  // namespace

void tcp_listener(UniqueFd socket, UniqueFd stop, std::optional<NatAddress> nat, std::shared_ptr<vmlink::VmLink> link,
                  Ip4 target, std::uint16_t port) {
    int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return;
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &idle_accept, sizeof idle_accept);
    auto a = std::make_shared<Acceptors>();
    a->socket = socket.get();
    a->name = util::thread_name();
    a->nat = nat;
    a->link = std::move(link);
    a->target = target;
    a->port = port;
    if (!a->start_one(a)) return;  // closed: refused rather than left unanswered
    for (;;) {
        pollfd p{stop.get(), POLLIN, 0};
        int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // A listening socket shut down stops listening and wakes every accept on it; connections
    // being served run on.
    std::unique_lock lk(a->mu);
    a->stopping = true;
    (void)::shutdown(socket.get(), SHUT_RDWR);
    a->cv.wait(lk, [&] { return a->in_accept == 0; });
}

}  // namespace detail

}  // namespace zarv::daemon::ports
