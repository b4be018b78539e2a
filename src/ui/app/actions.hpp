// Running an image with one click and the container actions of the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::ui {

// Whether the port can be bound on this machine now ("tcp" or "udp" on 0.0.0.0).
bool free_on_mac(std::uint16_t port, std::string_view proto);
// Whether an exposed port key ("80/tcp", "53/udp", "8080") names a port free here.
bool same_ports(std::string_view key);
// Creates a container of the image, binding each key to its own host port, and starts it; a
// container that fails to start is removed. The new container's id.
util::Result<std::string> create_and_start(const std::string& image, const std::vector<std::string>& keys,
                                           const std::vector<std::string>& env);

// The engine thread's handlers.
void run_cmd(const std::string& image, const std::vector<std::string>& env);
void container_cmd(const std::string& action, const std::string& id);
void ports_cmd(const std::string& id, const nlohmann::json& ports);
void env_cmd(const std::string& id, const std::vector<std::string>& env);

}  // namespace zarv::ui
