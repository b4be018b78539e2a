// The vulnerability scanner: its one-time install from the pinned release, the database update, and
// a scan of a stored image on its OCI layout export, leaving the reports in a run folder of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::scan {

inline constexpr std::string_view SCANNER_VERSION = "0.120.1";
inline constexpr std::string_view SCANNER_OS = "linux";
inline constexpr std::string_view SCANNER_ARCH = "amd64";

// What is kept of the scanner's error output: its end, where the last error line is.
inline constexpr std::size_t STDERR_LIMIT = 64 * 1024;

inline constexpr std::string_view BUSY = "this image is being scanned already";

// Where the pinned archive comes from: the code host (scheme and host, no slash at the end) and the
// archive's SHA-256 (64 lowercase hexadecimal digits).
struct Release {
    std::string host;
    std::string sha256;
};
// The build's settings; ZARV_SCAN_HOST, when set, names another host.
Release built_in();

// "grype_0.120.1_linux_amd64.tar.gz", and its address on the host's release downloads.
std::string archive_name();
std::string archive_url(const Release& release);

// A prepared run of the scanner: the program, its arguments and what is added to the environment.
struct Command {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
};
// "scanner/grype" of the data folder with `args`, its database cache, no update check, and the proxy
// in force.
util::Result<Command> command(std::vector<std::string> args);

// Runs the command to its end, stdout discarded. One that cannot start is that error; any other end
// than exit 0 is "{context}: {last error line}" (other).
util::Result<void> run(const Command& cmd, std::string_view context);

// The last line of the error output that still says something once colour codes are taken off.
std::string last_line(std::string_view err);

// A phase word ("scanner", "database", "scanning") and a percentage.
using Progress = std::function<void(std::string_view, std::uint8_t)>;

// Asked while the scanner's archive downloads; true ends the download, and the scan, with "cancelled".
using Stop = std::function<bool()>;

// Installs "scanner/grype" from the release unless it is already a regular file. Installs in this
// process run one at a time; the file only ever appears whole.
util::Result<void> install(const Release& release, const Progress& progress, const Stop& stop = {});

// The summary of an image's run at a time; nullopt when the run has no report.
using Summarize = std::function<util::Result<std::optional<nlohmann::json>>(std::string_view name, std::uint64_t at)>;

// Scans the stored image `name` (a name or id) on the caller's thread and returns the new run's summary.
util::Result<nlohmann::json> scan(std::string_view name, const Progress& progress, const Summarize& summarize,
                                  const Release& release = built_in(), const Stop& stop = {});

// The same, summarised as the scan reports read a run.
util::Result<nlohmann::json> scan(std::string_view name, const Progress& progress, const Release& release = built_in(),
                                  const Stop& stop = {});

// Image ids with a scan in progress in this process.
bool running(std::string_view id);

}  // namespace zarv::scan
