// Publishing: binding the host sockets, the guest's NAT fast path, the listener threads.
#include "daemon/ports/ports.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/vmlink/vmlink.hpp"
#include "diag/log.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::ports {

using util::Kind;

namespace {

// Guards nat_in_use, which all publications in the process share, so no two of them hold the same
// guest port at once.
std::mutex nat_mu;
std::set<std::uint16_t> nat_in_use;

constexpr std::uint16_t first_nat_port = 61000;

// Carries one socket from bind_all to launch in start, which moves the socket out into the
// listener thread. Only publish_nat sets nat, and only on TCP entries.
struct Bound {
    Binding binding;
    std::string address;
    std::uint16_t port = 0;
    util::UniqueFd socket;
    std::optional<detail::NatAddress> nat;
};

struct Address {
    std::string text;
    // Set for the "::" that bind_all adds when no host address was given; a failure to bind it is
    // tolerated unless it came late.
    bool implicit = false;
};

// Binds one address of a binding; the error says whether it came from the non-blocking step.
struct BindError {
    util::Error error;
    bool late = false;  // non-blocking mode or the local address failed
};

// Tries the text as IPv4, then as IPv6. The descriptor is owned from its creation, so every error
// return closes it.
std::expected<Bound, BindError> bind_one(const Binding& b, const std::string& addr, std::uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    bool v6 = false;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, addr.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        len = sizeof *sin;
    } else if (::inet_pton(AF_INET6, addr.c_str(), &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        len = sizeof *sin6;
        v6 = true;
    } else {
        return std::unexpected(BindError{{Kind::invalid_input, 0, fmt::format("bad host address {}", addr)}, false});
    }
    bool udp = b.proto == "udp";
    util::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(BindError{util::sys_error(errno, "socket"), false});
    int one = 1;
    // Lets a restarted TCP listener bind while old connections on the port are still in TIME_WAIT;
    // a failure here is not fatal.
    if (!udp) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
        return std::unexpected(BindError{util::sys_error(errno, "IPV6_V6ONLY"), false});
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return std::unexpected(BindError{util::sys_error(errno, "bind"), false});
    if (!udp && ::listen(fd.get(), 1024) != 0) return std::unexpected(BindError{util::sys_error(errno, "listen"), false});
    // tcp_listener clears this flag again, because its acceptors block in accept with a receive
    // timeout.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(BindError{util::sys_error(errno, "fcntl"), true});
    // Asks the kernel for the port, since a requested port of 0 is only resolved by bind.
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &llen) != 0)
        return std::unexpected(BindError{util::sys_error(errno, "getsockname"), true});
    std::uint16_t bound = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                            : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return Bound{b, addr, bound, std::move(fd), std::nullopt};
}

// Stops at the first error that counts; sockets bound until then stay in the caller's vectors and
// close with them.
util::Result<void> bind_all(const std::vector<Binding>& bindings, std::vector<Bound>& tcp, std::vector<Bound>& udp) {
    for (const auto& b : bindings) {
        std::vector<Address> addrs;
        if (b.host_ip.empty()) {
            addrs = {{"0.0.0.0", false}, {"::", true}};
        } else {
            std::string a = b.host_ip;
            // inet_pton takes no brackets, so "[::1]" becomes "::1".
            if (a.size() > 1 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
            addrs = {{a, false}};
        }
        std::uint16_t port = b.host_port;
        for (const auto& a : addrs) {
            auto r = bind_one(b, a.text, port);
            if (!r) {
                util::Error& e = r.error().error;
                // This pair is how bind_one reports an address it cannot parse; errno failures go
                // through the checks below.
                if (e.kind == Kind::invalid_input && e.code == 0) return util::fail(std::move(e));
                if (!a.implicit || r.error().late) {
                    if (e.code == EADDRINUSE) {
                        bool v6 = a.text.find(':') != std::string::npos;
                        return util::fail(Kind::addr_in_use,
                                          fmt::format("Bind for {}:{} failed: port is already allocated",
                                                      v6 ? "[" + a.text + "]" : a.text, b.host_port));
                    }
                    return util::fail(std::move(e));
                }
                if (diag::enabled(diag::Level::debug))
                    diag::write(diag::Level::debug, "published port has no IPv6 listener",
                                {{"port", std::to_string(port)}, {"error", e.text()}});
                continue;
            }
            port = r->port;
            (b.proto == "udp" ? udp : tcp).push_back(std::move(*r));
        }
    }
    return {};
}

template <class R>
util::Result<R> await(util::Result<vmlink::Reply> reply) {
    return vmlink::expect<R>(std::move(reply));
}

// Publishes every TCP entry on the guest's NAT address; the reserved ports on success.
util::Result<void> publish_nat(vmlink::VmLink& link, const std::string& id, std::vector<Bound>& tcp, Ip4 target,
                               std::vector<NatPort>& reserved) {
    auto up = await<vmlink::Reply::Uplink>(link.request(zarv_proto::UplinkQuery{}));
    if (!up) return util::fail(std::move(up).error());
    // A lambda, so that an early return from ZARV_TRY still reaches the rollback below.
    auto publish_all = [&]() -> util::Result<void> {
        for (auto& t : tcp) {
            NatPort p = ZARV_TRY(reserve_nat_port());
            // Read before the move, which leaves p with port 0.
            std::uint16_t guest_port = p.port();
            reserved.push_back(std::move(p));
            zarv_proto::Publish msg{.id = id, .udp = false, .host_ip = up->ip, .host_port = guest_port,
                                    .to_ip = target, .to_port = t.binding.container_port};
            ZARV_TRY(await<vmlink::Reply::Ack>(link.request(msg)));
            t.nat = detail::NatAddress{up->ip, guest_port};
        }
        return {};
    };
    // All or nothing. The guest is told to withdraw before the ports are freed, or another
    // publication could reserve one that is still forwarded. Clearing nat makes the listeners
    // relay without it.
    if (auto r = publish_all(); !r) {
        (void)link.unpublish(id);
        reserved.clear();
        for (auto& t : tcp) t.nat.reset();
        return r;
    }
    return {};
}

}  // namespace

