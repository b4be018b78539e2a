/*
 * Maps image ids and start times to folders, and reads the runs back from the folder names. A run
 * counts as finished only when its report is a regular file; scan_times lists by that test and
 * remove_unfinished deletes by its opposite. No index is kept, so the directory tree is the only
 * state. Listing also changes the disk, since it first moves an older report into a run folder.
 */
#include "scan/folders.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "image/store.hpp"

namespace zarv::scan {

namespace fs = std::filesystem;

util::Result<fs::path> scanner_dir() { return ZARV_TRY(paths::data_dir()) / "scanner"; }

util::Result<fs::path> scans_dir() { return ZARV_TRY(paths::data_dir()) / "scans"; }

util::Result<fs::path> scan_dir(std::string_view id) {
    // The id becomes a path component: only its hex digits ever reach the file system.
    std::string hex = ZARV_TRY(zarv_image::store::digest_hex(id));
    return ZARV_TRY(scans_dir()) / hex;
}

fs::path run_dir(const fs::path& scan_dir, std::uint64_t time) { return scan_dir / std::to_string(time); }

std::optional<std::uint64_t> run_time(std::string_view name) {
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a further 5
        // gives exactly UINT64_MAX and passes, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// Moves a report of the older layout into a run folder of its modification time. A run folder that
// already has a report keeps it: the old report then stays where it is.
void move_legacy(const fs::path& dir) {
    fs::path report = dir / REPORT;
    struct stat st {};
    if (::lstat(report.c_str(), &st) != 0) return;
    // Run names are unsigned, so a modification time before 1970 becomes 0.
    std::uint64_t time = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    fs::path run = run_dir(dir, time);
    std::error_code ec;
    fs::create_directories(run, ec);
    if (ec) return;
    if (::renameat2(AT_FDCWD, report.c_str(), AT_FDCWD, (run / REPORT).c_str(), RENAME_NOREPLACE) != 0) return;
    // Moved only after the report has moved, so it joins its own report and not a run that was
    // there before. Its absence does no harm.
    fs::path sbom = dir / SBOM;
    ::renameat2(AT_FDCWD, sbom.c_str(), AT_FDCWD, (run / SBOM).c_str(), RENAME_NOREPLACE);
}

}  // namespace

std::vector<std::uint64_t> scan_times(const fs::path& dir) {
    move_legacy(dir);
    std::vector<std::uint64_t> times;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto time = run_time(it->path().filename().native());
        if (!time) continue;
        std::error_code sec;
        // Symbolic links are not followed, so a linked report does not count.
        if (fs::symlink_status(it->path() / REPORT, sec).type() == fs::file_type::regular) times.push_back(*time);
    }
    std::sort(times.begin(), times.end(), std::greater<>());
    return times;
}

void remove_unfinished(const fs::path& dir) {
    // Collected first and removed after the walk, because deleting entries during it could disturb
    // the iteration.
    std::vector<fs::path> unfinished;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!run_time(it->path().filename().native())) continue;
        std::error_code sec;
        // A plain file or a link with a numeric name is left alone.
        if (fs::symlink_status(it->path(), sec).type() != fs::file_type::directory) continue;
        if (fs::symlink_status(it->path() / REPORT, sec).type() != fs::file_type::regular) unfinished.push_back(it->path());
    }
    for (const auto& run : unfinished) fs::remove_all(run, ec);
}

}  // namespace zarv::scan
