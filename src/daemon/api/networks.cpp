// The network endpoints: create, inspect, list, prune and remove.
#include <array>
#include <map>
#include <type_traits>

#include "daemon/api/api.hpp"
#include "daemon/api/system.hpp"
#include "daemon/time/time.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace net = network;
using engine::Error;
using engine::fail;

namespace {

constexpr std::array<std::string_view, 8> LIST_KEYS{"dangling", "driver", "id", "label", "label!", "name", "scope", "type"};
constexpr std::array<std::string_view, 2> PRUNE_KEYS{"label", "label!"};

// Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined; the 128-bit mask
// below has the same limit. The prefix must not exceed 32. For 16 the shift is also 16, giving
// 0xFFFF0000.
std::uint32_t mask4(std::uint8_t prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }
net::u128 mask6(std::uint8_t prefix) { return prefix == 0 ? 0 : ~net::u128{0} << (128 - prefix); }

net::Ip4 masked4(const net::Ip4& ip, std::uint8_t prefix) { return net::u32_ip4(net::ip4_u32(ip) & mask4(prefix)); }
net::Ip6 masked6(const net::Ip6& ip, std::uint8_t prefix) { return net::u128_ip6(net::ip6_u128(ip) & mask6(prefix)); }

// A prefix length: decimal digits after at most one "+", no larger than `max`.
std::optional<std::uint8_t> prefix_of(std::string_view s, unsigned max) {
    if (s.starts_with('+')) s.remove_prefix(1);
    // Three characters are enough for 128, and the cap keeps `n` at 999 or less, so the sum cannot
    // overflow. Leading zeros pass: "016" gives 16.
    if (s.empty() || s.size() > 3) return std::nullopt;
    unsigned n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > max) return std::nullopt;
    // The cast loses nothing, since the callers pass 32 or 128 as `max` and larger values have
    // been refused.
    return static_cast<std::uint8_t>(n);
}

// Either the address with its prefix length, or a bad-request error whose text is ready for the
// client.
template <class Ip>
using Cidr = engine::Result<std::pair<Ip, std::uint8_t>>;

// "10.1.0.0/16" (or an IPv6 subnet) as an address and a prefix, in the messages of the subnet options.
template <class Ip>
Cidr<Ip> parse_cidr_of(std::string_view text, std::string_view label) {
    constexpr bool v4 = std::is_same_v<Ip, net::Ip4>;
    auto bad = [&] { return fail(Error::bad_request(fmt::format("invalid {} {}: invalid CIDR block notation", label, text))); };
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return bad();
    std::optional<Ip> ip;
    if constexpr (v4) ip = net::parse_ip4(text.substr(0, slash));
    else ip = net::parse_ip6(text.substr(0, slash));
    auto prefix = prefix_of(text.substr(slash + 1), v4 ? 32 : 128);
    if (!ip || !prefix) return bad();
    Ip base;
    if constexpr (v4) base = masked4(*ip, *prefix);
    else base = masked6(*ip, *prefix);
    if (base != *ip) {
        std::string shown;
        if constexpr (v4) shown = net::ip4_str(base);
        else shown = net::ip6_str(base);
        return fail(Error::bad_request(fmt::format("invalid {} {}: it should be {}/{}", label, text, shown, *prefix)));
    }
    return std::pair{*ip, *prefix};
}
// Plain functions for each family, so that read_part can take the parser as an argument next to
// the matching address parser and mask.
Cidr<net::Ip4> parse_cidr(std::string_view text, std::string_view label) { return parse_cidr_of<net::Ip4>(text, label); }
Cidr<net::Ip6> parse_cidr6(std::string_view text, std::string_view label) { return parse_cidr_of<net::Ip6>(text, label); }

// One family's subnet as the request gave it. An empty `gateway` means that none was named, and
// the planning step then takes the address after the base.
template <class Ip>
struct Part {
    Ip subnet{};
    std::uint8_t prefix = 0;
    std::optional<Ip> gateway;
    std::optional<std::pair<Ip, std::uint8_t>> range;
    std::map<std::string, Ip> aux;
};

