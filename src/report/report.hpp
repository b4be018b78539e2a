// Reading the logs, diagnostics reports, and crash files with their sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diag/log.hpp"
#include "diag/redact.hpp"
#include "util/error.hpp"

namespace zarv::diag::report {

// "logs …" and "report …": log viewer and diagnostics report.
util::Result<void> run(std::span<const std::string> args);

// ---- Log reading ----

struct LogFilter {
    std::optional<std::string> op;  // only lines whose fields.op is this id
    bool errors = false;            // only warn and error lines
};

// The part's current log in a state folder.
std::filesystem::path log_file(const std::filesystem::path& state, Part part);
// The file's last `max` bytes from a line start, as text; empty when it cannot be read.
std::string tail(const std::filesystem::path& path, std::size_t max);
// The newest matching lines of the parts (rotated and current files), at most `limit`, oldest first.
std::vector<nlohmann::json> read_lines(const std::filesystem::path& state, std::span<const Part> parts,
                                       const LogFilter& filter, std::size_t limit);
// One line for people, without a line end; control characters are shown escaped.
std::string render(const nlohmann::json& line, bool raw_time, bool colour);
// A log time in local time, "YYYY-MM-DD HH:MM:SS.mmm"; unchanged when it does not parse.
std::string local(std::string_view time);

// ---- Reports ----

struct ReportInfo {
    std::string engine;
    std::optional<std::string> containers;
    std::chrono::system_clock::time_point created;
    bool crash_reports = false;
};

// The redactor for what is shown or sent: the home folder and the share sign-in token.
redact::Redactor for_user();

util::Result<std::string> report_text(bool containers);
std::string assemble(const std::filesystem::path& home, const std::filesystem::path& state, const ReportInfo& info,
                     const redact::Redactor& redactor);
util::Result<std::filesystem::path> save_report(std::string_view text, const std::optional<std::filesystem::path>& path);

// A crash file's time and part, from any of its names (new, ".sending", ".sent.txt").
std::optional<std::pair<std::uint64_t, Part>> crash_name(std::string_view name);
// The crash files of a folder, newest first.
std::vector<std::string> crash_files(const std::filesystem::path& dir);

// Posts a report or crash text to the sharing service; the id it gives.
util::Result<std::string> send(std::string_view kind, Part part, std::chrono::system_clock::time_point created,
                               std::string text);

// ---- Crash files and the sender ----

// Renames the crash file to its ".sending" name and stamps it with the time of claiming; nothing
// when another sender has it (or it is no crash file).
std::optional<std::filesystem::path> claim(const std::filesystem::path& dir, std::string_view name);
// Sends a claimed file with its log context; sent: ".sent.txt" with the id line, failed: its name back.
util::Result<std::string> send_claimed(const std::filesystem::path& dir, std::string_view name,
                                       const std::filesystem::path& claimed, const redact::Redactor& redactor);
// One pass of the background sender over a crash folder (exposed for tests).
void sender_pass(const std::filesystem::path& dir);
// The id in a sent crash file's text.
std::optional<std::string> sent_id(std::string_view text);
// Starts "zarv-crash-send": one pass after `first_delay`, then every 6 hours when `repeat`.
void spawn_crash_sender(std::chrono::seconds first_delay, bool repeat);
// The entries of the 10 newest crash files, for the desktop app.
nlohmann::json crash_list();

// ---- Shared helpers ----

// The text cut back to at most `max` bytes on a character boundary.
std::string_view cut_to(std::string_view text, std::size_t max);
// The text whole when at most `max` bytes, else its head and "\n[… N more bytes]\n".
std::string capped(std::string_view text, std::size_t max);

}  // namespace zarv::diag::report
