// Where scans live in the data folder: the scanner with its database, and one scan folder per image
// holding a run folder per scan, named by the run's start in Unix seconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zarv::scan {

// The files of a run folder. The scanner writes the reports under their name with PART added, and a
// rename puts them in place, so a listed run never has a half-written report.
inline constexpr std::string_view REPORT = "grype.json";
inline constexpr std::string_view SBOM = "sbom.cdx.json";
inline constexpr std::string_view SUMMARY = "summary.json";
inline constexpr std::string_view PART = ".part";

// "scanner" in the data folder: the scanner program and its database cache.
util::Result<std::filesystem::path> scanner_dir();
// "scans" in the data folder.
util::Result<std::filesystem::path> scans_dir();
// The scan folder of an image: its id's 64 hex digits (case kept) in "scans". An id other than
// "sha256:" and 64 hex digits is "invalid sha256 digest \"…\"" (invalid data).
util::Result<std::filesystem::path> scan_dir(std::string_view id);

// The run folder of a time in a scan folder: the time in decimal.
std::filesystem::path run_dir(const std::filesystem::path& scan_dir, std::uint64_t time);
// The time a run folder's name stands for: decimal digits, an optional "+" before them, within 64 bits.
std::optional<std::uint64_t> run_time(std::string_view name);

// The times of the scan folder's runs (those whose "grype.json" is a regular file), newest first.
// A report of the older layout, directly in the scan folder, is first moved into a run folder named
// by its modification time. Never fails: what cannot be read is left out.
std::vector<std::uint64_t> scan_times(const std::filesystem::path& scan_dir);

// Removes the run folders that have no report: what a scan left when the engine stopped during it.
// Only while no scan of this image runs.
void remove_unfinished(const std::filesystem::path& scan_dir);

}  // namespace zarv::scan
