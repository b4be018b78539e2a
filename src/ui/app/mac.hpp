// The desktop app's window. It lives in a module that `run` loads; while it runs, the page's
// window services (clipboard, drag, zoom, appearance, fonts) are the module's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zarv::ui::mac {

// Runs the desktop app on the main thread until the user quits.
util::Result<void> run(bool start, std::optional<std::string> view);

// The order the page lists font families in: no private (".") names, sorted ignoring case with
// equal ones kept in their order, exact repeats once.
std::vector<std::string> menu_order(std::vector<std::string> families);

}  // namespace zarv::ui::mac
