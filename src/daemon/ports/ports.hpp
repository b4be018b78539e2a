// Published ports: what a container asks to publish, the running forwards of one publication,
// the relays that carry their traffic into the guest, and the guest-to-host services.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "vmm/apple.hpp"

namespace zarv::daemon::vmlink {
class VmLink;
}

namespace zarv::daemon::ports {

using Ip4 = std::array<std::uint8_t, 4>;

struct Binding {
    std::uint16_t container_port = 0;
    std::string proto = "tcp";
    std::string host_ip;         // empty: every interface
    std::uint16_t host_port = 0; // 0: any free port
    bool operator==(const Binding&) const = default;
};

// One bound host socket of a publication: the address it was bound on and the port it holds.
struct Listener {
    Binding binding;
    std::string address;  // "0.0.0.0", "::" or the binding's host_ip without brackets
    std::uint16_t bound_port = 0;
};

// One guest NAT port held for a publication; released when dropped.
class NatPort {
public:
    explicit NatPort(std::uint16_t port) : port_(port) {}
    NatPort(NatPort&& o) noexcept : port_(std::exchange(o.port_, 0)) {}
    NatPort& operator=(NatPort&& o) noexcept {
        if (this != &o) {
            release();
            port_ = std::exchange(o.port_, 0);
        }
        return *this;
    }
    ~NatPort() { release(); }
    std::uint16_t port() const { return port_; }

private:
    void release();
    std::uint16_t port_ = 0;
};

// Reserves the lowest free guest NAT port of 61000–65535 ("no free guest port" when none is).
util::Result<NatPort> reserve_nat_port();

struct NatPublication {
    std::string id;
    std::shared_ptr<vmlink::VmLink> link;
    std::vector<NatPort> ports;
};

// The running forwards of one owner; dropping it withdraws the NAT publication, stops the
// listener threads and closes their sockets. Relayed connections already accepted run on.
class Forwards {
public:
    Forwards() = default;
    Forwards(Forwards&&) noexcept = default;
    Forwards& operator=(Forwards&& o) noexcept {
        if (this != &o) {
            stop();
            stops_ = std::move(o.stops_);
            threads_ = std::move(o.threads_);
            published_ = std::move(o.published_);
            nat_ = std::move(o.nat_);
        }
        return *this;
    }
    ~Forwards() { stop(); }

    // One entry per bound socket, in start order: TCP listeners first, then UDP.
    const std::vector<Listener>& listeners() const { return published_; }
    bool has_nat() const { return nat_.has_value(); }

private:
    friend util::Result<Forwards> start(const std::shared_ptr<vmlink::VmLink>&, std::string_view,
                                        const std::vector<Binding>&, const Ip4&);
    void stop();

    std::vector<util::UniqueFd> stops_;
    std::vector<std::thread> threads_;
    std::vector<Listener> published_;
    std::optional<NatPublication> nat_;
};

// Binds the host sockets of every binding, prepares the guest's NAT fast path for TCP (not for
// a target of 127.0.0.1) and starts one listener thread per socket.
util::Result<Forwards> start(const std::shared_ptr<vmlink::VmLink>& link, std::string_view id,
                             const std::vector<Binding>& bindings, const Ip4& target);

// --- TCP relaying ---------------------------------------------------------------------------

inline constexpr std::uint32_t plain_relay_port = 1025;
inline constexpr std::uint32_t host_bound_port = 1026;
inline constexpr std::uint32_t ssh_agent_port = 1027;
inline constexpr std::uint32_t udp_relay_port = 1029;
inline constexpr std::uint32_t framed_relay_port = 1030;
inline constexpr std::uint32_t engine_api_port = 1036;

inline constexpr std::size_t max_tcp_sessions = 1024;
inline constexpr std::size_t max_sessions_per_peer = 64;
inline constexpr std::size_t max_remote_sessions = 512;

// The six bytes that open every host-to-guest relay: the target address and port.
std::array<char, 6> relay_header(const Ip4& ip, std::uint16_t port);

// A raw relay to ip:port through guest port 1025.
util::Result<zarv_vmm::apple::VsockStream> open_relay(const vmlink::VmLink& link, const Ip4& ip, std::uint16_t port);
// A relay through the framed port 1030, or through 1025 once the guest has refused 1030.
util::Result<std::pair<zarv_vmm::apple::VsockStream, bool>> open_framed_relay(const vmlink::VmLink& link,
                                                                             const Ip4& ip, std::uint16_t port);
// Whether the guest has refused the framed relay port (then 1025 is used for good).
bool framed_relay_refused();

// One direction: from `from` to `to` until the end of `from`.
util::Result<void> copy(int from, int to);
// Relays both ways on this thread until both directions have ended (or nothing moved for 300 s),
// then closes both.
util::Result<void> relay_tcp(util::UniqueFd client, util::UniqueFd upstream);

// The admission of one relayed connection; released when dropped.
class TcpPermit {
public:
    TcpPermit() = default;
    TcpPermit(TcpPermit&& o) noexcept : held_(std::exchange(o.held_, false)), remote_(std::move(o.remote_)) {}
    TcpPermit& operator=(TcpPermit&&) = delete;
    ~TcpPermit();
    // Admits a connection from `peer` (canonical address text; empty for a loopback peer)
    // against the limits, or nothing.
    static std::optional<TcpPermit> admit(const std::string& remote_peer);

private:
    bool held_ = false;
    std::string remote_;
};

// The peer's canonical address text for the per-peer limits, or empty for a loopback peer.
std::string remote_peer_key(const sockaddr_storage& peer);
std::size_t tcp_sessions();

// --- Guest-to-host services -----------------------------------------------------------------

// Handlers for the guest-opened connections on ports 1026, 1027 and 1036; each serves the
// connection on a detached thread of its own and returns at once.
void serve_host_bound(zarv_vmm::apple::VsockStream stream);
void serve_ssh_agent(zarv_vmm::apple::VsockStream stream);
void serve_engine_api(zarv_vmm::apple::VsockStream stream);

namespace detail {
struct NatAddress {
    Ip4 ip{};
    std::uint16_t port = 0;
};
// The listener bodies (ports_tcp.cpp, ports_udp.cpp).
void tcp_listener(util::UniqueFd socket, util::UniqueFd stop, std::optional<NatAddress> nat,
                  std::shared_ptr<vmlink::VmLink> link, Ip4 target, std::uint16_t port);
void udp_listener(util::UniqueFd socket, util::UniqueFd stop, std::shared_ptr<vmlink::VmLink> link, Ip4 target,
                  std::uint16_t port);
// Relays a stream both ways between two descriptors it owns (unix or TCP to virtio socket).
void relay_both(util::UniqueFd a, util::UniqueFd b);
// A close-on-exec duplicate; empty on failure.
util::UniqueFd dup_fd(int fd);
}  // namespace detail

}  // namespace zarv::daemon::ports