std::string text_member(const nlohmann::json& o, std::string_view key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    // A missing key and a value of another type both give an empty string, so callers can treat
    // "empty" as "not given".
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const nlohmann::json& o, std::string_view key, bool otherwise) {
    if (!o.is_object()) return otherwise;
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : otherwise;
}

// One "IPAM"."Config" entry of a family, checked against its subnet.
template <class Ip, class ParseCidr, class ParseIp, class Mask>
engine::Result<Part<Ip>> read_part(const nlohmann::json& entry, const std::string& subnet_text, ParseCidr parse_cidr_f,
                                   ParseIp parse_ip, Mask masked, unsigned lo, unsigned hi, std::string_view range_msg) {
    Part<Ip> p;
    auto sub = ZARV_TRY(parse_cidr_f(subnet_text, "subnet"));
    // The limits come from read_subnets: /8 to /30 for IPv4, /1 to /126 for IPv6. This check runs
    // before the range, gateway and auxiliary addresses are measured against the subnet.
    if (sub.second < lo || sub.second > hi)
        return fail(Error::bad_request(fmt::format("invalid subnet {}: Zarv supports {}prefixes from /{} to /{}", subnet_text,
                                                   range_msg, lo, hi)));
    p.subnet = sub.first;
    p.prefix = sub.second;
    if (auto r = text_member(entry, "IPRange"); !r.empty()) {
        auto range = ZARV_TRY(parse_cidr_f(r, "ip-range"));
        if (range.second < p.prefix || masked(range.first, p.prefix) != p.subnet)
            return fail(Error::bad_request(
                fmt::format("invalid ip-range {}: parent subnet {} does not contain ip-range", r, subnet_text)));
        p.range = range;
    }
    auto address = [&](const std::string& label, const std::string& text) -> engine::Result<Ip> {
        auto ip = parse_ip(text);
        if (!ip) return fail(Error::bad_request(fmt::format("invalid {} {}: invalid address", label, text)));
        if (masked(*ip, p.prefix) != p.subnet)
            return fail(Error::bad_request(fmt::format("invalid {} {}: parent subnet {} does not contain ip address {}", label,
                                                       text, subnet_text, text)));
        return *ip;
    };
    if (auto g = text_member(entry, "Gateway"); !g.empty()) p.gateway = ZARV_TRY(address("gateway", g));
    if (auto aux = member(entry, "AuxiliaryAddresses"); aux.is_object()) {
        for (const auto& [name, v] : aux.items()) {  // the JSON object keeps its keys in order
            // A value that is not a string goes on as empty text, so it meets the same address
            // check as the others instead of being skipped here.
            std::string text = v.is_string() ? v.template get<std::string>() : std::string();
            p.aux[name] = ZARV_TRY(address(fmt::format("auxiliary address {}", name), text));
        }
    }
    return p;
}

// Accepts ASCII letters, digits, "-", "." and "_" in any position, and refuses the empty name.
// plan_network calls it before looking the name up.
bool valid_network_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

template <class Ip>
bool overlaps(const Ip& a, std::uint8_t ap, const Ip& b, std::uint8_t bp) {
    if constexpr (std::is_same_v<Ip, net::Ip4>) return masked4(b, ap) == a || masked4(a, bp) == b;
    else return masked6(b, ap) == a || masked6(a, bp) == b;
}

nlohmann::json config_entry(std::string subnet, std::string gateway, std::optional<std::string> range,
                            nlohmann::json aux) {
    nlohmann::json o{{"Gateway", std::move(gateway)}, {"Subnet", std::move(subnet)}};
    // "IPRange" and "AuxiliaryAddresses" are left out when there is nothing to show, while
    // "Gateway" and "Subnet" are present in each entry.
    if (range) o["IPRange"] = *range;
    if (!aux.empty()) o["AuxiliaryAddresses"] = std::move(aux);
    return o;
}

