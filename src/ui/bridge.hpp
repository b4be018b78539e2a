#pragma once
// The bridge's table (bridge.def) as C++: the commands the page may send and the events it knows.

#include <algorithm>
#include <array>
#include <string_view>

namespace zarv::ui::bridge {

inline constexpr std::array COMMANDS{
#define ZARV_COMMAND(name, group) std::string_view(name),
#define ZARV_EVENT(name)
#include "ui/bridge.def"
#undef ZARV_COMMAND
#undef ZARV_EVENT
};

inline constexpr std::array EVENTS{
#define ZARV_COMMAND(name, group)
#define ZARV_EVENT(name) std::string_view(name),
#include "ui/bridge.def"
#undef ZARV_COMMAND
#undef ZARV_EVENT
};

// Exact, case and all: "Refresh" or "refresh " is no command.
constexpr bool known_command(std::string_view cmd) {
    return std::find(COMMANDS.begin(), COMMANDS.end(), cmd) != COMMANDS.end();
}

}  // namespace zarv::ui::bridge
