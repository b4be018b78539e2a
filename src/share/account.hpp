// The account operations of the sharing service: device-code sign-in, the account, sign-out,
// reserved names and live tunnels.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "share/settings.hpp"
#include "util/error.hpp"

namespace zarv::share {

struct LoginStart {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::chrono::seconds interval{5};
    std::chrono::steady_clock::time_point deadline;
};

struct LoginPending {
    std::chrono::seconds wait;
};
struct LoginDone {
    std::string login;
};
using LoginPoll = std::variant<LoginPending, LoginDone>;

util::Result<LoginStart> login_start();
util::Result<LoginPoll> login_poll(const LoginStart& start);
// Saves the answer's token and login when it has both; `config` gets them too.
util::Result<std::string> finish_login(Config& config, std::uint16_t status, const nlohmann::json& body);
util::Result<nlohmann::json> whoami();
util::Result<void> logout();

struct ReservedName {
    std::string name;
    std::string url;
    bool in_use = false;
    bool pending = false;
    std::string created_at;
};
struct RefusedName {
    std::string name;
    std::string reason;
};
struct Names {
    std::optional<std::uint64_t> limit;
    std::vector<ReservedName> items;
    std::vector<RefusedName> refused;
};

struct LiveTunnel {
    std::string name, label, url, machine, device, host, kind, client, target;
    std::uint64_t started = 0;
};
struct LiveTunnels {
    std::optional<std::uint64_t> limit;
    std::vector<LiveTunnel> items;
};

ReservedName reserved_name(const nlohmann::json& j);
LiveTunnel live_tunnel(const nlohmann::json& j);

util::Result<Names> names();
util::Result<ReservedName> reserve(const std::string& name);
util::Result<void> release(const std::string& name);
// Whether the service says `name` can be reserved (only a 200 with "available" true).
util::Result<bool> name_available(const std::string& name);
// Kind unsupported when the service has no listing.
util::Result<LiveTunnels> tunnels();
util::Result<void> close_tunnel(const std::string& name);

// Every byte but letters, digits and "-._~" as %XX: a name stays one path segment or query value.
std::string path_segment(std::string_view text);

}  // namespace zarv::share
