#include "runtime/net.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <semaphore>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/random.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/dns.hpp"
#include "runtime/ids.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/netlink.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace agent::runtime::net {

using util::Kind;

namespace {

bool exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// A container's new namespace, held by a descriptor of the agent's from its making until the
// container's processes hold it. It has no name in a file system: no mount per start (and no
// unmount, which waits for a grace period, per exit), and the mount table that every start
// copies does not grow with the containers.
std::mutex held_mu;
std::map<std::string, util::UniqueFd> held;

void let_go(const std::string& id) {
    std::lock_guard lk(held_mu);
    held.erase(id);
}

// Deletes an interface (a veth takes its peer with it), waiting for the kernel as long as it takes.
util::Result<void> delete_link(const std::string& name) {
    if (!ids::valid_ifname(name)) return util::fail(Kind::invalid_input, fmt::format("invalid interface name \"{}\"", name));
    util::netlink::Message msg(RTM_DELLINK, 0);
    msg.fixed<ifinfomsg>().ifi_family = AF_UNSPEC;
    msg.attr(IFLA_IFNAME, name);
    if (auto r = util::netlink::request(msg); !r) return util::fail(util::with_context(r.error(), fmt::format("interface {}", name)));
    return {};
}

// Waits a little for an interface whose namespace is going to go with it.
bool vanishes(const std::string& name, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (exists("/sys/class/net/" + name)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        ::usleep(2000);
    }
    return true;
}

// The bridge's index, the bridge made when it is not there yet; another start may make it at the
// same moment. Asked of the kernel's list of interfaces, not of /sys: an interface being made
// shows there before it can be found by name, and the start that saw it would not find it.
util::Result<int> ensure_bridge(util::netlink::Socket& rt, const std::string& bridge) {
    if (!ids::valid_ifname(bridge)) return util::fail(Kind::invalid_input, fmt::format("invalid bridge name \"{}\"", bridge));
    if (auto found = rt.link_index(bridge)) return *found;
    util::netlink::Message msg(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    msg.fixed<ifinfomsg>();
    msg.attr(IFLA_IFNAME, bridge);
    // An address of its own: a bridge without one takes the lowest of its ports', so a container
    // joining could change the gateway's address under the neighbours that have it cached.
    unsigned char mac[6];
    if (::getrandom(mac, sizeof mac, 0) == sizeof mac) {
        mac[0] = static_cast<unsigned char>((mac[0] & 0xfe) | 0x02);  // unicast, locally administered
        msg.attr(IFLA_ADDRESS, mac, sizeof mac);
    }
    std::size_t info = msg.nest(IFLA_LINKINFO);
    msg.attr(IFLA_INFO_KIND, "bridge");
    msg.close(info);
    auto r = rt.request(msg);
    if (!r && r.error().code != EEXIST)
        return util::fail(util::with_context(r.error(), fmt::format("bridge {}", bridge)));
    return rt.link_index(bridge);
}

std::string opt(const std::vector<std::string>& opts, std::string_view key) {
    for (const auto& o : opts)
        if (o.size() > key.size() && o.starts_with(key) && o[key.size()] == '=') return o.substr(key.size() + 1);
    return {};
}

bool ipv4_used(const Attachment& a) { return opt(a.opts, "noipv4").empty() && a.ip != zarv_proto::Ip4{}; }

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

util::Error bad_value(std::string_view what, std::string_view value) {
    return util::Error{Kind::invalid_input, 0, fmt::format("invalid {} {}", what, util::debug_quote(value))};
}

util::Error in_context(util::Error e, std::string_view what, std::string_view name) {
    return util::with_context(std::move(e), fmt::format("{} {}", what, name));
}

// Brings interface `index` (or the one named `name`) up.
util::Result<void> link_up(util::netlink::Socket& rt, int index, std::string_view name = {}) {
    util::netlink::Message msg(RTM_NEWLINK, 0);
    auto& ifi = msg.fixed<ifinfomsg>();
    ifi.ifi_index = index;
    ifi.ifi_flags = ifi.ifi_change = IFF_UP;
    if (!name.empty()) msg.attr(IFLA_IFNAME, name);
    return rt.request(msg);
}

util::Result<void> add_address(util::netlink::Socket& rt, int family, int index, const std::uint8_t* addr,
                               std::uint8_t prefix, std::uint16_t flags, std::uint8_t ifa_flags = 0) {
    util::netlink::Message msg(RTM_NEWADDR, flags);
    auto& ifa = msg.fixed<ifaddrmsg>();
    ifa.ifa_family = std::uint8_t(family);
    ifa.ifa_prefixlen = prefix;
    ifa.ifa_flags = ifa_flags;
    ifa.ifa_index = std::uint32_t(index);
    std::size_t n = family == AF_INET ? 4 : 16;
    msg.attr(IFA_LOCAL, addr, n);
    msg.attr(IFA_ADDRESS, addr, n);
    return rt.request(msg);
}

util::Result<void> add_default_route(util::netlink::Socket& rt, int family, const std::uint8_t* via) {
    util::netlink::Message msg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    auto& rtm = msg.fixed<rtmsg>();
    rtm.rtm_family = std::uint8_t(family);
    rtm.rtm_table = RT_TABLE_MAIN;
    rtm.rtm_protocol = RTPROT_BOOT;
    rtm.rtm_scope = RT_SCOPE_UNIVERSE;
    rtm.rtm_type = RTN_UNICAST;
    msg.attr(RTA_GATEWAY, via, family == AF_INET ? 4 : 16);
    return rt.request(msg);
}

// The container's namespace, entered by the calling thread for the time of a plug: a descriptor
// of it to move an interface into, and a route netlink socket that acts in it.
struct Inside {
    util::UniqueFd ns;
    util::netlink::Socket rt;
};

util::Result<Inside> enter_here(const Plug& p) {
    util::UniqueFd ns;
    if (p.attach_pid > 0) {
        std::string path = fmt::format("/proc/{}/ns/net", p.attach_pid);
        ns = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns) return util::fail_errno(errno, path);
        if (::setns(ns.get(), CLONE_NEWNET) != 0) return util::fail_errno(errno, path);
    } else {
        if (::unshare(CLONE_NEWNET) != 0) return util::fail_errno(errno, "new network namespace");
        ns = util::UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!ns) return util::fail_errno(errno, "new network namespace");
    }
    auto rt = ZARV_TRY(util::netlink::Socket::open());
    return Inside{std::move(ns), std::move(rt)};
}

