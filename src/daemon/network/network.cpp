// Network records, "networks.json", the built-in networks and address allocation. Address
// arithmetic is done on 64-bit (IPv4) and 128-bit (IPv6) values so that no range wraps.
#include "daemon/network/network.hpp"

#include <arpa/inet.h>

#include <openssl/sha.h>

#include "diag/log.hpp"
#include "util/file.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv::daemon::network {

namespace jr = util::json_reader;

// ---- addresses

std::uint32_t ip4_u32(const Ip4& ip) {
    return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}
// Inverse of ip4_u32: each cast keeps only the low eight bits of the shifted value, so no masking
// is needed.
Ip4 u32_ip4(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
// Folds the 16 bytes in network order, first byte highest, so that masks and host offsets work on
// IPv6 as on plain integers.
u128 ip6_u128(const Ip6& ip) {
    u128 v = 0;
    for (auto b : ip) v = (v << 8) | b;
    return v;
}
Ip6 u128_ip6(u128 v) {
    Ip6 ip{};
    // Filled from the last byte backwards, since the low eight bits of the value belong there. The
    // index is signed so that the loop can end below 0.
    for (int i = 15; i >= 0; --i) {
        ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
    return ip;
}
std::string ip4_str(const Ip4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }
std::string ip6_str(const Ip6& ip) {
    // INET6_ADDRSTRLEN covers the longest text form and its terminating NUL, so the conversion
    // always fits.
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return buf;
}
std::optional<Ip4> parse_ip4(std::string_view text) {
    Ip4 ip{};
    // inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the
    // copy. It returns 1 only for a complete address; malformed text gives 0 and ends as nullopt.
    if (::inet_pton(AF_INET, std::string(text).c_str(), ip.data()) != 1) return std::nullopt;
    return ip;
}
std::optional<Ip6> parse_ip6(std::string_view text) {
    Ip6 ip{};
    if (::inet_pton(AF_INET6, std::string(text).c_str(), ip.data()) != 1) return std::nullopt;
    return ip;
}

namespace {

// Size of an IPv4 block of that prefix, as a 64-bit number (2^32 for /0).
std::uint64_t block4(std::uint8_t prefix) { return prefix >= 32 ? 1 : std::uint64_t{1} << (32 - prefix); }
std::uint32_t mask4(std::uint8_t prefix) {
    // /0 is handled apart because shifting a 32-bit value by 32 is undefined. /16 gives
    // 0xffff0000, and anything from 32 up is the full mask, which also keeps the shift count from
    // going negative.
    return prefix == 0 ? 0 : prefix >= 32 ? 0xffffffffu : static_cast<std::uint32_t>(0xffffffffu << (32 - prefix));
}
bool inside4(std::uint32_t addr, std::uint32_t net, std::uint8_t prefix) { return (addr & mask4(prefix)) == (net & mask4(prefix)); }

// Same special cases as mask4, at 128 bits: a shift by the full width is undefined, so /0 returns
// early.
u128 mask6(std::uint8_t prefix) {
    if (prefix == 0) return 0;
    if (prefix >= 128) return ~u128{0};
    return ~u128{0} << (128 - prefix);
}

}  // namespace

// ---- records

Network builtin(std::string_view name, std::string_view driver, std::optional<std::string_view> bridge, Ip4 subnet,
                Ip4 gateway) {
    Network n;
    // The id is the name's bytes in hex, filled up with zeros to 64 digits, so it is the same at
    // every start. "bridge" gives 627269646765 followed by 52 zeros.
    for (unsigned char c : name) n.id += fmt::format("{:02x}", c);
    if (n.id.size() < 64) n.id.append(64 - n.id.size(), '0');
    n.name = std::string(name);
    n.driver = std::string(driver);
    n.bridge = bridge ? std::string(*bridge) : std::string();
    n.subnet = subnet;
    // Only a network with a bridge gets a real prefix here; the others stay at 0. boot_table
    // overwrites the 16 when the subnet it picked has another size.
    n.prefix = bridge ? 16 : 0;
    n.gateway = gateway;
    return n;
}

// The result is the reason for refusal, so an empty optional means the address is acceptable. Only
// membership is judged here; whether the address is already taken is for `reserve` to find out.
std::optional<std::string> Network::check_static(const Ip4& ip) const {
    if (builtin(name)) return "user specified IP address is supported on user defined networks only";
    std::uint32_t a = ip4_u32(ip), net = ip4_u32(subnet);
    if (!inside4(a, net, prefix) || a == net) return fmt::format("no configured subnet or ip-range contain the IP address {}", ip4_str(ip));
    // With an ip_range the address must lie in both the subnet and that narrower range.
    if (ip_range && !inside4(a, ip4_u32(ip_range->first), ip_range->second))
        return fmt::format("no configured subnet or ip-range contain the IP address {}", ip4_str(ip));
    return std::nullopt;
}

// IPv6 twin of check_static, again returning the reason for refusal. The test for `v6` must come
// before the arithmetic, which dereferences it.
std::optional<std::string> Network::check_static6(const Ip6& ip) const {
    if (builtin(name)) return "user specified IP address is supported on user defined networks only";
    if (!v6)
        return fmt::format("invalid endpoint settings: an IPv6 address was given, but network {} does not have IPv6 enabled", name);
    u128 a = ip6_u128(ip), net = ip6_u128(v6->subnet), m = mask6(v6->prefix);
    if ((a & m) != (net & m) || a == net) return fmt::format("no configured subnet or ip-range contain the IP address {}", ip6_str(ip));
    return std::nullopt;
}

// ---- free subnets

std::optional<std::pair<Ip4, std::uint8_t>> free_subnet(const std::vector<std::pair<Ip4, std::uint8_t>>& used, bool from17) {
    auto taken = [&](std::uint32_t cand, std::uint8_t prefix) {
        for (const auto& [addr, p] : used) {
            std::uint32_t a = ip4_u32(addr);
            // One lies inside the other when they agree on the shorter of the two prefixes.
            if (inside4(a, cand, prefix) || inside4(cand, a, p)) return true;
        }
        return false;
    };
    for (std::uint32_t x = from17 ? 17 : 18; x <= 31; ++x) {
        std::uint32_t cand = (172u << 24) | (x << 16);
        if (!taken(cand, 16)) return std::pair(u32_ip4(cand), std::uint8_t{16});
    }
    for (std::uint32_t y = 0; y <= 255; ++y) {
        std::uint32_t cand = (10u << 24) | (89u << 16) | (y << 8);
        if (!taken(cand, 24)) return std::pair(u32_ip4(cand), std::uint8_t{24});
    }
    return std::nullopt;
}

std::optional<Ip6> free_subnet6(const std::array<std::uint8_t, 6>& prefix, std::string_view name,
                                const std::vector<std::pair<Ip6, std::uint8_t>>& used) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    // The first two digest bytes choose where the search starts, so a name gets the same /64 each
    // time unless that one is taken, and different names tend to start apart.
    std::uint32_t start = (std::uint32_t{digest[0]} << 8) | digest[1];
    for (std::uint32_t i = 0; i < 65536; ++i) {
        // The mask wraps the 16-bit subnet number, so a start of 65535 goes on with 0 and the
        // 65536 rounds try each number once.
        std::uint32_t sub = (start + i) & 0xffff;
        Ip6 cand{};
        std::copy(prefix.begin(), prefix.end(), cand.begin());
        // Bytes 6 and 7 follow the 48-bit prefix and complete the /64; the eight host bytes stay
        // zero.
        cand[6] = static_cast<std::uint8_t>(sub >> 8);
        cand[7] = static_cast<std::uint8_t>(sub);
        u128 c = ip6_u128(cand);
        bool taken = false;
        for (const auto& [addr, p] : used) {
            u128 a = ip6_u128(addr);
            // Two blocks overlap when they agree on the shorter prefix. A used /48 is compared on
            // 48 bits and so blocks each candidate beneath it, while a used /80 is compared on 64.
            std::uint8_t shorter = std::min<std::uint8_t>(p, 64);
            if ((a & mask6(shorter)) == (c & mask6(shorter))) taken = true;
        }
        if (!taken) return cand;
    }
    return std::nullopt;
}

// ---- the table

const Network* Networks::find(std::string_view text) const {
    // An empty name and "default" both stand for the built-in bridge.
    if (text.empty() || text == "default") text = "bridge";
    for (const auto& n : list)
        if (n.name == text || n.id == text) return &n;
    // Id prefixes are tried only after the whole list has failed on exact names and ids, so a
    // short id can never hide a network of that name. Under six characters no prefix is accepted;
    // when several ids match, the first in the list wins.
    if (text.size() >= 6)
        for (const auto& n : list)
            if (n.id.starts_with(text)) return &n;
    return nullptr;
}
// Casting const away is sound because this overload runs only on a non-const table, whose elements
// are not const either.
Network* Networks::find(std::string_view text) { return const_cast<Network*>(std::as_const(*this).find(text)); }

// Exact names only, with no "default" alias and no id prefixes, unlike `find`. The pointer goes
// into `list` and is invalid once the list reallocates.
Network* Networks::by_name(std::string_view name) {
    for (auto& n : list)
        if (n.name == name) return &n;
    return nullptr;
}

util::Result<void> Networks::reserve(std::string_view name, const Ip4& ip) {
    Network* n = by_name(name);
    if (!n) return util::fail(util::Kind::not_found, fmt::format("network {} not found", name));
    if (auto why = n->check_static(ip)) return util::fail(util::Kind::invalid_input, *why);
    std::uint32_t off = ip4_u32(ip) - ip4_u32(n->subnet);
    // The gateway is refused before the insert and so never enters `used`. The insert itself both
    // tests and takes the address: `second` is false when the offset was already there.
    if (ip == n->gateway || !n->used.insert(off).second)
        return util::fail(util::Kind::addr_in_use, fmt::format("Address already in use: {}", ip4_str(ip)));
    return {};
}

std::optional<Ip4> Networks::allocate_avoiding(std::string_view name, const std::vector<Ip4>& avoid) {
    Network* n = by_name(name);
    // A /31 or /32 has nothing left once the network and broadcast addresses are taken out, so it
    // gives no address.
    if (!n || n->prefix > 30) return std::nullopt;
    std::uint64_t net = ip4_u32(n->subnet) & mask4(n->prefix);
    std::uint64_t first = net + 1, last = net + block4(n->prefix) - 2;  // no network or broadcast address
    if (n->ip_range) {
        std::uint64_t rnet = ip4_u32(n->ip_range->first) & mask4(n->ip_range->second);
        first = std::max(first, rnet);
        last = std::min(last, rnet + block4(n->ip_range->second) - 1);
    }
    std::uint64_t gw = ip4_u32(n->gateway);
    // Lowest free address first, so a released address is handed out again as soon as it is the
    // lowest one.
    for (std::uint64_t a = first; a <= last; ++a) {
        if (a == gw) continue;
        auto off = static_cast<std::uint32_t>(a - net);
        if (n->used.contains(off)) continue;
        Ip4 ip = u32_ip4(static_cast<std::uint32_t>(a));
        // Addresses in `avoid` are passed over for this call only; they are not marked used, so a
        // later call may still give them out.
        if (std::find(avoid.begin(), avoid.end(), ip) != avoid.end()) continue;
        bool aux = false;
        // Auxiliary addresses are set aside by the network's own settings and are never allocated,
        // though they do not appear in `used`.
        for (const auto& [k, v] : n->aux) aux |= v == ip;
        if (aux) continue;
        n->used.insert(off);
        return ip;
    }
    return std::nullopt;
}

void Networks::release(std::string_view name, const Ip4& ip) {
    Network* n = by_name(name);
    if (!n) return;
    // Erasing an offset that is not in the set does nothing, so releasing twice is harmless.
    n->used.erase(ip4_u32(ip) - ip4_u32(n->subnet));
}

util::Result<void> Networks::reserve6(std::string_view name, const Ip6& ip) {
    Network* n = by_name(name);
    if (!n) return util::fail(util::Kind::not_found, fmt::format("network {} not found", name));
    if (auto why = n->check_static6(ip)) return util::fail(util::Kind::invalid_input, *why);
    // As in `reserve`, with 128-bit offsets: the gateway is refused first, then the insert tests
    // and takes the address in one step. `v6` can be dereferenced because check_static6 has
    // already refused a network without it.
    if (ip == n->v6->gateway || !n->v6->used.insert(ip6_u128(ip) - ip6_u128(n->v6->subnet)).second)
        return util::fail(util::Kind::addr_in_use, fmt::format("Address already in use: {}", ip6_str(ip)));
    return {};
}

std::optional<Ip6> Networks::allocate6(std::string_view name) {
    Network* n = by_name(name);
    if (!n || !n->v6 || n->v6->prefix > 126) return std::nullopt;
    u128 net = ip6_u128(n->v6->subnet) & mask6(n->v6->prefix);
    u128 gw = ip6_u128(n->v6->gateway);
    // Host offsets from 1 upward; the search is bounded, a full /64 is never walked.
    for (u128 off = 1; off < 65536; ++off) {
        if (net + off == gw || n->v6->used.contains(off)) continue;
        // Stops at the end of a small subnet: a /120 has 256 addresses, so offset 256 would
        // already belong to the next block.
        if (n->v6->prefix < 128 && off >= (u128{1} << (128 - n->v6->prefix))) break;
        n->v6->used.insert(off);
        return u128_ip6(net + off);
    }
    return std::nullopt;
}

void Networks::release6(std::string_view name, const Ip6& ip) {
    Network* n = by_name(name);
    if (!n || !n->v6) return;
    n->v6->used.erase(ip6_u128(ip) - ip6_u128(n->v6->subnet));
}

// ---- the file

namespace {

nlohmann::json bytes_json(std::span<const std::uint8_t> b) {
    nlohmann::json a = nlohmann::json::array();
    for (auto x : b) a.push_back(x);
    return a;
}

// Invalid UTF-8 is replaced instead of making nlohmann throw, so one odd label cannot stop the
// whole table from being written.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> addr_of(const nlohmann::json& j) {
    if (!j.is_array() || j.size() != N) return std::nullopt;
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) {
        // is_number_unsigned turns away negative numbers and fractions before `get`, and the bound
        // keeps the cast to a byte from dropping bits.
        if (!j[i].is_number_unsigned() || j[i].get<std::uint64_t>() > 255) return std::nullopt;
        a[i] = static_cast<std::uint8_t>(j[i].get<std::uint64_t>());
    }
    return a;
}

