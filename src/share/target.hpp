// A resolved share target: where visitors' connections go, a name hint, and the text shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::share {

struct Target {
    std::string addr;   // host:port visitors are relayed to
    std::string name;   // a readable word for the target; empty when there is none
    std::string label;  // shown for the target, and sent as the hello's target
};

// A port ("3000") or HOST:PORT; nothing for any other text.
std::optional<Target> port_or_addr(std::string_view text);

// The first published TCP port of a running container, from its inspect answer.
util::Result<Target> container_from(std::string_view given, const nlohmann::json& inspect);

}  // namespace zarv::share