// What a create body asks for, read before the table is looked at.
struct NetworkRequest {
    std::string name;
    // Empty means that the body named no subnet of this family, and the planning step picks a free
    // one if the family needs it.
    std::optional<Part<net::Ip4>> v4;
    std::optional<Part<net::Ip6>> v6;
    nlohmann::json labels, options, ipam_options;
    bool internal = false, attachable = false, enable6 = false, enable4 = true;
};

// IPAM "Config": at most one subnet of each family, each with its range, gateway and aux addresses.
engine::Result<void> read_subnets(const nlohmann::json& ipam, NetworkRequest& req) {
    auto configs = member(ipam, "Config");
    if (!configs.is_array()) return {};
    for (const auto& entry : configs) {
        if (!entry.is_object()) continue;
        std::string subnet = text_member(entry, "Subnet");
        if (subnet.empty()) {
            // A gateway or range cannot be checked without its subnet, so this is an error. An
            // entry that has none of the three is passed over.
            if (!text_member(entry, "Gateway").empty() || !text_member(entry, "IPRange").empty())
                return fail(Error::bad_request("invalid network config: an IP range or gateway needs a subnet"));
            continue;
        }
        if (subnet.find(':') != std::string::npos) {
            if (req.v6) return fail(Error::bad_request("Zarv supports one IPv6 subnet per network"));
            req.v6 = ZARV_TRY((read_part<net::Ip6>(entry, subnet, parse_cidr6, net::parse_ip6, masked6, 1, 126, "IPv6 ")));
        } else {
            if (req.v4) return fail(Error::bad_request("Zarv supports one IPv4 subnet per network"));
            req.v4 = ZARV_TRY((read_part<net::Ip4>(entry, subnet, parse_cidr, net::parse_ip4, masked4, 8, 30, "")));
        }
    }
    return {};
}

engine::Result<NetworkRequest> read_network_request(std::string_view body) {
    nlohmann::json doc = ZARV_TRY(api::json_body(body));
    if (auto why = api::wrong_type(doc, api::Body::network)) return fail(Error::bad_request(*why));
    NetworkRequest req;
    req.name = text_member(doc, "Name");
    if (auto d = text_member(doc, "Driver"); !d.empty() && d != "bridge")
        return fail(Error::bad_request(fmt::format("Zarv supports only bridge networks, not {}", d)));
    nlohmann::json ipam = member(doc, "IPAM");
    // Anything but an object is treated as no IPAM at all: the driver then reads as empty, which
    // is accepted like "default".
    if (!ipam.is_object()) ipam = nullptr;
    if (auto d = text_member(ipam, "Driver"); !d.empty() && d != "default")
        return fail(Error::bad_request(fmt::format("Zarv supports only the default IPAM driver, not {}", d)));
    ZARV_TRY(read_subnets(ipam, req));
    req.labels = member(doc, "Labels");
    req.internal = bool_member(doc, "Internal", false);
    req.attachable = bool_member(doc, "Attachable", false);
    req.options = member(doc, "Options");
    // Options are made an object here, but labels and IPAM options are stored as they came;
    // network_json chooses what to show when those are not objects.
    if (!req.options.is_object()) req.options = nlohmann::json::object();
    req.ipam_options = member(ipam, "Options");
    req.enable6 = bool_member(doc, "EnableIPv6", false);
    req.enable4 = bool_member(doc, "EnableIPv4", true);
    return req;
}

const std::string POOL_OVERLAP = "invalid pool request: Pool overlaps with other one on this address space";

// The IPv4 subnet: the one asked for unless it overlaps another network's, else the first free one.
engine::Result<void> plan_v4(const NetworkRequest& req, const std::vector<std::pair<net::Ip4, std::uint8_t>>& used,
                             net::Network& rec) {
    if (!req.v4) {
        auto free = net::free_subnet(used, false);
        if (!free) return fail(Error::bad_request("no free subnet left"));
        rec.subnet = free->first;
        rec.prefix = free->second;
        rec.gateway = net::u32_ip4(net::ip4_u32(rec.subnet) + 1);
        return {};
    }
    const auto& v4 = *req.v4;
    // One overlap with any listed network refuses the request; a subnet that was asked for is not
    // quietly exchanged for a free one.
    for (const auto& [ip, p] : used)
        if (overlaps(v4.subnet, v4.prefix, ip, p)) return fail(Error::conflict(POOL_OVERLAP));
    rec.subnet = v4.subnet;
    rec.prefix = v4.prefix;
    rec.gateway = v4.gateway.value_or(net::u32_ip4(net::ip4_u32(rec.subnet) + 1));
    // Set only on this path, which tells a subnet named in the request from one that was picked
    // automatically.
    rec.user_subnet = true;
    rec.ip_range = v4.range;
    rec.aux = v4.aux;
    return {};
}

