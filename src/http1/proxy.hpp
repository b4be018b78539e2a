// A proxy for the client: its address and kind, credentials, and the hosts it does not serve.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace http1 {

struct Proxy {
    std::string scheme;  // "http", "https", "socks5", …; only http and https are used for tunnels
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    std::vector<std::string> no_proxy;  // entries that parsed: "*", host or ".domain", IP, CIDR

    // "http://user:pw@host:port"; a URL without scheme is taken as http. A missing port is the
    // kind's default (80 for http, 443 for https, 1080 for socks).
    static util::Result<Proxy> parse(std::string_view url);
    // ALL_PROXY, HTTPS_PROXY, HTTP_PROXY (each also in lower case), the first one set; NO_PROXY
    // or no_proxy for exceptions. Nothing when none is set or the value does not parse.
    static std::optional<Proxy> from_env();

    // Adds one no-proxy entry; false (and nothing added) when it is not a host, domain or address pattern.
    bool add_no_proxy(std::string_view entry);
    // Whether `host` (a name or an IP literal, no port) is to be reached directly.
    bool excludes(std::string_view host) const;
    bool tunnels() const { return scheme == "http" || scheme == "https"; }
    std::string text() const;  // scheme://host:port, without credentials
};

}  // namespace http1
