// The diagnostic log: one JSON line per event, one file per process part, with operation ids.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zarv::diag {

enum class Level { error, warn, info, debug };
enum class Part { ui, daemon, cli };

std::string_view level_name(Level level);  // "error", "warn", "info", "debug"
std::string_view part_name(Part part);     // "ui", "daemon", "cli"
// "window"/"ui", "daemon"/"engine", "cli"; anything else nothing.
std::optional<Part> parse_part(std::string_view text);

// From ZARV_LOG, read once; info by default.
Level max_level();
inline bool enabled(Level level) { return level <= max_level(); }
// The level a ZARV_LOG value gives (exposed for tests).
Level level_from(std::optional<std::string_view> value);

// The process part, set once at start-up; cli while unset.
void set_part(Part part);
Part part();
// Whether start-up has set the part.
bool part_set();

struct Field {
    std::string_view key;  // static text
    std::string value;
};
using Fields = std::vector<Field>;

// Writes one line; never fails its caller. Callers test `enabled` first.
void write(Level level, std::string_view msg, Fields fields = {});

// Shorthands that test the level first.
void error(std::string_view msg, Fields fields = {});
void warn(std::string_view msg, Fields fields = {});
void info(std::string_view msg, Fields fields = {});
void debug(std::string_view msg, Fields fields = {});

// The JSON line (without newline) for a time, level, part, message and fields, all redacted.
std::string json_line(std::string_view time, Level level, Part part, std::string_view msg,
                      const Fields& fields);

// Appends one line to the part's log file, rotating at 5 MiB.
util::Result<void> append(Part part, std::string_view line);
// Whether the calling thread is inside `append` (the crash hook must not wait for its own lock).
bool this_thread_appending();

// Operation ids.
std::string new_op(std::string_view name);
// 1 to 40 ASCII letters, digits or "-".
bool valid_op(std::string_view id);
std::optional<std::string> current_op();

class OpScope {
public:
    explicit OpScope(std::optional<std::string> id);
    ~OpScope();
    OpScope(const OpScope&) = delete;
    OpScope& operator=(const OpScope&) = delete;

private:
    std::optional<std::string> previous_;
};

// Makes `id` the calling thread's operation id for the rest of its life (ZARV_OP on the main thread).
void adopt_op(std::string id);

// "X-Zarv-Op: {}\r\n", or empty without an id.
std::string op_header();

// The current time as log text: "2026-01-31T09:15:02.123Z".
std::string now();

std::filesystem::path log_file(const std::filesystem::path& dir, Part part);
std::filesystem::path rotated(const std::filesystem::path& path, int n);

// The echo target: the stderr the process had at start while stderr is captured, else -1.
extern std::atomic<int> ECHO;

// The first argument as logs and crash reports may show it: at most 20 ASCII letters, digits
// or "-", else empty.
std::string loggable_command(std::string_view word);
// Kept at start-up for the crash report; empty until set and in app mode.
void set_command(std::string_view first_arg);
std::string command();

// System, build, model, architecture.
std::array<std::string, 4> system();
std::optional<std::string> sysctl(std::string_view name);

}  // namespace zarv::diag
