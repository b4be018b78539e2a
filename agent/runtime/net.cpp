#include "runtime/net.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "runtime/dns.hpp"
#include "runtime/ids.hpp"
#include "runtime/procs.hpp"

namespace agent::runtime::net {

using util::Kind;

namespace {

std::string ns_name(const std::string& id) { return "zc-" + id.substr(0, 12); }
std::string ns_path(const std::string& id) { return "/run/netns/" + ns_name(id); }

std::string ip_text(const zarv_proto::Ip4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

util::Result<void> ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    ZARV_TRY(procs::run(args));
    return {};
}

bool exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

util::Result<void> ensure_bridge(const std::string& bridge, const zarv_proto::Ip4& gateway, std::uint8_t prefix) {
    if (!ids::valid_ifname(bridge)) return util::fail(Kind::invalid_input, fmt::format("invalid bridge name \"{}\"", bridge));
    if (!exists("/sys/class/net/" + bridge)) {
        auto r = ip({"link", "add", bridge, "type", "bridge"});
        if (!r && !exists("/sys/class/net/" + bridge)) return r;
    }
    if (gateway != zarv_proto::Ip4{}) {
        // Already there after the first container: that is fine.
        (void)ip({"addr", "replace", fmt::format("{}/{}", ip_text(gateway), prefix), "dev", bridge});
    }
    return ip({"link", "set", bridge, "up"});
}

std::string opt(const std::vector<std::string>& opts, std::string_view key) {
    for (const auto& o : opts)
        if (o.size() > key.size() && o.starts_with(key) && o[key.size()] == '=') return o.substr(key.size() + 1);
    return {};
}

// Moves one end of a new veth pair into the namespace `where` ("netns NAME" or a pid) and
// configures it there.
util::Result<void> plug(const std::string& host_end, const std::string& ifname, const std::string& where_kind,
                        const std::string& where, const std::string& nsarg, const Attachment& a) {
    ZARV_TRY(ensure_bridge(a.bridge, a.gateway, a.prefix));
    ZARV_TRY(ip({"link", "add", host_end, "type", "veth", "peer", "name", ifname, where_kind, where}));
    ZARV_TRY(ip({"link", "set", host_end, "master", a.bridge, "up"}));
    std::string mac = opt(a.opts, "mac");
    std::vector<std::string> in = {"-n", nsarg};
    auto inside = [&](std::vector<std::string> args) {
        args.insert(args.begin(), in.begin(), in.end());
        return ip(args);
    };
    if (!mac.empty()) ZARV_TRY(inside({"link", "set", ifname, "address", mac}));
    if (opt(a.opts, "noipv4").empty() && a.ip != zarv_proto::Ip4{})
        ZARV_TRY(inside({"addr", "add", fmt::format("{}/{}", ip_text(a.ip), a.prefix), "dev", ifname}));
    std::string ip6 = opt(a.opts, "ip6");
    if (!ip6.empty()) (void)inside({"-6", "addr", "add", ip6, "dev", ifname, "nodad"});
    ZARV_TRY(inside({"link", "set", ifname, "up"}));
    return {};
}

}  // namespace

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
    teardown(req.id);
    std::string name = ns_name(req.id);
    ZARV_TRY(ip({"netns", "add", name}));
    Attachment a{req.bridge, req.ip, req.gateway, req.prefix, req.net_opts};
    auto r = plug(host_ifname(req.id, "eth0"), "eth0", "netns", name, name, a);
    if (r) r = ip({"-n", name, "link", "set", "lo", "up"});
    if (r && opt(req.net_opts, "internal").empty() && opt(req.net_opts, "noipv4").empty() && req.gateway != zarv_proto::Ip4{})
        r = ip({"-n", name, "route", "add", "default", "via", ip_text(req.gateway)});
    std::string gw6 = opt(req.net_opts, "gw6");
    if (r && !gw6.empty()) (void)ip({"-n", name, "-6", "route", "add", "default", "via", gw6});
    if (!r) {
        teardown(req.id);
        return std::unexpected(r.error());
    }
    if (req.flags & zarv_proto::run_flag::user_bridge) dns::add(req.bridge, req.gateway, req.id, "eth0", req.dns_names, req.ip);
    return ns_path(req.id);
}

void teardown(const std::string& id) {
    if (!ids::valid_id(id)) return;
    dns::remove(id);
    if (exists(ns_path(id))) (void)ip({"netns", "delete", ns_name(id)});
    std::string host = host_ifname(id, "eth0");
    if (exists("/sys/class/net/" + host)) (void)ip({"link", "delete", host});
}

util::Result<void> attach(const std::string& id, int pid, const std::string& ifname, const Attachment& a) {
    if (!ids::valid_ifname(ifname)) return util::fail(Kind::invalid_input, fmt::format("invalid interface name \"{}\"", ifname));
    std::string host = host_ifname(id, ifname);
    if (exists("/sys/class/net/" + host)) (void)ip({"link", "delete", host});
    // "ip -n" wants a name: give the container's namespace one for the time of the attach.
    std::string tmp = "za-" + id.substr(0, 12);
    (void)ip({"netns", "delete", tmp});
    ZARV_TRY(ip({"netns", "attach", tmp, std::to_string(pid)}));
    auto r = plug(host, ifname, "netns", tmp, tmp, a);
    (void)ip({"netns", "delete", tmp});
    if (!r) {
        if (exists("/sys/class/net/" + host)) (void)ip({"link", "delete", host});
        return r;
    }
    dns::add(a.bridge, a.gateway, id, ifname, a.dns_names, a.ip);
    return {};
}

util::Result<void> detach(const std::string& id, const std::string& ifname) {
    if (!ids::valid_ifname(ifname)) return util::fail(Kind::invalid_input, fmt::format("invalid interface name \"{}\"", ifname));
    dns::remove(id, ifname);
    std::string host = host_ifname(id, ifname);
    if (exists("/sys/class/net/" + host)) ZARV_TRY(ip({"link", "delete", host}));
    return {};
}

void remove_bridge(const std::string& bridge) {
    if (!ids::valid_ifname(bridge)) return;
    dns::remove_bridge(bridge);
    if (!exists("/sys/class/net/" + bridge)) return;
    (void)ip({"link", "delete", bridge});
}

}  // namespace agent::runtime::net
