// The share client's settings file ("share.json"), where the sharing service is reached, and the
// identity values its hello carries (device id, machine id, host name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace zarv::share {

struct Config {
    std::optional<std::string> server;
    std::optional<std::string> token;  // the sign-in token
    std::optional<std::string> login;  // the account saved with the token
    std::string device;                // 32 lower-case hex digits once made
};

// Where the sharing service is reached.
struct Server {
    std::string host;  // lower case: the TLS server name and the Host header
    std::uint16_t port = 443;
    std::string connect;  // host:port that is dialled; empty: the host and port
};

// ZARV_SHARE_CONFIG, else ".zarv/share.json" in HOME (or USERPROFILE).
util::Result<std::filesystem::path> config_path();

// The settings without creating or changing anything; never fails: a missing or broken file gives
// an empty config. ZARV_SHARE_TOKEN replaces the token in memory.
Config read_config();

// The settings, with a device id made and saved when the file has none. A malformed file is an
// error and stays as it is.
util::Result<Config> load();

// Replaces the settings file with `config` (the process's ZARV_SHARE_TOKEN is the caller's to keep out).
util::Result<void> save(const Config& config);

// Load, change, save under the settings lock, so that two changes (a sign-in and a device id,
// two processes signing in) never lose one another. `change` sees the file's own values, never
// ZARV_SHARE_TOKEN; the result is the saved config with ZARV_SHARE_TOKEN applied.
util::Result<Config> update(const std::function<void(Config&)>& change);

// The pretty-printed file text (members in the order server, token, login, device).
std::string config_text(const Config& config);

// ZARV_SHARE_SERVER, else the settings' server, else the built-in service; ZARV_SHARE_CONNECT
// changes only where the connection goes.
Server server(const Config& config);

// 24 hex digits of a digest of this machine's identity; the device id when it has none.
std::string machine_id(const std::string& device);

// The computer's name: at most 64 characters, no control characters. Cached for the process.
std::string host_name();

// "shares" beside the settings file: the command line's traffic files.
util::Result<std::filesystem::path> traffic_dir();

}  // namespace zarv::share