// The fields marked required are those `decode` reads with at(), which throws on a missing key;
// the others go through `flag` and `value`, which accept absence. Keep the three in step when
// adding a field.
constexpr jr::Field V6_FIELDS[] = {jr::any("subnet", jr::Need::required), jr::number("prefix", jr::Type::u16, jr::Need::required),
                                   jr::any("gateway", jr::Need::required), jr::boolean("user_subnet"), jr::any("ip_range"),
                                   jr::any("aux")};
constexpr jr::Record V6_REC{"struct V6", V6_FIELDS};
constexpr jr::Field NET_FIELDS[] = {
    jr::text("id", jr::Need::required),     jr::text("name", jr::Need::required),
    jr::text("driver", jr::Need::required), jr::text("bridge", jr::Need::required),
    jr::any("subnet", jr::Need::required),  jr::number("prefix", jr::Type::u16, jr::Need::required),
    jr::any("gateway", jr::Need::required), jr::u64("created_ns", jr::Need::required),
    jr::any("labels"),                      jr::boolean("internal"),
    jr::boolean("user_subnet"),             jr::any("ip_range"),
    jr::any("aux"),                         jr::any("options"),
    jr::any("ipam_options"),                jr::boolean("attachable"),
    jr::boolean("no_ipv4"),                 jr::record("v6", V6_REC, jr::Need::nullable)};
