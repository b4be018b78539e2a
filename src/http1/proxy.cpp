/*
 * Builds a Proxy from a URL or from the environment and decides which hosts bypass it. Bypass
 * entries are checked and normalised when added, but kept as text, so excludes() parses each one
 * again for every host it is asked about. Both sides lower-case their input, and an address is
 * compared with address patterns, a name with domain patterns; only "*" covers both.
 */
#include "http1/proxy.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <fmt/format.h>

#include "http1/url.hpp"
#include "util/text.hpp"

namespace http1 {

namespace {

// An address with its prefix length. The bytes are in network order, and an IPv4 address fills
// just the first four.
struct Cidr {
    int family = 0;
    unsigned char bytes[16] = {};
    int bits = 0;
};

// A text without a slash gets the full prefix, 32 or 128, so matching against it means equality.
// Brackets are stripped after the prefix, which lets "[::1]/128" parse. Names give nullopt, and
// callers use that to tell names from addresses.
std::optional<Cidr> parse_ip_or_cidr(std::string_view text) {
    std::string s(text);
    int bits = -1;
    if (std::size_t slash = s.find('/'); slash != std::string::npos) {
        auto n = util::parse_u64(s.substr(slash + 1));
        if (!n) return std::nullopt;
        bits = static_cast<int>(*n);
        s.resize(slash);
    }
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    Cidr c;
    if (inet_pton(AF_INET, s.c_str(), c.bytes) == 1) {
        c.family = AF_INET;
        c.bits = bits < 0 ? 32 : bits;
        if (c.bits > 32) return std::nullopt;
        return c;
    }
    if (inet_pton(AF_INET6, s.c_str(), c.bytes) == 1) {
        c.family = AF_INET6;
        c.bits = bits < 0 ? 128 : bits;
        if (c.bits > 128) return std::nullopt;
        return c;
    }
    return std::nullopt;
}

bool cidr_contains(const Cidr& net, const Cidr& ip) {
    if (net.family != ip.family) return false;
    int full = net.bits / 8, rest = net.bits % 8;
    if (std::memcmp(net.bytes, ip.bytes, static_cast<std::size_t>(full)) != 0) return false;
    // A whole-byte prefix must stop here: for /128, `full` is 16, one past the end of the array.
    if (rest == 0) return true;
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

// Upper-case letters are refused, so the caller has to lower-case first.
bool is_domain(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
    return s.find("..") == std::string_view::npos;
}

}  // namespace

util::Result<Proxy> Proxy::parse(std::string_view url) {
    std::string text(util::trim(url));
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto u = ZARV_TRY(Url::parse(text));
    Proxy p;
    p.scheme = u.scheme;
    if (p.scheme == "socks") p.scheme = "socks5";
    if (p.scheme != "http" && p.scheme != "https" && !p.scheme.starts_with("socks"))
        return util::fail(util::Kind::invalid_input, fmt::format("unsupported proxy kind {}", u.scheme));
    p.host = u.host;
    p.port = u.port;
    if (!u.userinfo.empty()) {
        // The split comes before decoding, so a "%3A" inside the user name is not taken for the
        // separator.
        std::size_t colon = u.userinfo.find(':');
        p.user = percent_decode(u.userinfo.substr(0, colon));
        if (colon != std::string::npos) p.password = percent_decode(u.userinfo.substr(colon + 1));
    }
    return p;
}

std::optional<Proxy> Proxy::from_env() {
    static constexpr const char* names[] = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY",
                                            "https_proxy", "HTTP_PROXY", "http_proxy"};
    for (const char* name : names) {
        auto v = util::env(name);
        if (!v || util::trim(*v).empty()) continue;
        auto p = Proxy::parse(*v);
        // A set but unparsable variable ends the search; later names are not tried in its place.
        if (!p) return std::nullopt;
        auto np = util::env("NO_PROXY");
        if (!np) np = util::env("no_proxy");
        if (np) {
            std::string_view rest = *np;
            while (!rest.empty()) {
                std::size_t c = rest.find(',');
                // Entries that add_no_proxy refuses are dropped without failing the proxy.
                p->add_no_proxy(util::trim(rest.substr(0, c)));
                if (c == std::string_view::npos) break;
                rest.remove_prefix(c + 1);
            }
        }
        return *p;
    }
    return std::nullopt;
}

bool Proxy::add_no_proxy(std::string_view entry) {
    std::string e = util::ascii_lower(util::trim(entry));
    if (e == "*" || parse_ip_or_cidr(e)) {
        no_proxy.push_back(e);
        return true;
    }
    // "*.example.com" is stored as ".example.com", which excludes() treats just like
    // "example.com".
    if (e.starts_with("*.")) e.erase(0, 1);
    std::string_view bare = e;
    if (bare.starts_with('.')) bare.remove_prefix(1);
    if (!is_domain(bare)) return false;
    no_proxy.push_back(e);
    return true;
}

bool Proxy::excludes(std::string_view host_in) const {
    std::string host = util::ascii_lower(host_in);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto ip = parse_ip_or_cidr(host);
    for (const auto& e : no_proxy) {
        if (e == "*") return true;
        if (auto net = parse_ip_or_cidr(e)) {
            if (ip && cidr_contains(*net, *ip)) return true;
            continue;
        }
        if (ip) continue;
        std::string_view d = e;
        if (d.starts_with('.')) d.remove_prefix(1);
        if (host == d) return true;
        // The dot test keeps matches on label boundaries: for "example.com", "a.example.com" has
        // "." before the suffix and matches, while "notexample.com" has "t" there and does not.
        if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
    }
    return false;
}

std::string Proxy::text() const {
    // Brackets keep the colons of an IPv6 host apart from the port.
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return fmt::format("{}://{}:{}", scheme, h, port);
}

}  // namespace http1
