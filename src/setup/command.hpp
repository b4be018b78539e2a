#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::setup {

// `zarv setup [--uninstall | --domains | --docker-socket] [--use] [--no-agent] [--no-domains]`.
util::Result<void> run(std::span<const std::string> args);
// Undoes everything the setup made and ends this user's processes of this executable.
util::Result<void> uninstall();
// The "Contents" folder of the application bundle holding the running executable, when it has an Info.plist.
std::optional<std::filesystem::path> bundle_contents();
// "~/Library/LaunchAgents/{label}.plist".
util::Result<std::filesystem::path> agent_plist();
// The command links to the bundle's programs, and what docker's configuration learns with them.
util::Result<void> bundled_cli(const std::filesystem::path& contents);

}  // namespace zarv::setup
