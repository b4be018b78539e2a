// Making sure an engine daemon answers (starting one when none does), the user's engine switch,
// and the engine-power commands of the engine thread.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace zarv::ui {

// The engine thread's handlers.
void start_cmd(bool& reached);
void stop_cmd(bool& reached);
void ensure_cmd(bool& reached);

}  // namespace zarv::ui
