// Container domains: which running container a host name of the local domain reaches, the
// list of those names, and the ports a container listens on.
#include <set>

#include "daemon/engine/engine.hpp"
#include "net/dns.hpp"
#include "util/text.hpp"

namespace zarv::daemon::engine {

namespace {

// A missing key, a value that is not a string and an empty string all come back as an empty
// string; callers that must tell them apart ask has_label_string first.
std::string label(const Spec& s, const char* key) {
    if (!s.labels.is_object()) return {};
    auto it = s.labels.find(key);
    return it != s.labels.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_label_string(const Spec& s, const char* key) {
    if (!s.labels.is_object()) return false;
    auto it = s.labels.find(key);
    return it != s.labels.end() && it->is_string();
}

// A name of the "dev.zarv.domain" label without a trailing local domain.
std::string bare(std::string_view part) {
    std::string p(util::trim(part));
    // The suffix starts with a dot, so only whole trailing labels are cut, ignoring case, and the
    // break limits it to one cut. A part that is nothing but the suffix becomes empty.
    for (std::string_view d : {net::dns::LOCAL_DOMAIN, net::dns::LOOPBACK_DOMAIN}) {
        std::string suffix = "." + std::string(d);
        if (p.size() >= suffix.size() && util::iequals(std::string_view(p).substr(p.size() - suffix.size()), suffix)) {
            p.resize(p.size() - suffix.size());
            break;
        }
    }
    return p;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty string.
// The result therefore has at least one element, which domains() relies on when it takes [0].
std::vector<std::string> split_commas(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        auto c = s.find(',');
        out.emplace_back(s.substr(0, c));
        if (c == std::string_view::npos) return out;
        s.remove_prefix(c + 1);
    }
}

}  // namespace

// Strips the port and the domain suffix from the host, then scans the table under the state lock.
// The first running container that matches decides the answer, even when it has no address.
std::optional<DomainTarget> Engine::route(std::string_view host) {
    std::string h = util::ascii_lower(host.substr(0, host.find(':')));
    std::string wanted;
    bool found = false;
    for (std::string_view d : {net::dns::LOOPBACK_DOMAIN, net::dns::LOCAL_DOMAIN}) {
        std::string suffix = "." + std::string(d);
        // Strictly longer, so the suffix alone, with no name before it, is not a match. ends_with
        // is case-sensitive, which is why the host was lowered first.
        if (h.size() > suffix.size() && h.ends_with(suffix)) {
            wanted = h.substr(0, h.size() - suffix.size());
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    auto st = lock();
    for (const auto& [id, c] : st->containers) {
        if (c.status != Status::Running) continue;
        bool match = false;
        if (has_label_string(*c.spec, "dev.zarv.domain"))
            for (const auto& part : split_commas(label(*c.spec, "dev.zarv.domain"))) {
                std::string b = bare(part);
                match |= !b.empty() && util::iequals(b, wanted);
            }
        match |= util::iequals(c.name, wanted);
        // A compose service answers to "service.project", for example "web.shop" for service web
        // in project shop.
        match |= util::iequals(label(*c.spec, "com.docker.compose.service") + "." + label(*c.spec, "com.docker.compose.project"), wanted);
        // An id prefix counts from 12 characters up, the length of the short id; a shorter one
        // could be mistaken for an ordinary name.
        match |= wanted.size() >= 12 && id.starts_with(wanted);
        if (!match) continue;
        DomainTarget t;
        // On the host network the container has no address of its own, so it is reached over
        // loopback.
        if (c.spec->network_mode == "host") t.ip = {127, 0, 0, 1};
        else if (c.ip) t.ip = *c.ip;
        else return std::nullopt;
        t.id = id;
        for (const auto& b : c.spec->ports)
            if (b.proto != "udp") t.published.push_back(b.container_port);
        t.exposed = c.spec->exposed;
        if (has_label_string(*c.spec, "dev.zarv.http.port")) {
            // A value that does not parse or is above 65535 leaves http_port as it was.
            auto n = util::parse_u64(label(*c.spec, "dev.zarv.http.port"));
            if (n && *n <= 65535) t.http_port = static_cast<std::uint16_t>(*n);
        }
        return t;
    }
    return std::nullopt;
}

std::vector<std::string> Engine::domains() {
    std::string suffix(net::dns::installed() ? net::dns::LOCAL_DOMAIN : net::dns::LOOPBACK_DOMAIN);
    std::vector<std::string> out;
    {
        auto st = lock();
        for (const auto& [id, c] : st->containers) {
            if (c.status != Status::Running) continue;
            std::string name;
            // Only the first name of the label is listed, though route() accepts each of them.
            // When that one is empty, the container's name stands in.
            if (has_label_string(*c.spec, "dev.zarv.domain")) name = bare(split_commas(label(*c.spec, "dev.zarv.domain"))[0]);
            if (name.empty()) name = c.name;
            out.push_back(name + "." + suffix);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Reads lines laid out as in Linux's /proc/net/tcp and tcp6: the second field is the local address
// and port in hex, the fourth the socket state. The sets remove duplicates and put the ports in
// ascending order.
Listening parse_listening(const std::vector<std::string>& lines, std::string_view network_mode) {
    std::set<std::uint16_t> tcp, local;
    for (const auto& line : lines) {
        std::vector<std::string_view> f;
        std::string_view rest = line;
        while (!rest.empty()) {
            auto s = rest.find_first_not_of(" \t");
            if (s == std::string_view::npos) break;
            rest.remove_prefix(s);
            auto e = rest.find_first_of(" \t");
            f.push_back(rest.substr(0, e));
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
        }
        // 0A is the listening state. The table's header line fails this test too.
        if (f.size() < 4 || f[3] != "0A") continue;
        auto colon = f[1].find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view addr = f[1].substr(0, colon), port_hex = f[1].substr(colon + 1);
        unsigned port = 0;
        // These checks, and the one on the address below, keep std::stoul from throwing.
        if (port_hex.empty() || port_hex.size() > 4 || port_hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            continue;
        port = static_cast<unsigned>(std::stoul(std::string(port_hex), nullptr, 16));
        if (port == 0) continue;
        if (addr.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
        // The kernel prints each 32-bit word in the host's byte order, here little-endian, so the
        // lowest byte comes first: 0100007F becomes 127, 0, 0, 1. Call it only once the address
        // length is known to be 8 or 32.
        auto word = [&](std::size_t i) {
            auto v = static_cast<std::uint32_t>(std::stoul(std::string(addr.substr(i * 8, 8)), nullptr, 16));
            return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        };
        bool reachable;
        if (addr.size() == 8) {
            reachable = word(0)[0] != 127;
        } else if (addr.size() == 32) {
            std::array<std::uint8_t, 16> b{};
            for (std::size_t i = 0; i < 4; ++i) {
                auto w = word(i);
                std::copy(w.begin(), w.end(), b.begin() + static_cast<std::ptrdiff_t>(i * 4));
            }
            bool zero = std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
            bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
            reachable = zero || (mapped && b[12] != 127);
        } else {
            continue;
        }
        if (reachable || network_mode == "host") tcp.insert(static_cast<std::uint16_t>(port));
        else local.insert(static_cast<std::uint16_t>(port));
    }
    Listening out;
    // With no network of its own, the container has no port to offer as reachable: tcp stays empty
    // and everything goes to local, the otherwise reachable ports first.
    if (network_mode == "none" || network_mode.starts_with("container:")) {
        out.local.assign(tcp.begin(), tcp.end());
        for (auto p : local)
            if (!tcp.contains(p)) out.local.push_back(p);
        return out;
    }
    out.tcp.assign(tcp.begin(), tcp.end());
    // A port bound on both a reachable and a loopback address is listed once, under tcp.
    for (auto p : local)
        if (!tcp.contains(p)) out.local.push_back(p);
    return out;
}

Result<Listening> Engine::listening(std::string_view reference) {
    auto id = resolve(reference);
    if (!id) return fail(id.error());
    if (!is_running(*id)) return fail(Error::conflict(fmt::format("Container {} is not running", id->substr(0, 12))));
    std::string mode;
    {
        // The lock ends with this block, so the VM query below does not hold up other users of the
        // state. If the container has gone since the check, mode stays empty.
        auto st = lock();
        if (auto it = st->containers.find(*id); it != st->containers.end()) mode = it->second.spec->network_mode;
    }
    auto link = vm();
    if (!link) return fail(link.error());
    auto r = (*link)->call<vmlink::Reply::Listening>(zarv_proto::Msg{zarv_proto::ListenQuery{*id}});
    if (!r) return fail(r.error());
    return parse_listening(r->lines, mode);
}

}  // namespace zarv::daemon::engine
