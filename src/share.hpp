// Public links through the relay: the command, and what other parts use of the share settings and
// of the sharing service's REST client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::share {

util::Result<void> run(std::span<const std::string> args);
// True when the word is a port (1 to 65535) or a "HOST:PORT" form.
bool port_or_addr(std::string_view word);

// The share settings ("share.json").
struct Config {
    std::optional<std::string> server;
    std::optional<std::string> token;  // the sign-in token
};

// ZARV_SHARE_CONFIG, else ".zarv/share.json" in the home folder; nothing changed or made. Never
// fails: a missing or broken file gives an empty config. ZARV_SHARE_TOKEN replaces the token.
Config read_config();

// Where the sharing service is reached.
struct Server {
    std::string host;  // lower case: the TLS server name and the Host header
    std::uint16_t port = 443;
};
// ZARV_SHARE_SERVER, else the settings' server, else the built-in service.
Server server(const Config& config);

struct Answer {
    std::uint16_t status = 0;
    nlohmann::json body;  // null when the body is not JSON
};
// One request over TLS to the service; an error only when the connection or transfer fails.
// ZARV_SHARE_CA names extra trusted certificates.
util::Result<Answer> api(const Server& server, std::string_view method, std::string_view path,
                         const std::optional<nlohmann::json>& body, const std::optional<std::string>& token);

}  // namespace zarv::share
