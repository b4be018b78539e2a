// Host options for the guest: the resource limits, kernel parameters, devices, device rules and
// extra groups of a container's host configuration, as tab-separated option lines for the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::daemon::hostopts {

// The option lines of the stored host options, or the first error met. `host_network`: the
// container shares the VM's own network namespace. Its errors are of kind invalid_input.
[[nodiscard]] util::Result<std::vector<std::string>> guest_lines(const nlohmann::json& opts, bool host_network);

// 1 to 3 characters, each "r", "w" or "m".
bool valid_perms(std::string_view perms);

// A string as a list of one; an array's string elements; anything else nothing.
std::vector<std::string> strings(const nlohmann::json& value);

// The refusal of a create request that asks for GPUs or other devices; nothing when it does not.
std::optional<std::string> check_device_requests(const nlohmann::json& host_config);

// A stored member as inspection shows it (an empty array for absent "Ulimits" and "Devices").
nlohmann::json inspect(const nlohmann::json& opts, std::string_view member);

}  // namespace zarv::daemon::hostopts
