// Installing a staged update in place of the running bundle, and restarting the engine's launch
// agent so that the daemon runs the new executable.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace zarv::update {

// "Zarv.old.app" in the staging folder: where the running bundle waits during the swap.
inline constexpr std::string_view OLD_APP = "Zarv.old.app";

// The staged version beside the running bundle, when a newer one is staged; never fails.
std::optional<std::string> staged();
std::optional<std::string> staged_for(const std::filesystem::path& running);

// How the install moves a folder; replaceable so that tests can make a step fail.
using Rename = std::function<util::Result<void>(const std::filesystem::path&, const std::filesystem::path&)>;
util::Result<void> plain_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Checks the staged bundle again and swaps it in, with the old bundle moved back when the swap
// fails; the installed version. Takes the update lock of the bundle's folder.
util::Result<std::string> install_staged();
util::Result<std::string> install_staged_for(const std::filesystem::path& running, const Rename& rename = plain_rename);
// The same for a caller that already holds the update lock.
util::Result<std::string> install_locked(const std::filesystem::path& running, const Rename& rename = plain_rename);

// Restarts this flavour's engine launch agent (stopping the running daemon first); a failure,
// or an agent that is not loaded, is not reported.
void restart_engine();

}  // namespace zarv::update
