#include "runtime/net.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/dns.hpp"
#include "runtime/ids.hpp"
#include "runtime/procs.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/netlink.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace agent::runtime::net {

using util::Kind;

namespace {

std::string ns_name(const std::string& id) { return "zc-" + id.substr(0, 12); }
std::string ns_path(const std::string& id) { return "/run/netns/" + ns_name(id); }

std::string ip_text(const zarv_proto::Ip4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

// One `ip` for many commands: each launch costs a few milliseconds, the commands themselves far less.
util::Result<void> ip_batch(std::vector<std::string> args, const std::string& text) {
    if (text.empty()) return {};
    args.insert(args.begin(), "ip");
    args.insert(args.end(), {"-batch", "-"});
    ZARV_TRY(procs::run(args, text));
    return {};
}

bool exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// What `ip netns delete` does, without a process for it.
void remove_ns_name(const std::string& name) {
    std::string path = "/run/netns/" + name;
    if (!exists(path)) return;
    (void)::umount2(path.c_str(), MNT_DETACH);
    (void)::unlink(path.c_str());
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

// Makes the bridge when it is not there yet; another start may make it at the same moment.
util::Result<void> ensure_bridge(const std::string& bridge) {
    if (!ids::valid_ifname(bridge)) return util::fail(Kind::invalid_input, fmt::format("invalid bridge name \"{}\"", bridge));
    if (exists("/sys/class/net/" + bridge)) return {};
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
    auto r = util::netlink::request(msg);
    if (!r && r.error().code != EEXIST)
        return util::fail(util::with_context(r.error(), fmt::format("bridge {}", bridge)));
    return {};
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

// Runs the plan's three batches; the caller takes back what was made when it fails.
util::Result<void> run_plug(const std::string& bridge, const PlugBatches& b) {
    ZARV_TRY(ensure_bridge(bridge));
    ZARV_TRY(ip_batch({}, b.outside));
    ZARV_TRY(ip_batch({"-n", b.ns}, b.inside));
    // IPv6 is best effort: a guest kernel without it still runs the container on IPv4.
    (void)ip_batch({"-force", "-n", b.ns}, b.tolerated);
    return {};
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

util::Result<std::string> batch_text(const std::vector<std::vector<std::string>>& commands) {
    std::string out;
    for (const auto& words : commands) {
        if (words.empty()) continue;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const auto& w = words[i];
            // A word that could end its line, split into two, or be read as a quote, an escape or
            // a comment would let a value change the commands.
            bool ok = !w.empty();
            for (unsigned char c : w)
                if (c <= ' ' || c >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#') ok = false;
            if (!ok) return std::unexpected(bad_value("network setting", w));
            if (i) out += ' ';
            out += w;
        }
        out += '\n';
    }
    return out;
}

util::Result<PlugBatches> plug_batches(const Plug& p, const Attachment& a) {
    if (!ids::valid_ifname(a.bridge)) return std::unexpected(bad_value("bridge name", a.bridge));
    for (const auto* name : {&p.host_end, &p.ifname, &p.ns})
        if (!ids::valid_ifname(*name)) return std::unexpected(bad_value("interface name", *name));
    std::string mac = opt(a.opts, "mac"), ip6 = opt(a.opts, "ip6"), gw6 = opt(a.opts, "gw6");
    if (!mac.empty() && !valid_mac(mac)) return std::unexpected(bad_value("MAC address", mac));
    if (!ip6.empty() && !valid_ip6_prefix(ip6)) return std::unexpected(bad_value("IPv6 address", ip6));
    if (!gw6.empty() && !valid_ip6(gw6)) return std::unexpected(bad_value("IPv6 gateway", gw6));
    if (a.prefix > 32) return std::unexpected(bad_value("prefix length", std::to_string(a.prefix)));
    bool ipv4 = ipv4_used(a);
    // The hardware address follows from the IPv4 one: a container that takes over the address of
    // one just removed is reached at once by neighbours that still have the old one's cached.
    if (mac.empty() && ipv4) mac = fmt::format("02:42:{:02x}:{:02x}:{:02x}:{:02x}", a.ip[0], a.ip[1], a.ip[2], a.ip[3]);

    using Lines = std::vector<std::vector<std::string>>;
    Lines outside, inside, tolerated;
    // Already there after the first container: "replace" leaves it as it is.
    if (a.gateway != zarv_proto::Ip4{})
        outside.push_back({"addr", "replace", fmt::format("{}/{}", ip_text(a.gateway), a.prefix), "dev", a.bridge});
    outside.push_back({"link", "set", a.bridge, "up"});
    if (p.attach_pid > 0) outside.push_back({"netns", "attach", p.ns, std::to_string(p.attach_pid)});
    else outside.push_back({"netns", "add", p.ns});
    outside.push_back({"link", "add", p.host_end, "type", "veth", "peer", "name", p.ifname, "netns", p.ns});
    outside.push_back({"link", "set", p.host_end, "master", a.bridge, "up"});

    if (!mac.empty()) inside.push_back({"link", "set", p.ifname, "address", mac});
    if (ipv4) inside.push_back({"addr", "add", fmt::format("{}/{}", ip_text(a.ip), a.prefix), "dev", p.ifname});
    inside.push_back({"link", "set", p.ifname, "up"});
    if (p.attach_pid <= 0) {
        inside.push_back({"link", "set", "lo", "up"});
        if (ipv4 && opt(a.opts, "internal").empty() && a.gateway != zarv_proto::Ip4{})
            inside.push_back({"route", "add", "default", "via", ip_text(a.gateway)});
    }
    if (!ip6.empty()) tolerated.push_back({"addr", "add", ip6, "dev", p.ifname, "nodad"});
    if (p.attach_pid <= 0 && !gw6.empty()) tolerated.push_back({"route", "add", "default", "via", gw6});

    PlugBatches b;
    b.ns = p.ns;
    b.outside = ZARV_TRY(batch_text(outside));
    b.inside = ZARV_TRY(batch_text(inside));
    b.tolerated = ZARV_TRY(batch_text(tolerated));
    return b;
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
    auto plan = ZARV_TRY(plug_batches({.host_end = host_ifname(req.id, "eth0"), .ifname = "eth0", .ns = ns_name(req.id)}, a));
    teardown(req.id);
    // A restart comes soon after the exit: the last run's interface may still be on its way out.
    std::string host = host_ifname(req.id, "eth0");
    if (!vanishes(host, std::chrono::milliseconds(500))) (void)delete_link(host);
    if (auto r = run_plug(req.bridge, plan); !r) {
        teardown(req.id);
        return std::unexpected(r.error());
    }
    if (ipv4_used(a)) announce(ns_path(req.id), host, "eth0", req.ip);
    // Every bridge has its responder: on the default one it knows the host-file names only.
    dns::hosts(req.id, req.extra_hosts);
    dns::add(req.bridge, req.gateway, req.id, "eth0", req.dns_names, req.ip);
    return ns_path(req.id);
}

void teardown(const std::string& id) {
    if (!ids::valid_id(id)) return;
    dns::remove(id);
    // Once its name is gone and its processes have ended, the kernel takes the namespace away
    // with both ends of the veth, a few milliseconds later and without waiting for anyone.
    // Deleting the veth here instead waits for the kernel's grace periods: 80 ms and more.
    // A start that finds the interface still there waits for it (see setup).
    remove_ns_name(ns_name(id));
}

util::Result<void> attach(const std::string& id, int pid, const std::string& ifname, const Attachment& a) {
    if (!ids::valid_ifname(ifname)) return util::fail(Kind::invalid_input, fmt::format("invalid interface name \"{}\"", ifname));
    if (pid <= 0) return util::fail(Kind::invalid_input, fmt::format("invalid process id {}", pid));
    std::string host = host_ifname(id, ifname);
    // "ip -n" wants a name: give the container's namespace one for the time of the attach.
    std::string tmp = "za-" + id.substr(0, 12);
    auto plan = ZARV_TRY(plug_batches({.host_end = host, .ifname = ifname, .ns = tmp, .attach_pid = pid}, a));
    if (exists("/sys/class/net/" + host)) (void)delete_link(host);
    remove_ns_name(tmp);
    auto r = run_plug(a.bridge, plan);
    remove_ns_name(tmp);
    if (!r) {
        if (exists("/sys/class/net/" + host)) (void)delete_link(host);
        return r;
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
