// The cluster's settings ("k8s.json" in the per-user state folder) and the facts by which everyone
// finds its node. A library of its own so that the engine can read the settings too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace zarv::k8s {

// The node container and its volume.
inline constexpr std::string_view NODE = "zarv-k8s";
// The API server's port when none is set.
inline constexpr std::uint16_t DEFAULT_PORT = 6443;
// The label the node is created with, holding the host port it was given.
inline constexpr std::string_view PORT_LABEL = "dev.zarv.k8s.port";

struct Config {
    bool lan = false;                   // publish the API server on every interface, not loopback only
    std::vector<std::string> tls_san;   // extra names for the API server's certificate
    std::optional<std::uint16_t> port;  // absent: DEFAULT_PORT

    std::uint16_t effective_port() const { return port.value_or(DEFAULT_PORT); }
    bool operator==(const Config&) const = default;
};

// "k8s.json" in the state folder; "HOME is not set" when HOME is unset (an empty HOME gives a relative path).
util::Result<std::filesystem::path> config_path();

// The settings as the file holds them, read afresh on every call: the defaults when there is no file
// or it cannot be read or parsed whole (that is logged, once for each new fault). Never fails.
Config config();

// A settings file's text: an object with "lan", "tls_san" and "port" (null: absent), or an array of them in
// that order; members missing take their defaults and unknown ones are ignored. Fails, saying why, on
// anything else (wrong types, a port out of range, a member twice, text after the value).
util::Result<Config> parse_config(std::string_view text);

// The file's text: compact JSON, "lan", "tls_san", then "port" only when it is set.
std::string config_text(const Config& c);

// Writes the file whole through a temporary file and a rename, making its folder when missing, so a
// reader sees either the old settings or the new ones and a failed write leaves the old file as it was.
util::Result<void> save_config(const Config& c);

// Whether a text may be an extra certificate name: an IPv4 or IPv6 address, or a DNS name whose labels
// may be led by "*." wildcards.
bool valid_san(std::string_view name);

// The host port of the node's API server from its inspect answer: the published "6443/tcp" binding,
// else the port label; absent when neither is there or the chosen one is not a port number.
std::optional<std::uint16_t> bound_port(const nlohmann::json& inspect);

}  // namespace zarv::k8s
