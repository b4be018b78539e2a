#pragma once

#include <optional>
#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::ui::mac {

// Runs the desktop app on the main thread until the user quits.
util::Result<void> run(bool start, std::optional<std::string> view);

}  // namespace zarv::ui::mac