constexpr jr::Record NET_REC{"struct Network", NET_FIELDS};

// A missing key reads as false.
bool flag(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}
// A missing key reads as null, so the callers need not tell an absent field from an explicit null.
nlohmann::json value(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it == o.end() ? nlohmann::json() : *it;
}

// Reads the form `encode` writes, such as [[172,17,5,0],24]. Null counts as success and leaves
// `out` untouched; false means malformed. The prefix may be at most N * 8, which is 32 for IPv4
// and 128 for IPv6.
template <std::size_t N>
bool range_of(const nlohmann::json& j, std::optional<std::pair<std::array<std::uint8_t, N>, std::uint8_t>>& out) {
    if (j.is_null()) return true;
    if (!j.is_array() || j.size() != 2 || !j[1].is_number_unsigned() || j[1].get<std::uint64_t>() > N * 8) return false;
    auto a = addr_of<N>(j[0]);
    if (!a) return false;
    out = std::pair(*a, static_cast<std::uint8_t>(j[1].get<std::uint64_t>()));
    return true;
}

// Null is success with nothing added, but a single bad address fails the whole map. `out` may then
// hold some entries, which does not matter as `decode` drops the record.
template <std::size_t N>
bool aux_of(const nlohmann::json& j, std::map<std::string, std::array<std::uint8_t, N>>& out) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    for (const auto& [k, v] : j.items()) {
        auto a = addr_of<N>(v);
        if (!a) return false;
        out[k] = *a;
    }
    return true;
}

}  // namespace

