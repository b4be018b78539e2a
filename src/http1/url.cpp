/*
 * Splits URL text into checked parts, builds text back from those parts, and resolves a location
 * against a base URL. Parsing takes scheme, authority and path in turn, and a failed check ends it
 * with the invalid_input error of bad_url. default_port works in both directions: parse fills in a
 * missing port from it, and authority() leaves that same port out again. resolve_reference hands a
 * location that names its own host to parse, and otherwise replaces the target in a copy of the
 * base. The encoding helpers work on plain strings, and add_query gets its pairs from form_encode.
 */
#include "http1/url.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace http1 {

namespace {
auto bad_url(std::string_view text) {
    return util::fail(util::Kind::invalid_input, fmt::format("invalid URL {:?}", text));
}
}  // namespace

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    if (scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") return 1080;
    return 0;
}

util::Result<Url> Url::parse(std::string_view text) {
    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return bad_url(text);
    Url u;
    u.scheme = util::ascii_lower(text.substr(0, sep));
    for (char c : u.scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return bad_url(text);
    std::string_view rest = text.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (std::size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    // The last "@" separates the user information, so "a@b@h" yields "a@b" and the host "h".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is looked for after the closing bracket:
    // "[::1]:8080" gives "::1" and "8080".
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return bad_url(text);
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad_url(text);
            port = after.substr(1);
        }
    } else {
        std::size_t colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (u.host.empty()) return bad_url(text);
    // Blanks and control bytes are refused here and in the path below, so text built from the
    // parts cannot pick up a space or a line break from them.
    for (char c : u.host) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f || c == '/' || c == '\\' || c == '@') return bad_url(text);
    }
    u.host = util::ascii_lower(u.host);
    if (!port.empty()) {
        auto n = util::parse_u64(port);
        if (!n || *n == 0 || *n > 65535 || port.front() == '+') return bad_url(text);
        u.port = static_cast<std::uint16_t>(*n);
    } else {
        u.port = default_port(u.scheme);
        if (u.port == 0) return bad_url(text);
    }
    for (char c : path) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) return bad_url(text);
    }
    // The target has to start with "/", so "?a=1" becomes "/?a=1".
    u.target = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
    return u;
}

// A colon in the host marks IPv6 and brings the brackets back. With https, port 443 is left out
// and 8443 is appended.
std::string Url::authority() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != default_port(scheme)) h += fmt::format(":{}", port);
    return h;
}

// The user information is left out, so parsing this text again does not restore it.
std::string Url::text() const { return scheme + "://" + authority() + target; }

std::string Url::without_query() const {
    std::string t = target.substr(0, target.find('?'));
    return scheme + "://" + authority() + t;
}

std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up are negative, and the shift below would index
        // outside `hex`. As unsigned, 0xC3 gives "%C3".
        auto b = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::string percent_decode(std::string_view value) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // An escape needs two hex digits after the "%". Otherwise the "%" is copied as it stands,
        // so "%4" and "%zz" come out unchanged.
        if (value[i] == '%' && i + 2 < value.size()) {
            int h = hexval(value[i + 1]);
            int l = hexval(value[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

std::string add_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
    if (params.empty()) return url;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode(params);
    return url;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += percent_encode(k);
        out += '=';
        out += percent_encode(v);
    }
    return out;
}

util::Result<Url> resolve_reference(const Url& base, std::string_view location) {
    if (location.find("://") != std::string_view::npos && location.find("://") < location.find_first_of("/?"))
        return Url::parse(location);
    if (location.starts_with("//")) return Url::parse(base.scheme + ":" + std::string(location));
    Url u = base;
    if (location.starts_with("/")) {
        u.target = std::string(location);
    } else if (location.starts_with("?")) {
        u.target = base.target.substr(0, base.target.find('?')) + std::string(location);
    } else {
        std::string path = base.target.substr(0, base.target.find('?'));
        // Keeps everything up to the last slash: a base target of "/a/b?x=1" with the location "c"
        // gives "/a/c".
        path = path.substr(0, path.rfind('/') + 1);
        u.target = path + std::string(location);
    }
    if (std::size_t hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
    for (char c : u.target) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) return bad_url(location);
    }
    return u;
}

}  // namespace http1
