// The engine's side of networks: addresses of containers on their networks, attaching a running
// container to a further network, members and removal of networks.
#include <array>

#include "daemon/engine/engine.hpp"
#include "util/text.hpp"

namespace zarv::daemon::engine {

namespace net = network;

namespace {

std::optional<net::Ip4> static4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    return net::parse_ip4(text);
}


}  // namespace

// True if a sysctl sets disable_ipv6 to 1 for all interfaces, for the default or for this one. A
// single match is enough; a 0 under another key doesn't cancel it. For example,
// net/ipv6/conf/eth1/disable_ipv6 set to "1" affects eth1 but not eth0.
bool Spec::ipv6_disabled(std::string_view ifname) const {
    if (!host_opts.is_object()) return false;
    auto it = host_opts.find("Sysctls");
    if (it == host_opts.end() || !it->is_object()) return false;
    for (const auto& [key, value] : it->items()) {
        std::string k = key;
        // Keys may be written with slashes or dots, so both are brought to dots before comparing.
        std::replace(k.begin(), k.end(), '/', '.');
        bool names = k == "net.ipv6.conf.all.disable_ipv6" || k == "net.ipv6.conf.default.disable_ipv6" ||
                     k == fmt::format("net.ipv6.conf.{}.disable_ipv6", ifname);
        if (!names) continue;
        if (value.is_number_integer() && value.get<std::int64_t>() == 1) return true;
        if (value.is_string() && util::trim(value.get<std::string>()) == "1") return true;
    }
    return false;
}

void Engine::release_ip(std::string_view network, const net::Ip4& ip) {
    auto nets = lock_networks();
    if (const auto* n = nets->find(network)) {
        // Copied because n points into the table that the release is about to change.
        std::string name = n->name;
        nets->release(name, ip);
    }
}

// The addresses are moved out of the container first, so a second call finds nothing and can't
// free an address that someone else has been given since.
void Engine::release_ip6s(Container& c) {
    auto nets = lock_networks();
    if (auto ip6 = std::exchange(c.ip6, std::nullopt)) {
        if (const auto* n = nets->find(c.spec->network_mode)) {
            std::string name = n->name;
            nets->release6(name, *ip6);
        }
    }
    for (const auto& [name, ip] : std::exchange(c.extra_ip6s, {})) nets->release6(name, ip);
}

// Collects the fixed addresses of containers that aren't running, so that automatic allocation
// leaves them free for their next start. It takes the state lock, so call it before taking the
// network lock: elsewhere in this code the state lock comes first when both are held, and the
// reverse could deadlock.
std::vector<net::Ip4> Engine::wanted_addresses(std::string_view network) {
    std::vector<net::Ip4> out;
    auto st = lock();
    for (const auto& [id, c] : st->containers) {
        if (c.status == Status::Running) continue;
        if (c.spec->network_mode == network)
            if (auto ip = static4(c.spec->ipv4_address)) out.push_back(*ip);
        for (const auto& e : c.spec->extra_networks)
            if (e.name == network)
                if (auto ip = static4(e.ipv4_address)) out.push_back(*ip);
    }
    return out;
}

