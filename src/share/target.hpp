// Resolving a share target: a port, a HOST:PORT, or a running container's published port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "share/tunnel.hpp"
#include "util/error.hpp"

namespace zarv::share {

// A port ("3000") or HOST:PORT; nothing for any other text.
std::optional<Target> port_or_addr(std::string_view text);

// The first published TCP port of a running container, from its inspect answer.
util::Result<Target> container_from(std::string_view given, const nlohmann::json& inspect);

}  // namespace zarv::share
