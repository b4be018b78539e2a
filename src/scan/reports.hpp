// What a scan left behind, as the engine serves it and the app shows it: the summary of a run's
// findings, the history of an image's runs, and its SBOM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::scan {

// Reports are parsed whole in memory: a larger one is refused rather than read.
inline constexpr std::uint64_t REPORT_LIMIT = 64ull << 20;
// A cached history row is a handful of numbers.
inline constexpr std::uint64_t ROW_LIMIT = 1ull << 20;

// The summary of a run from the scanner's report `report`, the image's configuration `config` (for its
// layer ids) and the image detail `detail` (for the commands that made the layers). Keys sorted.
nlohmann::json summarize(const nlohmann::json& report, const nlohmann::json& config, const nlohmann::json& detail,
                         std::string_view id, std::uint64_t scanned, std::uint64_t packages);

// The history row of a summary: its time, counts by severity, findings, fixable findings, packages,
// database and scanner version.
nlohmann::json row(const nlohmann::json& summary);

// The summary of the image's run at `at` (the newest without it), or nullopt when there is no run or
// its report cannot be read. A report that is not JSON is an error (other), one larger than
// REPORT_LIMIT is invalid data. An image not in the store is "no image {} in Zarv".
util::Result<std::optional<nlohmann::json>> open(std::string_view name, std::optional<std::uint64_t> at = {});

// {"id", "scans"}: a row per run, newest first, each cached in the run's "summary.json".
util::Result<nlohmann::json> history(std::string_view name);

// The path of the run's SBOM; "scan the image first" (other) when it is not a regular file.
util::Result<std::filesystem::path> sbom(std::string_view name, std::uint64_t at);
// The run's SBOM bytes, at most REPORT_LIMIT of them.
util::Result<std::string> read_sbom(std::string_view name, std::uint64_t at);

// The file name a label gives a saved SBOM: ASCII letters, digits, "-", "_" and "." kept, all else "-",
// "-" and "." trimmed from both ends, "image" when nothing is left.
std::string sbom_base(std::string_view label);
// Copies the run's SBOM into "Downloads" of HOME as "{base}.cdx.json", else "{base} {n}.cdx.json" with n
// from 2: an existing file is never replaced. Returns the new file's path.
util::Result<std::filesystem::path> save_sbom(std::string_view name, std::uint64_t at, std::string_view label);

// Whether a summary built by this process listed the advisory address `url` (only those are opened).
bool advisory_listed(std::string_view url);
// Opens a listed advisory address in the user's browser ("xdg-open" on the PATH), without waiting for
// it; any other address, or a failure to start the opener, does nothing.
void open_advisory(std::string_view url);

}  // namespace zarv::scan
