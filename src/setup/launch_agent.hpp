// The per-user launch agent that keeps `zarv daemon` running from login on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::setup {

// The first lines of every property list we write, up to and including "<dict>".
inline constexpr std::string_view PLIST_HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";

// "&" as "&amp;", then "<" as "&lt;"; nothing else, as the start-up code compares the text.
std::string plist_escape(std::string_view s);

// The agent's property list for an executable and log path, both given already escaped.
std::string agent_plist_text(std::string_view label, std::string_view bundle_id, std::string_view executable,
                             std::string_view log);

// "daemon.log" in the per-user state folder.
util::Result<std::filesystem::path> daemon_log();

// Writes the agent's plist for `executable` (made canonical) and loads it into this user's
// launchd domain, replacing an agent of the same label; the plist's path.
util::Result<std::filesystem::path> install_launch_agent(const std::filesystem::path& executable);
// The same for the running executable.
util::Result<std::filesystem::path> install_launch_agent();

}  // namespace zarv::setup
