// Stderr capture into the log, crash files for program faults, and quiet ends on closed pipes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "diag/log.hpp"
#include "util/error.hpp"

namespace zarv::diag {

// Redirects descriptor 2 into the log (ui and daemon parts), echoing to the stderr of the start.
void capture_stderr();

// Installs the crash hook (terminate handler and fault signals), keeping the previous one.
// Also ignores SIGPIPE, so that writes to a closed pipe fail with EPIPE instead.
void install_panic_hook();

// A program fault: writes the crash file, then ends the thread (or, on the main thread, the process).
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Prints to stdout or stderr. A closed output pipe is a fault that a command ends quietly with 141.
void out(std::string_view text, std::source_location where = std::source_location::current());
void err(std::string_view text, std::source_location where = std::source_location::current());

// Creates "{secs}-{part}.txt" in `dir` (or "-1" to "-20" before ".txt" on a clash), mode 0600, and
// writes `text` into it (exposed for tests).
util::Result<std::filesystem::path> write_crash_file(const std::filesystem::path& dir, std::int64_t secs,
                                                     Part part, std::string_view text);

// The text of the current thread's backtrace, one numbered frame per line.
std::string backtrace_text();

}  // namespace zarv::diag

#define ZARV_ASSERT(cond) \
    ((cond) ? (void)0 : ::zarv::diag::panic("assertion failed: " #cond))