// The text is put together by hand, which fixes the member order; a nlohmann object would sort the
// names. The `used` offsets are not written, so reservations do not outlive the process through
// this file.
std::string encode(const std::vector<Network>& list) {
    std::string s = "[";
    bool first = true;
    for (const auto& n : list) {
        // Built-in networks are left out because boot_table makes them anew. The skip is also why
        // the comma depends on `first` and not on the position in the list.
        if (Network::builtin(n.name)) continue;
        if (!first) s += ',';
        first = false;
        auto range4 = n.ip_range ? "[" + dump(bytes_json(n.ip_range->first)) + "," + std::to_string(n.ip_range->second) + "]"
                                 : std::string("null");
        nlohmann::json aux = nlohmann::json::object();
        for (const auto& [k, v] : n.aux) aux[k] = bytes_json(v);
        s += fmt::format(
            "{{\"id\":{},\"name\":{},\"driver\":{},\"bridge\":{},\"subnet\":{},\"prefix\":{},\"gateway\":{},\"created_ns\":{},"
            "\"labels\":{},\"internal\":{},\"user_subnet\":{},\"ip_range\":{},\"aux\":{},\"options\":{},\"ipam_options\":{},"
            "\"attachable\":{},\"no_ipv4\":{},\"v6\":",
            dump(n.id), dump(n.name), dump(n.driver), dump(n.bridge), dump(bytes_json(n.subnet)), n.prefix,
            dump(bytes_json(n.gateway)), n.created_ns, dump(n.labels), n.internal, n.user_subnet, range4, dump(aux),
            dump(n.options), dump(n.ipam_options), n.attachable, n.no_ipv4);
        if (!n.v6) {
            s += "null}";
            continue;
        }
        const V6& v = *n.v6;
        auto range6 = v.ip_range ? "[" + dump(bytes_json(v.ip_range->first)) + "," + std::to_string(v.ip_range->second) + "]"
                                 : std::string("null");
        nlohmann::json aux6 = nlohmann::json::object();
        for (const auto& [k, a] : v.aux) aux6[k] = bytes_json(a);
        s += fmt::format("{{\"subnet\":{},\"prefix\":{},\"gateway\":{},\"user_subnet\":{},\"ip_range\":{},\"aux\":{}}}}}",
                         dump(bytes_json(v.subnet)), v.prefix, dump(bytes_json(v.gateway)), v.user_subnet, range6, dump(aux6));
    }
    return s + "]";
}

