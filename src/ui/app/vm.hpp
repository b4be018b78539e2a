// The VM panel poll and the small readers behind the window's status displays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarv::ui {

// GET /info (background): "vm" then "state", or "stopped" alone when the engine does not answer.
void vm_panel(bool& reached);
// {"type":"state","state":"stopped","error":…}
std::string state(std::string_view error);
std::string status_event();
std::string domains_event();

using PortPairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
// Ports the container listens on without publishing them: (container port, host port or 0).
std::optional<PortPairs> listening(std::string_view id);
std::string listening_event(std::string_view id, std::string_view name, const PortPairs& pairs, bool offer);
// Thread body after a run that published nothing: at most one "listening" offer within ~10 s.
void offer_listening(std::string id, std::string name);

// Read (and with a body, first save) the VM's resources and the proxy settings.
void resources(const std::optional<nlohmann::json>& body);
void proxy(const std::optional<nlohmann::json>& body);

}  // namespace zarv::ui
