// The user's proxy choice ("proxy.json": the system's settings, a custom proxy, or none) and the
// proxy in force, for registry traffic, new containers and the /zarv/proxy endpoints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::net::proxy {

// The name under which containers reach the Mac.
inline constexpr std::string_view HOST_INTERNAL = "host.docker.internal";

struct Effective {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::vector<std::string> no_proxy;
    bool pac = false;  // reported only: no auto-configuration script is fetched

    bool operator==(const Effective&) const = default;
};

// "<state folder>/proxy.json"; nothing without HOME.
std::optional<std::filesystem::path> path();
// The five settings with normalised values, keys in alphabetical order. Never fails.
nlohmann::json settings();
// The settings as `settings` reads them back from any JSON value (exposed for tests).
nlohmann::json normalise(const nlohmann::json& raw);
// The proxy in force; reused for up to 10 seconds while the settings stay the same.
Effective effective();
// The proxy lines for a new container's environment: empty unless the settings ask for it.
std::vector<std::string> container_env();
// The proxy URL for registry traffic with the hosts that go without; nothing for no proxy.
std::optional<std::pair<std::string, std::vector<std::string>>> for_registry();
// The answer of GET /zarv/proxy.
nlohmann::json report();
// Writes the settings (texts trimmed) as the file's whole content and forgets the cached answer.
util::Result<void> save(const nlohmann::json& settings);
// Makes the next `effective` compute afresh.
void forget();

// The proxy the lines of `scutil --proxy` describe (exposed for tests).
Effective parse_system(std::string_view text);

}  // namespace zarv::net::proxy