// All or nothing: one malformed record makes the result empty instead of being skipped, so a
// caller never gets a partial list.
std::optional<std::vector<Network>> decode(std::string_view text) {
    auto doc = jr::read(text, jr::Shape::list_of(NET_REC), jr::STORED_DEPTH);
    if (!doc) return std::nullopt;
    std::vector<Network> out;
    for (const auto& o : *doc) {
        Network n;
        n.id = o.at("id").get<std::string>();
        n.name = o.at("name").get<std::string>();
        n.driver = o.at("driver").get<std::string>();
        n.bridge = o.at("bridge").get<std::string>();
        auto subnet = addr_of<4>(o.at("subnet")), gateway = addr_of<4>(o.at("gateway"));
        auto prefix = o.at("prefix").get<std::uint64_t>();
        // The field is declared as u16, so the real limit is checked here, before the value is
        // narrowed to eight bits. Masks and block sizes rely on it.
        if (!subnet || !gateway || prefix > 32) return std::nullopt;
        n.subnet = *subnet;
        n.gateway = *gateway;
        n.prefix = static_cast<std::uint8_t>(prefix);
        n.created_ns = o.at("created_ns").get<std::uint64_t>();
        n.labels = value(o, "labels");
        n.internal = flag(o, "internal");
        n.user_subnet = flag(o, "user_subnet");
        if (!range_of<4>(value(o, "ip_range"), n.ip_range) || !aux_of<4>(value(o, "aux"), n.aux)) return std::nullopt;
        n.options = value(o, "options");
        n.ipam_options = value(o, "ipam_options");
        n.attachable = flag(o, "attachable");
        n.no_ipv4 = flag(o, "no_ipv4");
        if (auto v = value(o, "v6"); !v.is_null()) {
            V6 six;
            auto s6 = addr_of<16>(v.at("subnet")), g6 = addr_of<16>(v.at("gateway"));
            auto p6 = v.at("prefix").get<std::uint64_t>();
            if (!s6 || !g6 || p6 > 128) return std::nullopt;
            six.subnet = *s6;
            six.gateway = *g6;
            six.prefix = static_cast<std::uint8_t>(p6);
            six.user_subnet = flag(v, "user_subnet");
            if (!range_of<16>(value(v, "ip_range"), six.ip_range) || !aux_of<16>(value(v, "aux"), six.aux)) return std::nullopt;
            n.v6 = std::move(six);
        }
        out.push_back(std::move(n));
    }
    return out;
}