// Gives the requested address, or the lowest free one if none was asked for, and marks it used
// under the same lock, so two callers can't get the same. A network without IPv6 gives an empty
// optional, which is not an error.
Result<std::optional<net::Ip6>> Engine::allocate_ip6(const net::Network& r, std::string_view requested) {
    if (requested.empty() && !r.v6) return std::optional<net::Ip6>();
    std::vector<net::Ip6> wanted;
    {
        // The same collection as wanted_addresses, for IPv6. The block ends the state lock before
        // the network lock is taken.
        auto st = lock();
        for (const auto& [id, c] : st->containers) {
            if (c.status == Status::Running) continue;
            if (c.spec->network_mode == r.name)
                if (auto ip = net::parse_ip6(c.spec->ipv6_address)) wanted.push_back(*ip);
            for (const auto& e : c.spec->extra_networks)
                if (e.name == r.name)
                    if (auto ip = net::parse_ip6(e.ipv6_address)) wanted.push_back(*ip);
        }
    }
    auto nets = lock_networks();
    auto asked = net::parse_ip6(requested);
    // The argument may be a copy, so the live entry is looked up again; a mark set on the copy
    // would be lost.
    net::Network* n = nets->by_name(r.name);
    if (!n) return fail(Error::conflict(fmt::format("network {} not found", r.name)));
    if (!n->v6) {
        if (asked)
            if (auto why = n->check_static6(*asked)) return fail(Error::conflict(*why));
        return std::optional<net::Ip6>();
    }
    net::V6& v = *n->v6;
    auto is_aux = [&](const net::Ip6& a) {
        for (const auto& [k, x] : v.aux)
            if (x == a) return true;
        return false;
    };
    // The used set holds offsets from the subnet's base and not whole addresses: in fd00::/64,
    // fd00::5 is stored as 5.
    const net::u128 base = net::ip6_u128(v.subnet);
    if (asked) {
        if (auto why = n->check_static6(*asked)) return fail(Error::conflict(*why));
        net::u128 off = net::ip6_u128(*asked) - base;
        // An explicit request isn't checked against the addresses wanted by stopped containers, as
        // it may come from the very container that reserved it.
        if (*asked == v.gateway || is_aux(*asked) || v.used.contains(off))
            return fail(Error::conflict(fmt::format("Address already in use: {}", net::ip6_str(*asked))));
        v.used.insert(off);
        return std::optional<net::Ip6>(*asked);
    }
    // Gives the highest host offset for a prefix: 255 for /120 and 0 for /128. Prefix 0 is handled
    // apart because shifting a 128-bit value by 128 is undefined.
    auto host_mask = [](std::uint8_t p) -> net::u128 { return p == 0 ? ~net::u128{0} : p >= 128 ? 0 : (net::u128{1} << (128 - p)) - 1; };
    // Starts at 1, so the subnet's own base address is not handed out. A /128 ends with last at 0,
    // below first, and is reported as full.
    net::u128 first = 1, last = host_mask(v.prefix);
    if (v.ip_range) {
        net::u128 f = net::ip6_u128(v.ip_range->first);
        // A range below the subnet gives no candidates rather than a wrapped offset.
        if (f < base) return fail(Error::conflict(fmt::format("no free IPv6 address left on network {}", n->name)));
        net::u128 rel = f - base;
        // For subnet fd00::/64 with range fd00::100/120, rel is 256 and span 255, so offsets 256
        // to 511 are tried, which is fd00::100 to fd00::1ff.
        first = std::max<net::u128>(rel, 1);
        net::u128 span = host_mask(v.ip_range->second);
        // The sum sticks at the maximum instead of wrapping, and the next step cuts it to the end
        // of the subnet.
        net::u128 end = rel > ~net::u128{0} - span ? ~net::u128{0} : rel + span;
        last = std::min(end, last);
    }
    if (last < first) return fail(Error::conflict(fmt::format("no free IPv6 address left on network {}", n->name)));
    // The end is tested in the body, before the increment: last can be the largest 128-bit value,
    // and a condition of off <= last would then never fail.
    for (net::u128 off = first;; ++off) {
        net::Ip6 cand = net::u128_ip6(base + off);
        bool skip = v.used.contains(off) || cand == v.gateway || is_aux(cand) ||
                    std::find(wanted.begin(), wanted.end(), cand) != wanted.end();
        if (!skip) {
            v.used.insert(off);
            return std::optional<net::Ip6>(cand);
        }
        if (off == last) break;
    }
    return fail(Error::conflict(fmt::format("no free IPv6 address left on network {}", n->name)));
}

