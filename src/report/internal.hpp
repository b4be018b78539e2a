// What the files of `diag::report` share among themselves.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zarv::diag::report {

inline constexpr std::string_view USAGE =
    "usage: zarv diag logs [-f] [--ui|--engine|--cli] [--errors] [--op ID] [-n N]\n"
    "       zarv diag report [--out PATH] [--send]\n"
    "\n"
    "logs     Zarv's own log, oldest first: the window (--ui), the engine\n"
    "         (--engine) and the command line (--cli), all three by default.\n"
    "         --errors keeps warnings and errors; --op ID one window action's\n"
    "         lines (the id an error's Details show); -n N lines (default 50);\n"
    "         -f keeps printing new ones.\n"
    "report   One file to send us: versions, whether the engine runs, recent\n"
    "         log lines and crashes, with your home folder and any tokens taken\n"
    "         out. Saved to the Desktop (or --out PATH). --send also sends it to\n"
    "         Zarv Cloud and prints its id.";

// How much of one crash file a report shows and the crash sender sends.
inline constexpr std::size_t CRASH_SHOWN = 49152;

// The two halves of `zarv diag`.
util::Result<void> logs(std::span<const std::string> args);
util::Result<void> report_command(std::span<const std::string> args);

}  // namespace zarv::diag::report