void Networks::save() const {
    // A failed write is only logged; the caller is not told, and the table in memory stays as it
    // is.
    if (auto w = util::write_atomic(path, encode(list), 0600); !w)
        diag::error("saving networks failed", {{"error", w.error().text()}});
}

Networks boot_table(const std::filesystem::path& data_root, std::vector<Network> saved, bool ipv6_bridge) {
    // Must come before the used subnets are collected: a built-in without a bridge has prefix 0,
    // which overlaps everything and would leave no subnet free.
    std::erase_if(saved, [](const Network& n) { return Network::builtin(n.name); });
    std::vector<std::pair<Ip4, std::uint8_t>> used;
    std::vector<std::pair<Ip6, std::uint8_t>> used6;
    for (const auto& n : saved) {
        used.emplace_back(n.subnet, n.prefix);
        if (n.v6) used6.emplace_back(n.v6->subnet, n.v6->prefix);
    }
    auto sub = free_subnet(used, true).value_or(std::pair(Ip4{172, 17, 0, 0}, std::uint8_t{16}));
    Ip4 gw = u32_ip4(ip4_u32(sub.first) + 1);
    Network bridge = builtin("bridge", "bridge", "zarv0", sub.first, gw);
    bridge.prefix = sub.second;

    Networks t;
    std::string root = util::lossy_utf8(data_root.native());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(root.data()), root.size(), digest);
    // 0xfd marks a locally assigned unique local address. Five digest bytes of the data root
    // complete the /48, so the same root keeps its prefix across restarts and different roots get
    // different ones in practice.
    t.ula_prefix[0] = 0xfd;
    for (int i = 0; i < 5; ++i) t.ula_prefix[static_cast<std::size_t>(i + 1)] = digest[i];
    if (ipv6_bridge) {
        // When no /64 is free the bridge simply stays without IPv6; start-up goes on.
        if (auto s6 = free_subnet6(t.ula_prefix, "bridge", used6)) {
            V6 v;
            v.subnet = *s6;
            v.prefix = 64;
            v.gateway = u128_ip6(ip6_u128(*s6) + 1);
            bridge.v6 = std::move(v);
        }
    }
    // The built-ins go in first, so when an id prefix matches several networks `find` prefers them
    // to the saved ones.
    t.list.push_back(std::move(bridge));
    t.list.push_back(builtin("host", "host", std::nullopt, {}, {}));
    t.list.push_back(builtin("none", "null", std::nullopt, {}, {}));
    for (auto& n : saved) t.list.push_back(std::move(n));
    t.path = data_root / "networks.json";
    return t;
}

}  // namespace zarv::daemon::network