// The IPv6 subnet of a network with IPv6: the one asked for, else a /64 of the engine's own prefix.
engine::Result<net::V6> plan_v6(const NetworkRequest& req, const net::Networks& nets,
                                const std::vector<std::pair<net::Ip6, std::uint8_t>>& used) {
    net::V6 p6;
    const auto& v6 = req.v6;
    if (!v6) {
        // The request's name is part of the input to the choice, along with the engine's prefix
        // and the subnets in use.
        auto free = net::free_subnet6(nets.ula_prefix, req.name, used);
        if (!free) return fail(Error::bad_request("no free IPv6 subnet left"));
        p6.subnet = *free;
        p6.prefix = 64;
    } else {
        for (const auto& [ip, p] : used)
            if (overlaps(v6->subnet, v6->prefix, ip, p)) return fail(Error::conflict(POOL_OVERLAP));
        p6.subnet = v6->subnet;
        p6.prefix = v6->prefix;
        p6.user_subnet = true;
        p6.ip_range = v6->range;
        p6.aux = v6->aux;
    }
    // A gateway can only come from a request that gave a subnet. Otherwise it is the address after
    // the base, so fd00:: gives fd00::1.
    p6.gateway = v6 && v6->gateway ? *v6->gateway : net::u128_ip6(net::ip6_u128(p6.subnet) + 1);
    return p6;
}

// The first "zarvN" bridge name no network has.
std::string free_bridge(const net::Networks& nets) {
    // The search starts at 1 each time, so gaps are filled: with zarv1 and zarv3 in the table the
    // result is zarv2. It ends because the list is finite.
    for (unsigned k = 1;; ++k) {
        std::string b = fmt::format("zarv{}", k);
        if (std::ranges::none_of(nets.list, [&](const net::Network& n) { return n.bridge == b; })) return b;
    }
}

// The new network, checked and planned against the table as it is when it goes in.
engine::Result<net::Network> plan_network(const NetworkRequest& req, const net::Networks& nets) {
    // Runs as the callback of network_add, on the table handed to it, so name, subnets and bridge
    // are all judged against the same list. The first failed check returns its error and no record
    // is produced.
    const std::string& name = req.name;
    if (!valid_network_name(name)) return fail(Error::bad_request(fmt::format("invalid network name {}", util::debug_quote(name))));
    // A hit from find() is a conflict only if its name is equal; a network found in some other way
    // does not block the name.
    if (const auto* n = nets.find(name); n && n->name == name)
        return fail(Error::conflict(fmt::format("network with name {} already exists", name)));
    if (!req.enable6 && !req.enable4) return fail(Error::bad_request("invalid network config: IPv4 or IPv6 must be enabled"));
    if (req.v4 && !req.enable4)
        return fail(Error::bad_request("invalid network config: an IPv4 subnet was given, but IPv4 is disabled (--ipv4=false)"));
    std::vector<std::pair<net::Ip4, std::uint8_t>> used4;
    std::vector<std::pair<net::Ip6, std::uint8_t>> used6;
    for (const auto& n : nets.list) {
        // A network without a bridge name adds no IPv4 subnet to the list, so it cannot cause an
        // overlap. IPv6 subnets are collected whether or not there is a bridge.
        if (!n.bridge.empty()) used4.emplace_back(n.subnet, n.prefix);
        if (n.v6) used6.emplace_back(n.v6->subnet, n.v6->prefix);
    }
    net::Network rec;
    // This runs even when IPv4 is disabled: the record still gets a subnet and gateway, `no_ipv4`
    // marks them as off, and network_json then hides them. Such a network's subnet still counts as
    // used for later ones.
    ZARV_TRY(plan_v4(req, used4, rec));
    if (req.enable6) {
        rec.v6 = ZARV_TRY(plan_v6(req, nets, used6));
    } else if (req.v6) {
        return fail(Error::bad_request("invalid network config: an IPv6 subnet needs IPv6 enabled (--ipv6, Compose enable_ipv6: true)"));
    }
    rec.id = engine::random_hex(32);
    rec.name = name;
    rec.driver = "bridge";
    rec.bridge = free_bridge(nets);
    rec.created_ns = engine::to_ns(engine::Clock::now());
    rec.labels = req.labels;
    rec.internal = req.internal;
    rec.options = req.options;
    rec.ipam_options = req.ipam_options;
    rec.attachable = req.attachable;
    rec.no_ipv4 = !req.enable4;
    return rec;
}

}  // namespace

