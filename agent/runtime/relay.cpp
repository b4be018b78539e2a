#include "runtime/relay.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "util/fd.hpp"
#include "util/socket.hpp"
#include "util/thread.hpp"
#include "vmm/guest_abi.hpp"

namespace agent::runtime::relay {

using util::UniqueFd;

namespace {

constexpr std::size_t buffer_size = 256 * 1024;

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Reads once; 0 at the end, -1 on an error.
ssize_t read_some(int fd, std::vector<char>& buf) {
    for (;;) {
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

void copy_raw(int from, int to) {
    std::vector<char> buf(buffer_size);
    for (;;) {
        ssize_t n = read_some(from, buf);
        if (n <= 0 || !send_all(to, buf.data(), std::size_t(n))) return;
    }
}

// The container's answer as frames of a 4-byte big-endian length, ended by an empty frame.
void copy_framed(int from, int to) {
    std::vector<char> buf(buffer_size + 4);
    for (;;) {
        ssize_t n;
        do n = ::read(from, buf.data() + 4, buffer_size);
        while (n < 0 && errno == EINTR);
        if (n <= 0) break;
        std::uint32_t len = htonl(std::uint32_t(n));
        std::memcpy(buf.data(), &len, 4);
        if (!send_all(to, buf.data(), std::size_t(n) + 4)) return;
    }
    const char end[4] = {0, 0, 0, 0};
    (void)send_all(to, end, 4);
}

struct Target {
    sockaddr_in addr{};
};

bool read_header(int fd, Target& t) {
    char h[6];
    if (!util::read_exact(fd, std::span(h, 6))) return false;
    t.addr.sin_family = AF_INET;
    std::memcpy(&t.addr.sin_addr, h, 4);
    std::memcpy(&t.addr.sin_port, h + 4, 2);  // already in network order
    return true;
}

UniqueFd connect_to(const Target& t, int type) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return {};
    if (type == SOCK_STREAM) {
        int one = 1;
        (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Both directions between the host's stream and a local socket; each direction ends by shutting
// down the sending side of its destination.
void both_ways(UniqueFd host, UniqueFd local, bool framed) {
    UniqueFd h2(::fcntl(host.get(), F_DUPFD_CLOEXEC, 0)), l2(::fcntl(local.get(), F_DUPFD_CLOEXEC, 0));
    if (!h2 || !l2) return;
    auto up = util::spawn("zarv-relay-in", [h2 = std::make_shared<UniqueFd>(std::move(h2)),
                                            l2 = std::make_shared<UniqueFd>(std::move(l2))] {
        copy_raw(h2->get(), l2->get());
        (void)::shutdown(l2->get(), SHUT_WR);
    });
    if (!up) return;
    if (framed) copy_framed(local.get(), host.get());
    else copy_raw(local.get(), host.get());
    (void)::shutdown(host.get(), SHUT_WR);
    up->join();
}

void tcp_relay(UniqueFd host, bool framed) {
    Target t;
    if (!read_header(host.get(), t)) return;
    UniqueFd local = connect_to(t, SOCK_STREAM);
    if (!local) return;
    both_ways(std::move(host), std::move(local), framed);
}

// Records of a 2-byte big-endian length and one datagram, both ways.
void udp_relay(UniqueFd host) {
    Target t;
    if (!read_header(host.get(), t)) return;
    UniqueFd local = connect_to(t, SOCK_DGRAM);
    if (!local) return;
    std::vector<char> in(65536 + 2), out(65536 + 2);
    std::size_t have = 0;
    for (;;) {
        pollfd fds[2] = {{host.get(), POLLIN, 0}, {local.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) {
            ssize_t r = ::read(host.get(), in.data() + have, in.size() - have);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            have += std::size_t(r);
            for (;;) {
                if (have < 2) break;
                std::size_t len = (std::size_t(std::uint8_t(in[0])) << 8) | std::uint8_t(in[1]);
                if (have < len + 2) break;
                (void)::send(local.get(), in.data() + 2, len, MSG_NOSIGNAL);
                std::memmove(in.data(), in.data() + len + 2, have - len - 2);
                have -= len + 2;
            }
        }
        if (fds[1].revents != 0) {
            ssize_t r = ::recv(local.get(), out.data() + 2, 65535, MSG_DONTWAIT);
            if (r < 0) {
                // An ICMP refusal from a container that does not listen yet: keep the session.
                if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
                return;
            }
            out[0] = char((r >> 8) & 0xff);
            out[1] = char(r & 0xff);
            if (!send_all(host.get(), out.data(), std::size_t(r) + 2)) return;
        }
    }
}

// Relays a container's connection on a guest socket to a host service port.
void to_host(UniqueFd local, std::uint32_t port) {
    auto host = util::socket::connect(zarv_vmm::guest_abi::host_port_path(port), std::chrono::seconds(5));
    if (!host) return;
    both_ways(std::move(*host), std::move(local), false);
}

void accept_loop(const char* name, UniqueFd listener, std::function<void(UniqueFd)> serve_one) {
    auto l = std::make_shared<UniqueFd>(std::move(listener));
    (void)util::spawn_detached(name, [l, serve_one] {
        for (;;) {
            auto conn = util::socket::accept(l->get());
            if (!conn) {
                if (conn.error().kind == util::Kind::would_block) continue;
                return;
            }
            auto c = std::make_shared<UniqueFd>(std::move(*conn));
            (void)util::spawn_detached("zarv-relay", [c, serve_one] { serve_one(std::move(*c)); });
        }
    });
}

void listen_guest_port(std::uint32_t port, const char* name, std::function<void(UniqueFd)> serve_one) {
    auto l = util::socket::listen(zarv_vmm::guest_abi::guest_port_path(port), {.backlog = 1024});
    if (l) accept_loop(name, std::move(*l), std::move(serve_one));
}

void listen_host_service(const char* path, std::uint32_t host_port) {
    (void)::mkdir("/run/host-services", 0755);
    auto l = util::socket::listen(path, {.backlog = 128});
    if (!l) return;
    // Containers of any user reach the host's services through a bind of this socket.
    (void)::chmod(path, 0666);
    accept_loop("zarv-host-svc", std::move(*l), [host_port](UniqueFd c) { to_host(std::move(c), host_port); });
}

}  // namespace

void serve() {
    listen_guest_port(1025, "zarv-relay-1025", [](UniqueFd c) { tcp_relay(std::move(c), false); });
    listen_guest_port(1030, "zarv-relay-1030", [](UniqueFd c) { tcp_relay(std::move(c), true); });
    listen_guest_port(1029, "zarv-relay-1029", [](UniqueFd c) { udp_relay(std::move(c)); });
    listen_host_service(engine_socket, 1036);
    listen_host_service(ssh_agent_socket, 1027);
}

}  // namespace agent::runtime::relay