// An interface on a network without IPv6 has IPv6 off, as Docker's have: no link-local address,
// nothing learnt from router advertisements, and none of the kernel's address work at each start.
// Switched by the sysctl of the namespace the calling thread is in, before the interface is up.
void ipv6_off(const std::string& ifname) {
    util::UniqueFd f(::open(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", ifname).c_str(), O_WRONLY | O_CLOEXEC));
    if (f) (void)util::write_all(f.get(), "1");  // absent without IPv6 in the kernel: nothing to switch off
}

// Bridges found ready by this agent: their index and the gateway's address they were given.
// Every request to the kernel's routing tables waits on one lock that all starts share, so a
// bridge that is still as it was made is not asked again.
struct ReadyBridge {
    int index = 0;
    std::optional<zarv_proto::Ip4> address;
    std::uint8_t prefix = 0;
};
std::mutex ready_mu;
std::map<std::string, ReadyBridge> ready;

util::Result<int> bridge_ready(util::netlink::Socket& rt, const PlugPlan& plan) {
    int bridge = ZARV_TRY(ensure_bridge(rt, plan.bridge));
    {
        std::lock_guard lk(ready_mu);
        auto it = ready.find(plan.bridge);
        if (it != ready.end() && it->second.index == bridge && it->second.address == plan.bridge_address &&
            it->second.prefix == plan.prefix)
            return bridge;
    }
    // Already there after the first container: replaced, it stays as it is.
    if (plan.bridge_address)
        if (auto r = add_address(rt, AF_INET, bridge, plan.bridge_address->data(), plan.prefix, NLM_F_CREATE | NLM_F_REPLACE); !r)
            return util::fail(in_context(r.error(), "bridge", plan.bridge));
    if (auto r = link_up(rt, bridge); !r) return util::fail(in_context(r.error(), "bridge", plan.bridge));
    std::lock_guard lk(ready_mu);
    ready[plan.bridge] = ReadyBridge{bridge, plan.bridge_address, plan.prefix};
    return bridge;
}

void forget_bridge(const std::string& bridge) {
    std::lock_guard lk(ready_mu);
    ready.erase(bridge);
}

// Makes what the plan says, with the calling thread in the container's namespace from the start.
util::Result<util::UniqueFd> plug_inside(const PlugPlan& plan, util::netlink::Socket& rt, int bridge) {
    const Plug& p = plan.plug;
    Inside in = ZARV_TRY(enter_here(p));
    {
        // Both ends in one request: the guest's up on the bridge, the container's in its
        // namespace with its hardware address (brought up below: a veth end cannot come up
        // before its pair is joined, which is after its own part of the request).
        util::netlink::Message msg(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
        auto& host = msg.fixed<ifinfomsg>();
        host.ifi_flags = host.ifi_change = IFF_UP;
        msg.attr(IFLA_IFNAME, p.host_end);
        msg.attr_value(IFLA_MASTER, std::uint32_t(bridge));
        std::size_t info = msg.nest(IFLA_LINKINFO);
        msg.attr(IFLA_INFO_KIND, "veth");
        std::size_t data = msg.nest(IFLA_INFO_DATA);
        std::size_t peer = msg.nest(VETH_INFO_PEER);
        msg.fixed<ifinfomsg>();
        msg.attr(IFLA_IFNAME, p.ifname);
        if (plan.mac) msg.attr(IFLA_ADDRESS, plan.mac->data(), plan.mac->size());
        msg.attr_value(IFLA_NET_NS_FD, std::uint32_t(in.ns.get()));
        msg.close(peer);
        msg.close(data);
        msg.close(info);
        if (auto r = rt.request(msg); !r) return util::fail(in_context(r.error(), "interface", p.host_end));
    }

    auto inside = [&](util::Result<void> r) -> util::Result<void> {
        if (!r) return util::fail(in_context(r.error(), "interface", p.ifname));
        return {};
    };
    auto found = in.rt.link_index(p.ifname);
    if (!found) return util::fail(in_context(found.error(), "interface", p.ifname));
    int index = *found;
    if (!plan.ip6) ipv6_off(p.ifname);
    if (plan.ip) ZARV_TRY(inside(add_address(in.rt, AF_INET, index, plan.ip->data(), plan.prefix, NLM_F_CREATE | NLM_F_EXCL)));
    ZARV_TRY(inside(link_up(in.rt, index)));
    if (plan.loopback) ZARV_TRY(inside(link_up(in.rt, 0, "lo")));
    if (plan.route_via) ZARV_TRY(inside(add_default_route(in.rt, AF_INET, plan.route_via->data())));
    if (plan.ip6) (void)add_address(in.rt, AF_INET6, index, plan.ip6->data(), plan.ip6_prefix, NLM_F_CREATE | NLM_F_EXCL, IFA_F_NODAD);
    if (plan.route6_via) (void)add_default_route(in.rt, AF_INET6, plan.route6_via->data());
    return std::move(in.ns);
}

// Plugs take turns, two at a time: nearly every step of one waits for the kernel's one routing
// lock, and sixteen queued on it at once made every start slower than taking turns (16 starts at
// once: 5.7 ms a container against 5.0, and runs of 10 to 40 ms gone).
std::counting_semaphore<2> plugging(2);

// Makes what the plan says and gives the namespace plugged into; the caller takes back what was
// made when it fails. The namespace is entered by a thread of its own, which ends with the plug:
// the calling thread, and the processes it starts afterwards, stay in the guest's.
util::Result<util::UniqueFd> run_plug(const PlugPlan& plan) {
    plugging.acquire();
    struct Turn {
        ~Turn() { plugging.release(); }
    } turn;
    auto rt = ZARV_TRY(util::netlink::Socket::open());
    int bridge = ZARV_TRY(bridge_ready(rt, plan));
    util::Result<util::UniqueFd> out = util::fail(Kind::other, "network namespace not entered");
    auto t = util::spawn("zarv-netns", [&] { out = plug_inside(plan, rt, bridge); });
    if (!t) return std::unexpected(t.error());
    t->join();
    return out;
}

// Whether the guest end of an interface forwards yet: frames sent before it does are lost.
bool forwarding(const std::string& host_end) {
    auto state = util::read_file("/sys/class/net/" + host_end + "/brport/state", 16);
    return state && util::trim(*state) == "3";
}

// Tells the network which hardware address the interface `ifname` of the namespace `netns` has
// for `ip`: one gratuitous ARP request, which makes neighbours that have the address cached with
// another hardware address take this one. It is sent once the bridge forwards the port (frames
// before that are lost), by a thread of its own, so that the start does not wait for the bridge.
void announce(const std::string& netns, const std::string& host_end, const std::string& ifname,
              const zarv_proto::Ip4& ip) {
    if (ifname.size() >= IFNAMSIZ) return;
    auto ns = std::make_shared<util::UniqueFd>(::open(netns.c_str(), O_RDONLY | O_CLOEXEC));
    if (!*ns) return;
    // A namespace is entered by one thread: one of its own, for as long as the sending takes.
    (void)util::spawn_detached("zarv-announce", [ns, host_end, ifname, ip] {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (!forwarding(host_end) && std::chrono::steady_clock::now() < until) ::usleep(1000);
        if (::setns(ns->get(), CLONE_NEWNET) != 0) return;
        // Protocol 0: a socket that receives nothing is never hooked into the stack, so closing it
        // does not wait for an RCU grace period.
        util::UniqueFd s(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s) return;
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
        if (::ioctl(s.get(), SIOCGIFHWADDR, &ifr) != 0) return;
        unsigned char mac[6];
        std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        if (::ioctl(s.get(), SIOCGIFINDEX, &ifr) != 0) return;
        unsigned char arp[28] = {0, 1, 8, 0, 6, 4, 0, ARPOP_REQUEST};  // Ethernet, IPv4, request
        std::memcpy(arp + 8, mac, 6);
        std::memcpy(arp + 14, ip.data(), 4);
        std::memcpy(arp + 24, ip.data(), 4);  // asking for its own address: an announcement
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETHERTYPE_ARP);
        to.sll_ifindex = ifr.ifr_ifindex;
        to.sll_halen = 6;
        std::memset(to.sll_addr, 0xff, 6);
        (void)::sendto(s.get(), arp, sizeof arp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    });
}

}  // namespace

bool valid_mac(std::string_view mac) {
    if (mac.size() != 17) return false;
    for (std::size_t i = 0; i < mac.size(); ++i)
        if (i % 3 == 2 ? mac[i] != ':' : !hex(mac[i])) return false;
    return true;
}

bool valid_ip6(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    in6_addr a{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

bool valid_ip6_prefix(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos || !valid_ip6(text.substr(0, slash))) return false;
    auto len = text.substr(slash + 1);
    if (len.empty() || len.size() > 3) return false;
    for (char c : len)
        if (c < '0' || c > '9') return false;
    return std::stoi(std::string(len)) <= 128;
}

util::Result<PlugPlan> plug_plan(const Plug& p, const Attachment& a) {
    if (!ids::valid_ifname(a.bridge)) return std::unexpected(bad_value("bridge name", a.bridge));
    for (const auto* name : {&p.host_end, &p.ifname})
        if (!ids::valid_ifname(*name)) return std::unexpected(bad_value("interface name", *name));
    std::string mac = opt(a.opts, "mac"), ip6 = opt(a.opts, "ip6"), gw6 = opt(a.opts, "gw6");
    if (!mac.empty() && !valid_mac(mac)) return std::unexpected(bad_value("MAC address", mac));
    if (!ip6.empty() && !valid_ip6_prefix(ip6)) return std::unexpected(bad_value("IPv6 address", ip6));
    if (!gw6.empty() && !valid_ip6(gw6)) return std::unexpected(bad_value("IPv6 gateway", gw6));
    if (a.prefix > 32) return std::unexpected(bad_value("prefix length", std::to_string(a.prefix)));
    bool ipv4 = ipv4_used(a);
    PlugPlan plan;
    plan.plug = p;
    plan.bridge = a.bridge;
    plan.prefix = a.prefix;
    if (a.gateway != zarv_proto::Ip4{}) plan.bridge_address = a.gateway;
    if (!mac.empty()) {
        std::array<std::uint8_t, 6> m{};
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::uint8_t(std::stoi(mac.substr(i * 3, 2), nullptr, 16));
        plan.mac = m;
    } else if (ipv4) {
        // The hardware address follows from the IPv4 one: a container that takes over the address
        // of one just removed is reached at once by neighbours that still have the old one's cached.
        plan.mac = std::array<std::uint8_t, 6>{0x02, 0x42, a.ip[0], a.ip[1], a.ip[2], a.ip[3]};
    }
    if (ipv4) plan.ip = a.ip;
    if (p.attach_pid <= 0) {
        plan.loopback = true;
        if (ipv4 && opt(a.opts, "internal").empty() && a.gateway != zarv_proto::Ip4{}) plan.route_via = a.gateway;
    }
    auto ip6_bytes = [](std::string_view text) {
        Ip6 out{};
        (void)::inet_pton(AF_INET6, std::string(text).c_str(), out.data());
        return out;
    };
    if (!ip6.empty()) {
        auto slash = ip6.find('/');
        plan.ip6 = ip6_bytes(std::string_view(ip6).substr(0, slash));
        plan.ip6_prefix = std::uint8_t(std::stoi(ip6.substr(slash + 1)));
    }
    if (p.attach_pid <= 0 && !gw6.empty()) plan.route6_via = ip6_bytes(gw6);
    return plan;
}

std::string host_ifname(const std::string& id, const std::string& ifname) {
    if (ifname == "eth0") return "zv" + id.substr(0, 12);
    std::string num = ifname.starts_with("eth") ? ifname.substr(3) : ifname;
    return fmt::format("zv{}x{}", id.substr(0, 9), num.substr(0, 3));
}

util::Result<std::string> setup(const containers::RunRequest& req) {
    std::string join = opt(req.net_opts, "netns");
    if (!join.empty()) {
        ZARV_TRY(ids::check_id(join));
        auto pid = containers::pid_of(join);
        if (!pid) return util::fail(Kind::not_found, fmt::format("container {} is not running", join));
        return fmt::format("/proc/{}/ns/net", *pid);
    }
    if (req.bridge.empty()) return std::string();
    ZARV_TRY(ids::check_id(req.id));
    Attachment a{req.bridge, req.ip, req.gateway, req.prefix, req.net_opts};
    auto plan = ZARV_TRY(plug_plan({.host_end = host_ifname(req.id, "eth0"), .ifname = "eth0"}, a));
    teardown(req.id);
    // A restart comes soon after the exit: the last run's interface may still be on its way out.
    std::string host = host_ifname(req.id, "eth0");
    if (!vanishes(host, std::chrono::milliseconds(500))) (void)delete_link(host);
    auto ns = run_plug(plan);
    if (!ns) {
        teardown(req.id);
        return std::unexpected(ns.error());
    }
    // Opened by crun, a child of this process, by way of this process's descriptor.
    std::string path = fmt::format("/proc/{}/fd/{}", ::getpid(), ns->get());
    {
        std::lock_guard lk(held_mu);
        held[req.id] = std::move(*ns);
    }
    if (ipv4_used(a)) announce(path, host, "eth0", req.ip);
    // Every bridge has its responder: on the default one it knows the host-file names only.
    dns::hosts(req.id, req.extra_hosts);
    dns::add(req.bridge, req.gateway, req.id, "eth0", req.dns_names, req.ip);
    return path;
}

void started(const std::string& id) { let_go(id); }

void teardown(const std::string& id) {
    if (!ids::valid_id(id)) return;
    dns::remove(id);
    // Once it is not held and its processes have ended, the kernel takes the namespace away with
    // both ends of the veth, a few milliseconds later and without waiting for anyone. Deleting
    // the veth here instead waits for the kernel's grace periods: 80 ms and more. A start that
    // finds the interface still there waits for it (see setup).
    let_go(id);
}

util::Result<void> attach(const std::string& id, int pid, const std::string& ifname, const Attachment& a) {
    if (!ids::valid_ifname(ifname)) return util::fail(Kind::invalid_input, fmt::format("invalid interface name \"{}\"", ifname));
    if (pid <= 0) return util::fail(Kind::invalid_input, fmt::format("invalid process id {}", pid));
    std::string host = host_ifname(id, ifname);
    auto plan = ZARV_TRY(plug_plan({.host_end = host, .ifname = ifname, .attach_pid = pid}, a));
    if (exists("/sys/class/net/" + host)) (void)delete_link(host);
    auto r = run_plug(plan);
    if (!r) {
        if (exists("/sys/class/net/" + host)) (void)delete_link(host);
        return std::unexpected(r.error());
    }
    if (ipv4_used(a)) announce(fmt::format("/proc/{}/ns/net", pid), host, ifname, a.ip);
    dns::add(a.bridge, a.gateway, id, ifname, a.dns_names, a.ip);
    return {};
}

util::Result<void> detach(const std::string& id, const std::string& ifname) {
    if (!ids::valid_ifname(ifname)) return util::fail(Kind::invalid_input, fmt::format("invalid interface name \"{}\"", ifname));
    dns::remove(id, ifname);
    std::string host = host_ifname(id, ifname);
    if (exists("/sys/class/net/" + host)) ZARV_TRY(delete_link(host));
    return {};
}

void remove_bridge(const std::string& bridge) {
    if (!ids::valid_ifname(bridge)) return;
    forget_bridge(bridge);
    dns::remove_bridge(bridge);
    if (!exists("/sys/class/net/" + bridge)) return;
    // The interfaces of containers that have just ended go with their namespaces in a moment:
    // the bridge goes once they have, so that nothing of the network is left when this is done.
    std::string ports = "/sys/class/net/" + bridge + "/brif";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        std::error_code ec;
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(ports, ec)) left.push_back(e.path().filename().string());
        if (left.empty()) break;
        if (std::chrono::steady_clock::now() >= until) {
            for (const auto& l : left)
                if (l.starts_with("zv")) (void)delete_link(l);
            break;
        }
        ::usleep(2000);
    }
    (void)delete_link(bridge);
}

}  // namespace agent::runtime::net