// Builds the object for both inspect and list. Only inspect passes `members`, which costs a lookup
// in the engine; in a list "Containers" stays an empty object.
nlohmann::json network_json(engine::Engine& e, const net::Network& n, bool members) {
    auto configs = nlohmann::json::array();
    if (!n.bridge.empty() && !n.no_ipv4) {
        auto aux = nlohmann::json::object();
        for (const auto& [k, ip] : n.aux) aux[k] = net::ip4_str(ip);
        std::optional<std::string> range;
        if (n.ip_range) range = fmt::format("{}/{}", net::ip4_str(n.ip_range->first), n.ip_range->second);
        configs.push_back(config_entry(fmt::format("{}/{}", net::ip4_str(n.subnet), n.prefix), net::ip4_str(n.gateway), range,
                                       std::move(aux)));
    }
    if (n.v6 && !n.bridge.empty()) {
        auto aux = nlohmann::json::object();
        for (const auto& [k, ip] : n.v6->aux) aux[k] = net::ip6_str(ip);
        std::optional<std::string> range;
        if (n.v6->ip_range) range = fmt::format("{}/{}", net::ip6_str(n.v6->ip_range->first), n.v6->ip_range->second);
        configs.push_back(config_entry(fmt::format("{}/{}", net::ip6_str(n.v6->subnet), n.v6->prefix),
                                       net::ip6_str(n.v6->gateway), range, std::move(aux)));
    }
    auto containers = nlohmann::json::object();
    if (members) {
        // If the lookup fails, "Containers" is left empty and the rest of the network is still
        // returned.
        if (auto rows = e.network_members(n.id)) {
            for (const auto& m : *rows) {
                std::string v4 = m.ip && !n.no_ipv4 ? fmt::format("{}/{}", net::ip4_str(*m.ip), n.prefix) : std::string();
                std::string v6 = m.ip6 && n.v6 ? fmt::format("{}/{}", net::ip6_str(*m.ip6), n.v6->prefix) : std::string();
                containers[m.id] = {{"EndpointID", m.id}, {"IPv4Address", v4}, {"IPv6Address", v6}, {"MacAddress", ""}, {"Name", m.name}};
            }
        }
    }
    // The stored count is split and added up again in the clock's own unit: 1,500,000,000 becomes
    // 1 second and 500,000,000 nanoseconds.
    std::uint64_t secs = n.created_ns / 1'000'000'000, nanos = n.created_ns % 1'000'000'000;
    auto created = time::SystemTime(std::chrono::duration_cast<time::SystemTime::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
    // Missing labels and options appear as empty objects, but missing IPAM options appear as null.
    return {
        {"Attachable", n.attachable},
        {"ConfigOnly", false},
        {"Containers", containers},
        {"Created", time::rfc3339(created)},
        {"Driver", n.driver},
        {"EnableIPv4", !n.no_ipv4},
        {"EnableIPv6", n.v6.has_value()},
        {"IPAM", {{"Config", configs}, {"Driver", "default"}, {"Options", n.ipam_options.is_object() ? n.ipam_options : nlohmann::json(nullptr)}}},
        {"Id", n.id},
        {"Ingress", false},
        {"Internal", n.internal},
        {"Labels", n.labels.is_object() ? n.labels : nlohmann::json::object()},
        {"Name", n.name},
        {"Options", n.options.is_object() ? n.options : nlohmann::json::object()},
        {"Scope", "local"},
    };
}

JsonResult network_create(engine::Engine& e, std::string_view body) {
    auto req = ZARV_TRY(read_network_request(body));
    // The body is read before the engine is called, so a malformed request fails early; checks
    // that depend on other networks wait for the callback.
    std::string id = ZARV_TRY(e.network_add([&](const net::Networks& nets) { return plan_network(req, nets); }));
    return nlohmann::json{{"Id", id}, {"Warning", ""}};
}

JsonResult network_inspect(engine::Engine& e, std::string_view id) {
    std::optional<net::Network> copy = e.network(id);
    if (!copy) return fail(Error::not_found(fmt::format("network {} not found", id)));
    return network_json(e, *copy, true);
}

JsonResult networks(engine::Engine& e, const http::Pairs& query) {
    auto f = api::filters(query, LIST_KEYS);
    if (!f) return fail(filters_error(f.error()));
    std::vector<net::Network> list = std::move(e.networks().list);
    // Values of one key are alternatives, while different keys must all match. With id ["ab","cd"]
    // and driver ["bridge"], a network needs an id starting with ab or cd, and that driver. A key
    // that is absent or has no values lets the network pass.
    auto some = [&](std::string_view key, auto pred) {
        const auto* vals = f->values(key);
        if (!vals || vals->empty()) return true;
        return std::ranges::any_of(*vals, pred);
    };
    auto out = nlohmann::json::array();
    for (const auto& n : list) {
        bool builtin = net::Network::builtin(n.name);
        nlohmann::json labels = n.labels.is_object() ? n.labels : nlohmann::json::object();
        if (!f->name(n.name)) continue;
        if (!some("id", [&](const std::string& v) { return n.id.starts_with(v); })) continue;
        if (!some("driver", [&](const std::string& v) { return v == n.driver; })) continue;
        if (!f->labels(labels)) continue;
        // Every network is reported with scope "local", so this depends on the filter alone: a
        // list without "local" empties the result.
        if (!some("scope", [](const std::string& v) { return v == "local"; })) continue;
        // Both values together, ["builtin","custom"], let every network through, since one of them
        // fits each kind.
        if (!some("type", [&](const std::string& v) { return builtin ? v != "custom" : v == "custom"; })) continue;
        if (const auto* d = f->values("dangling"); d && !d->empty()) {
            bool want = (*d)[0] == "1" || (*d)[0] == "true";
            // Built-in networks do not count as dangling even when nobody is attached: they are
            // dropped when dangling ones are wanted and kept otherwise.
            if (builtin) {
                if (want) continue;
            } else {
                auto members = e.network_members(n.id);
                bool none = !members || members->empty();
                if (want != none) continue;
            }
        }
        out.push_back(network_json(e, n, false));
    }
    return out;
}

JsonResult network_prune(engine::Engine& e, const http::Pairs& query) {
    auto f = api::filters(query, PRUNE_KEYS);
    if (!f) return fail(filters_error(f.error()));
    // Names are gathered first and removed afterwards, so the loop over the list has finished
    // before the first removal.
    std::vector<std::string> chosen;
    auto nets = e.networks();
    for (const auto& n : nets.list) {
        if (net::Network::builtin(n.name)) continue;
        // Use is judged on the entry that by_name returns, because the removal below goes by name
        // too.
        const auto* first = nets.by_name(n.name);
        if (first && !first->used.empty()) continue;
        if (!f->labels(n.labels.is_object() ? n.labels : nlohmann::json(nullptr))) continue;
        chosen.push_back(n.name);
    }
    auto deleted = nlohmann::json::array();
    for (const auto& name : chosen)
        if (e.network_remove(name)) deleted.push_back(name);
    return nlohmann::json{{"NetworksDeleted", deleted}};
}

}  // namespace zarv::daemon::api
