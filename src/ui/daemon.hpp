// Making sure an engine daemon answers, starting one when none does.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace zarv::ui {

// Pings the engine; when nothing answers, starts `<program> daemon` detached in a session of its
// own with its output appended to "daemon.log" in the state folder, and pings every 50 ms, at most
// 100 times. Callable from any thread.
util::Result<void> ensure_daemon();
// True only when the engine answers and reports that the user stopped it.
bool engine_stopped();

// The program started as the daemon: this executable unless a host (the test bridge) names another.
void set_engine_program(std::filesystem::path program);
// That program's path.
util::Result<std::filesystem::path> engine_program();

}  // namespace zarv::ui