// Reserves an IPv4 and, if enabled, an IPv6 address, asks the guest to add the interface, and
// records the result in the container. No engine lock is held during the request. A refusal at
// either later step gives back what was reserved before it.
Result<void> Engine::attach_extra(const std::shared_ptr<vmlink::VmLink>& link, std::string_view container_id, std::size_t n,
                                  const ExtraNetwork& entry) {
    net::Network copy;
    {
        auto nets = lock_networks();
        const auto* found = nets->find(entry.name);
        if (!found) return fail(Error::not_found(fmt::format("network {} not found", entry.name)));
        // Works on a copy, so the network lock needn't be held through the slow steps below.
        copy = found->clone();
    }
    if (copy.driver != "bridge") return fail(Error::bad_request(fmt::format("only bridge networks can be connected, not {}", copy.driver)));
    net::Ip4 ip{};
    if (auto want = static4(entry.ipv4_address)) {
        auto nets = lock_networks();
        if (auto r = nets->reserve(copy.name, *want); !r) return fail(Error::conflict(r.error().text()));
        ip = *want;
    } else {
        // Has to come before the network lock, because it takes the state lock.
        auto avoid = wanted_addresses(copy.name);
        auto nets = lock_networks();
        auto got = nets->allocate_avoiding(copy.name, avoid);
        if (!got) return fail(Error::conflict(fmt::format("no free address left on network {}", copy.name)));
        ip = *got;
    }
    // The caller's index names the interface, so n of 1 gives eth1, and the IPv6 sysctls are
    // looked up under that name.
    std::string ifname = fmt::format("eth{}", n);
    bool no_v6 = false;
    std::vector<std::string> names;
    {
        auto st = lock();
        if (auto it = st->containers.find(std::string(container_id)); it != st->containers.end()) {
            no_v6 = it->second.spec->ipv6_disabled(ifname);
        }
    }
    std::optional<net::Ip6> ip6;
    if (!no_v6) {
        auto a = allocate_ip6(copy, entry.ipv6_address);
        if (!a) {
            // An address left marked as used would make network_remove refuse the network as still
            // having endpoints.
            lock_networks()->release(copy.name, ip);
            return fail(a.error());
        }
        ip6 = *a;
    }
    {
        auto st = lock();
        if (auto it = st->containers.find(std::string(container_id)); it != st->containers.end()) names.push_back(it->second.name);
    }
    // Besides its name, the container can be reached by the first 12 characters of its id and by
    // its aliases.
    names.push_back(std::string(container_id.substr(0, 12)));
    names.insert(names.end(), entry.aliases.begin(), entry.aliases.end());
    std::vector<std::string> opts;
    if (!entry.mac_address.empty()) opts.push_back(fmt::format("{}={}", "mac", entry.mac_address));
    if (ip6 && copy.v6) {
        opts.push_back(fmt::format("{}={}/{}", "ip6", net::ip6_str(*ip6), copy.v6->prefix));
        opts.push_back(fmt::format("{}={}", "gw6", net::ip6_str(copy.v6->gateway)));
    }
    if (copy.internal) opts.push_back("internal=1");
    if (copy.no_ipv4) opts.push_back("noipv4=1");

    std::string names_buf, opts_buf, hosts_buf;
    zarv_proto::NetAttach m;
    m.id = container_id;
    m.ifname = ifname;
    m.net.bridge = copy.bridge;
    m.net.ip = ip;
    m.net.prefix = copy.prefix;
    m.net.gateway = copy.gateway;
    m.net.extra_hosts = zarv_proto::StrList::of(hosts_buf, std::vector<std::string>{});
    m.net.dns_names = zarv_proto::StrList::of(names_buf, names);
    m.net.opts = zarv_proto::StrList::of(opts_buf, opts);
    auto reply = vmlink::expect<vmlink::Reply::Ack>(link->request(zarv_proto::Msg{m}));
    if (!reply) {
        auto nets = lock_networks();
        nets->release(copy.name, ip);
        if (ip6) nets->release6(copy.name, *ip6);
        return fail(reply.error());
    }
    auto st = lock();
    if (auto it = st->containers.find(std::string(container_id)); it != st->containers.end()) {
        auto& c = it->second;
        // Stored under the network's real name, even if the entry gave an id, because release_ip6s
        // and network_members look it up by that name.
        c.extra_ips.emplace_back(copy.name, ip);
        if (ip6) c.extra_ip6s.emplace_back(copy.name, *ip6);
        // Keeps one interface entry per network; attaching again leaves the first index in place.
        if (std::ranges::none_of(c.extra_ifs, [&](const auto& x) { return x.first == copy.name; }))
            c.extra_ifs.emplace_back(copy.name, n);
    }
    return {};
}

