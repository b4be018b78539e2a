#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::setup {

util::Result<void> run(std::span<const std::string> args);
// The "Contents" folder of the application bundle holding the running executable, when it has an Info.plist.
std::optional<std::filesystem::path> bundle_contents();
// "~/Library/LaunchAgents/{label}.plist".
util::Result<std::filesystem::path> agent_plist();
util::Result<void> bundled_cli(const std::filesystem::path& contents);
util::Result<std::string> docker_socket_fallback(const std::filesystem::path& socket);

}  // namespace zarv::setup
