// What the Mac's launchd does for our launch agents and daemons, done by ourselves: the property
// lists are read as text, the program is started detached with its output appended to its log,
// and what is loaded is recorded so that a boot (or login) can start the RunAtLoad items again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "util/error.hpp"

namespace zarv::platform::launchctl {

// The exit statuses the callers may see, as the Mac's launchctl gives them.
inline constexpr int OK = 0;
inline constexpr int NO_SUCH_PROCESS = 3;   // bootout of something not loaded
inline constexpr int IO_ERROR = 5;          // bootstrap refused (bad plist, already loaded, fake failure)
inline constexpr int NOT_FOUND = 113;       // kickstart of something not loaded
inline constexpr int USAGE = 64;

// A launchctl command line without the program name ("bootstrap gui/501 PLIST", "bootout gui/501/LABEL",
// "kickstart [-k] gui/501/LABEL"): its exit status. An error only when the layer itself cannot work.
// ZARV_LAUNCHCTL_FAIL=N ("always" for every time) makes the first N bootstraps of a domain fail (tests).
util::Result<int> run(const std::vector<std::string>& args);

util::Result<int> bootstrap(std::string_view domain, const std::filesystem::path& plist);
util::Result<int> bootout(std::string_view target);
util::Result<int> kickstart(std::string_view target, bool kill_first);

// What a boot and login do: every launch daemon in "/Library/LaunchDaemons" (under the system root)
// is loaded, then every loaded RunAtLoad item of the system domain and of this user's gui domain
// whose program is not running is started again; how many were started.
util::Result<int> boot();

// The running program of a loaded item ("gui/501/LABEL"), when there is one.
std::optional<pid_t> pid_of(std::string_view target);

// What the layer reads of a property list (exposed for tests).
struct Job {
    std::string label;
    std::vector<std::string> arguments;
    std::string stdout_path;
    std::string stderr_path;
    bool run_at_load = false;
    std::chrono::seconds exit_timeout{20};
};
util::Result<Job> parse_plist(std::string_view text);

}  // namespace zarv::platform::launchctl
