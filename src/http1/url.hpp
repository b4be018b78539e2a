// Absolute http and https URLs as the client sends them, and percent-encoding of query values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace http1 {

struct Url {
    std::string scheme;    // lower case
    std::string host;      // without brackets for IPv6
    std::uint16_t port = 0;
    std::string target;    // path and query, "/" at least
    std::string userinfo;  // "user:password" as written, percent-encoded

    // "http://host:port/path?query"; other schemes are accepted (proxies: "socks5") but have no default port.
    static util::Result<Url> parse(std::string_view text);

    // host, or "[v6]", with ":port" unless it is the scheme's default.
    std::string authority() const;
    std::string text() const;  // scheme://authority target
    // The URL without its query.
    std::string without_query() const;
    bool secure() const { return scheme == "https"; }
};

std::uint16_t default_port(std::string_view scheme);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view value);
std::string percent_decode(std::string_view value);
// `url` with "name=value" pairs added to its query, each percent-encoded.
std::string add_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params);
// The pairs as an application/x-www-form-urlencoded body.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params);

// `location` (absolute, or relative to `base`) resolved against `base`.
util::Result<Url> resolve_reference(const Url& base, std::string_view location);

}  // namespace http1