// Lists containers whose main or further network this is, running or not. A container on it as
// main network is listed once, with its main addresses.
Result<std::vector<NetworkMember>> Engine::network_members(std::string_view name_or_id) {
    std::string name;
    {
        auto nets = lock_networks();
        if (const auto* n = nets->find(name_or_id)) name = n->name;
    }
    std::vector<NetworkMember> out;
    auto st = lock();
    for (const auto& [id, c] : st->containers) {
        // The container's setting may hold a network's name or id, so it is resolved before
        // comparing. The network lock is taken inside the state lock here, and that order must be
        // kept.
        std::string primary;
        {
            auto nets = lock_networks();
            if (const auto* n = nets->find(c.spec->network_mode)) primary = n->name;
        }
        // An unknown network leaves both names empty, and without the first test every container
        // on a missing network would be listed as a member.
        if (!name.empty() && primary == name) {
            out.push_back({id, c.name, c.ip, c.ip6});
            continue;
        }
        bool member = false;
        for (const auto& e : c.spec->extra_networks) member |= e.name == name;
        if (!member) continue;
        // A container that names the network but isn't attached yet is listed without addresses.
        NetworkMember m{id, c.name, std::nullopt, std::nullopt};
        for (const auto& [n, ip] : c.extra_ips)
            if (n == name) m.ip = ip;
        for (const auto& [n, ip] : c.extra_ip6s)
            if (n == name) m.ip6 = ip;
        out.push_back(std::move(m));
    }
    return out;
}

// Refuses built-in networks and those with addresses in use, then removes the entry and saves. The
// event and the guest's message follow after the lock is released.
Result<void> Engine::network_remove(std::string_view name_or_id) {
    std::optional<net::Network> copy;
    std::array<std::string, 3> gone;  // id, name, driver
    {
        auto nets = lock_networks();
        // The bridge's name is needed after the entry is gone, so the network is copied
        // beforehand.
        if (const auto* n = nets->find(name_or_id)) copy = n->clone();
    }
    {
        auto nets = lock_networks();
        const auto* n = nets->find(name_or_id);
        if (!n) return fail(Error::not_found(fmt::format("network {} not found", name_or_id)));
        if (net::Network::builtin(n->name))
            return fail(Error::conflict(fmt::format("{} is a pre-defined network and cannot be removed", n->name)));
        if (!n->used.empty() || (n->v6 && !n->v6->used.empty()))
            return fail(Error::conflict(fmt::format("error while removing network: network {} has active endpoints", n->name)));
        // Copied before the erase, which leaves n pointing at a removed or shifted element.
        gone = {n->id, n->name, n->driver};
        std::erase_if(nets->list, [&](const net::Network& x) { return x.name == gone[1]; });
        nets->save();
    }
    emit("network", "destroy", gone[0], {{"name", gone[1]}, {"type", gone[2]}});
    // The bridge lives in the guest, so there is nothing to send without a running VM.
    if (copy && !copy->bridge.empty())
        if (auto link = awake()) (void)link->send(zarv_proto::Msg{zarv_proto::RemoveBridge{copy->bridge}});
    return {};
}

}  // namespace zarv::daemon::engine
