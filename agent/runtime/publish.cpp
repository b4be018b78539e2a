/*
 * Runs one listener thread for each forwarded TCP port, finds the default route's address and
 * gateway, and changes routes through `ip`. `add` binds and listens, starts a thread in
 * `listen_loop` and files its Forward under the publish id; each accepted connection is dialled
 * and relayed in a pooled task. `remove` takes the id's Forwards out of the map under `mu` and
 * destroys them after unlocking, which wakes and joins their threads.
 */
#include "runtime/publish.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "runtime/procs.hpp"
#include "runtime/relay.hpp"
#include "util/socket.hpp"
#include "util/thread.hpp"

namespace agent::runtime::publish {

using util::Kind;
using util::UniqueFd;

namespace {

struct Forward {
    UniqueFd stop;  // closing it ends the listener thread
    std::thread thread;
    // The close must come before the join: the listener polls without a timeout, and only the
    // hang-up on its pipe makes it return.
    ~Forward() {
        stop.reset();
        if (thread.joinable()) thread.join();
    }
};

std::mutex mu;
// One id may hold several forwards, hence a multimap; `std::less<>` lets `remove` look up a
// string_view without building a string.
std::multimap<std::string, std::unique_ptr<Forward>, std::less<>> forwards;

std::string ip_text(const zarv_proto::Ip4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

sockaddr_in address(const zarv_proto::Ip4& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, ip.data(), 4);
    return a;
}

void listen_loop(UniqueFd listener, UniqueFd stop, sockaddr_in to) {
    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Closing the pipe's write end raises POLLHUP, which poll reports unasked, so any event
        // here means stop.
        if (fds[1].revents != 0) return;
        auto conn = util::socket::accept(listener.get());
        if (!conn) continue;  // none waiting, or a pause after running out of descriptors
        auto c = std::make_shared<UniqueFd>(std::move(*conn));
        (void)util::run_pooled("zarv-nat-conn", [c, to] {
            // The relay needs blocking reads and writes, so O_NONBLOCK is cleared whatever mode
            // the accept left.
            int flags = ::fcntl(c->get(), F_GETFL);
            (void)::fcntl(c->get(), F_SETFL, flags & ~O_NONBLOCK);
            UniqueFd up = relay::connect_to(to, SOCK_STREAM);
            if (up) relay::both_ways(std::move(*c), std::move(up), false);
        });
    }
}

}  // namespace

util::Result<zarv_proto::Uplink> uplink() {
    std::ifstream in("/proc/net/route");
    std::string line, iface;
    std::uint32_t gw = 0;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, dest, gate;
        f >> name >> dest >> gate;
        if (dest == "00000000") {
            iface = name;
            gw = std::uint32_t(std::stoul(gate, nullptr, 16));
            break;
        }
    }
    if (iface.empty()) return util::fail(Kind::not_found, "the VM has no NAT network");
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, iface.c_str(), IFNAMSIZ - 1);
    if (!s || ::ioctl(s.get(), SIOCGIFADDR, &ifr) != 0) return util::fail_errno(errno, iface);
    zarv_proto::Uplink u;
    std::memcpy(u.ip.data(), &reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr, 4);
    std::memcpy(u.gateway.data(), &gw, 4);  // /proc/net/route shows it in network order
    return u;
}

util::Result<void> add(const zarv_proto::Publish& p) {
    if (p.udp) return util::fail(Kind::unsupported, "UDP is relayed by the host");
    // Non-blocking, because a connection that poll announced may be gone by the accept, and a
    // blocked accept would not notice the stop pipe.
    UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!l) return util::fail_errno(errno, "socket");
    int one = 1;
    (void)::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at = address(p.host_ip, p.host_port);
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l.get(), 1024) != 0)
        return util::fail_errno(errno, fmt::format("{}:{}", ip_text(p.host_ip), p.host_port));
    // Nothing is ever written to this pipe; the thread holds the read end and the Forward the
    // write end, whose closing is the signal.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    auto f = std::make_unique<Forward>();
    f->stop = UniqueFd(pipe[1]);
    auto lp = std::make_shared<UniqueFd>(std::move(l));
    auto rd = std::make_shared<UniqueFd>(pipe[0]);
    sockaddr_in to = address(p.to_ip, p.to_port);
    f->thread = ZARV_TRY(util::spawn("zarv-nat", [lp, rd, to] { listen_loop(std::move(*lp), std::move(*rd), to); }));
    std::lock_guard lk(mu);
    forwards.emplace(std::string(p.id), std::move(f));
    return {};
}

// An unknown id does nothing. On return the listener threads have ended and closed their sockets,
// so the ports can be bound again.
void remove(std::string_view id) {
    std::vector<std::unique_ptr<Forward>> gone;
    {
        std::lock_guard lk(mu);
        auto [a, b] = forwards.equal_range(id);
        for (auto i = a; i != b; ++i) gone.push_back(std::move(i->second));
        forwards.erase(a, b);
    }
    gone.clear();  // joined outside the lock
}

util::Result<void> route(const zarv_proto::Route& r) {
    std::string dst = fmt::format("{}/{}", ip_text(r.dst), r.prefix);
    if (r.add) {
        // `replace` also succeeds when the route exists, so a repeated add is harmless; a failed
        // delete is ignored.
        ZARV_TRY(procs::run({"ip", "route", "replace", dst, "via", ip_text(r.via)}));
    } else {
        (void)procs::run({"ip", "route", "del", dst});
    }
    return {};
}

}  // namespace agent::runtime::publish
