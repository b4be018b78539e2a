// In-app updates: the check (automatic at each page load, manual from the menu or the page), the
// download on the "zarv-update" thread with progress and cancel, install and restart, and reopening the
// app once this process has ended.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/cmd.hpp"

namespace zarv::ui {

// True while a download thread runs; set by the dispatcher before it starts one.
extern std::atomic<bool> UPDATE_RUNNING;
// Asks a running download to stop; cleared when a download starts.
extern std::atomic<bool> UPDATE_CANCEL;

// The check: engine version, staged update, then the feed; `manual` adds toasts and ignores updateAuto.
// Runs on the calling thread.
void update_check(bool manual);
// The same on a new detached thread (what the menu's Check for Updates… and the page's command start).
void start_update_check(bool manual);
// Sends "updatestate".
void update_state(std::string_view state, std::optional<std::string> latest, std::optional<std::string> error);
// The body of the "zarv-update" thread.
void update_download();
// Installs the staged update, restarts the engine, reopens the app after exit and quits it.
void update_restart();
// Starts a detached shell that waits for this process to end and then starts the app again.
void reopen_after_exit();

// How the app quits on its own (the window installs it; without one, an installed update is not
// followed by a quit and nothing is reopened).
void set_quit(std::function<void()> quit);

// Carries out "updatecheck", "updatedownload", "updatecancel" and "updaterestart"; false otherwise.
bool update_cmd(const PageCmd& m);

}  // namespace zarv::ui