void NatPort::release() {
    // Port 0 marks a moved-from or already released object, so releasing twice is harmless.
    if (port_ == 0) return;
    std::lock_guard lk(nat_mu);
    nat_in_use.erase(port_);
    port_ = 0;
}

util::Result<NatPort> reserve_nat_port() {
    std::lock_guard lk(nat_mu);
    // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and the loop would
    // never end. The range holds 4536 ports.
    for (std::uint32_t p = first_nat_port; p <= 65535; ++p) {
        if (!nat_in_use.contains(std::uint16_t(p))) {
            nat_in_use.insert(std::uint16_t(p));
            return NatPort(std::uint16_t(p));
        }
    }
    return util::fail(Kind::other, "no free guest port");
}

void Forwards::stop() {
    if (nat_) {
        // A moved-from Forwards still has an engaged nat_, but its link is null, so only the
        // current owner withdraws the publication.
        if (nat_->link) (void)nat_->link->unpublish(nat_->id);
        // Frees the guest ports, hence after the withdrawal.
        nat_.reset();
    }
    stops_.clear();  // each listener sees its stop pipe close and ends
    // Joining before the pipes are closed would wait forever, as the TCP listener polls its pipe
    // without a timeout.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    published_.clear();
}

util::Result<Forwards> start(const std::shared_ptr<vmlink::VmLink>& link, std::string_view id_text,
                             const std::vector<Binding>& bindings, const Ip4& target) {
    std::string id(id_text);
    std::vector<Bound> tcp, udp;
    // Comes first, so a port conflict is reported before the guest is contacted or a thread
    // started.
    ZARV_TRY(bind_all(bindings, tcp, udp));

    // Owns whatever has been started; an early return below destroys it, which runs stop().
    Forwards f;
    if (target != Ip4{127, 0, 0, 1} && !tcp.empty() && link) {
        std::vector<NatPort> reserved;
        // Must precede launch, which copies each entry's nat into its thread. Failure is not
        // fatal: the listeners then run without a NAT address.
        auto r = publish_nat(*link, id, tcp, target, reserved);
        if (r) {
            // The guest ports stay reserved for as long as the publication lives.
            f.nat_ = NatPublication{id, link, std::move(reserved)};
        } else {
            diag::warn("NAT port forwarding unavailable; relaying over vsock",
                       {{"id", id.substr(0, 12)}, {"error", r.error().text()}});
        }
    }

    auto launch = [&](Bound& b, bool is_udp) -> util::Result<void> {
        int p[2];
        // Close-on-exec matters here: a child process that inherited the write end would keep the
        // pipe open, and the listener would miss the stop.
        if (::pipe2(p, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
        util::UniqueFd rd(p[0]), wr(p[1]);
        std::string name = fmt::format("{}{}", is_udp ? "zarv-udp-" : "zarv-port-", b.port);
        // UniqueFd is move-only; holding it through a shared_ptr keeps the lambda copyable. The
        // thread moves the descriptor out and becomes its owner.
        auto sock = std::make_shared<util::UniqueFd>(std::move(b.socket));
        auto stop = std::make_shared<util::UniqueFd>(std::move(rd));
        auto th = is_udp ? util::spawn(name, [sock, stop, link, target, cp = b.binding.container_port] {
            detail::udp_listener(std::move(*sock), std::move(*stop), link, target, cp);
        })
                         : util::spawn(name, [sock, stop, nat = b.nat, link, target, cp = b.binding.container_port] {
                               detail::tcp_listener(std::move(*sock), std::move(*stop), nat, link, target, cp);
                           });
        if (!th) return util::fail(std::move(th).error());
        f.stops_.push_back(std::move(wr));
        f.threads_.push_back(std::move(*th));
        f.published_.push_back(Listener{b.binding, b.address, b.port});
        return {};
    };
    for (auto& b : tcp)
        if (auto r = launch(b, false); !r) return util::fail(std::move(r).error());
    for (auto& b : udp)
        if (auto r = launch(b, true); !r) return util::fail(std::move(r).error());
    // The threads capture no reference to f, so it can be moved to the caller while they run.
    return f;
}

}  // namespace zarv::daemon::ports
