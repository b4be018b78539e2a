/*
 * Checks how a scan's place on disk is derived and read back: from an image id to its scan folder,
 * from a time to a run folder, and from a folder name to a time again. The listing tests build run
 * folders by hand and ask scan_times which of them count. That call also changes the disk, since
 * it moves a report lying directly in the scan folder into a run folder, so the order of writing,
 * dating and listing matters.
 */
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "scan/folders.hpp"
#include "scan_support.hpp"

namespace {

namespace fs = std::filesystem;
using image_test::read_file;
using image_test::write_file;
using scan_test::TempDir;
using testing_support::EnvGuard;
using zarv::scan::run_time;
using zarv::scan::scan_dir;
using zarv::scan::scan_times;

// Four times sixteen digits make the 64 of a sha256 digest in hex; the bad ids below are cut from
// it.
const std::string HEX = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ScanFolders, PlacesInTheDataFolder) {
    TempDir data;
    EnvGuard env("ZARV_DATA_DIR", data.path().string());
    EXPECT_EQ(*zarv::scan::scanner_dir(), data / "scanner");
    EXPECT_EQ(*zarv::scan::scans_dir(), data / "scans");
    EXPECT_EQ(zarv::scan::run_dir(data / "scans" / HEX, 0), data / "scans" / HEX / "0");
    // The time is written as unsigned decimal over the whole 64-bit range, so the largest value
    // must not come out as -1.
    EXPECT_EQ(zarv::scan::run_dir(data.path(), UINT64_MAX), data / "18446744073709551615");
}

TEST(ScanFolders, ScanFolderOfAnId) {
    TempDir data;
    EnvGuard env("ZARV_DATA_DIR", data.path().string());
    std::string upper = "ABCDEF0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789";
    EXPECT_EQ(*scan_dir("sha256:" + HEX), data / "scans" / HEX);
    EXPECT_EQ(*scan_dir("sha256:" + upper), data / "scans" / upper) << "case kept";
    // Several of these have the right length, so counting characters is not enough: HEX.substr(3)
    // leaves 61 digits, and "/.." or "../" brings them back to 64. An id with a path in it would
    // name some folder other than the image's own.
    for (const std::string& bad : std::vector<std::string>{"", HEX, "sha256:", "sha256:" + HEX.substr(1), "sha256:" + HEX + "0",
                            "sha256:" + HEX.substr(3) + "/..", "sha256:../" + HEX.substr(3), "sha512:" + HEX,
                            "Sha256:" + HEX, "sha256:" + HEX.substr(1) + "g", " sha256:" + HEX,
                            "sha256:" + HEX.substr(1) + "\""}) {
        auto r = scan_dir(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, util::Kind::invalid_data);
        EXPECT_TRUE(r.error().text().starts_with("invalid sha256 digest \"")) << r.error().text();
    }
    // A quote inside the id is escaped in the message, so the end of the id stays clear.
    EXPECT_EQ(scan_dir("sha256:x\"y").error().text(), R"(invalid sha256 digest "sha256:x\"y")");
    EXPECT_FALSE(fs::exists(data / "scans")) << "naming creates nothing";

    // Without the data variable the place is derived from HOME, so both must be gone to reach this
    // error.
    EnvGuard no_data("ZARV_DATA_DIR", std::nullopt);
    EnvGuard no_home("HOME", std::nullopt);
    auto r = scan_dir("sha256:" + HEX);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "HOME is not set");
}

// A name is a time when it is decimal digits after at most one plus sign and fits 64 bits.
// 18446744073709551615 is the last that fits; one more gives no time instead of wrapping to 0.
TEST(ScanFolders, RunFolderNames) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> time;
    } cases[] = {
        {"0", 0},
        {"1767225600", 1767225600},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"1e9", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5", std::nullopt},
        {"grype.json", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit
    };
    for (const auto& c : cases) EXPECT_EQ(run_time(c.name), c.time) << c.name;
}

TEST(ScanFolders, ListsRunsWithAReportNewestFirst) {
    TempDir dir;
    for (auto name : {"5", "100", "+20", "18446744073709551615"}) write_file(dir / name / "grype.json", "{}");
    write_file(dir / "30" / "sbom.cdx.json", "{}");        // no report
    write_file(dir / "31" / "grype.json.part", "{}");      // a report not yet in place
    fs::create_directories(dir / "40" / "grype.json");     // not a regular file
    fs::create_directory_symlink(dir / "5", dir / "41");   // a report reached through a link
    fs::create_directories(dir / "42");
    fs::create_symlink(dir / "5" / "grype.json", dir / "42" / "grype.json");
    for (auto name : {"-1", "1e3", "abc", "18446744073709551616"}) write_file(dir / name / "grype.json", "{}");
    write_file(dir / "7", "not a folder");
    write_file(dir / "summary.json", "{}");
    // 41 counts and 42 does not: a link may stand for the run folder, but the report inside must
    // itself be a regular file. The order is by number, as text would put "41" before "100".
    EXPECT_EQ(scan_times(dir.path()), (std::vector<std::uint64_t>{UINT64_MAX, 100, 41, 20, 5}));

    // A path that is missing or is a file gives an empty list, not an error.
    EXPECT_TRUE(scan_times(dir / "missing").empty());
    EXPECT_TRUE(scan_times(dir / "7").empty());
}

// A failed ASSERT returns from this helper alone; the calling test goes on with the failure
// recorded.
void set_mtime(const fs::path& p, time_t t) {
    struct utimbuf times {t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

TEST(ScanFolders, OlderLayoutReportMovesIntoARunFolder) {
    TempDir dir;
    write_file(dir / "9" / "grype.json", "{\"run\":9}");
    write_file(dir / "grype.json", "{\"legacy\":1}");
    write_file(dir / "sbom.cdx.json", "{\"sbom\":1}");
    // The modification time becomes the run's name, so it is set after the write, which would
    // reset it.
    set_mtime(dir / "grype.json", 1700000000);
    EXPECT_EQ(scan_times(dir.path()), (std::vector<std::uint64_t>{1700000000, 9}));
    EXPECT_EQ(read_file(dir / "1700000000" / "grype.json"), "{\"legacy\":1}");
    EXPECT_EQ(read_file(dir / "1700000000" / "sbom.cdx.json"), "{\"sbom\":1}");
    EXPECT_FALSE(fs::exists(dir / "grype.json"));
    EXPECT_FALSE(fs::exists(dir / "sbom.cdx.json"));
    EXPECT_EQ(scan_times(dir.path()), (std::vector<std::uint64_t>{1700000000, 9})) << "moved once";

    // Without an SBOM, and dated before 1970: run "0".
    write_file(dir / "grype.json", "{\"legacy\":2}");
    // Run times are unsigned, so a time below zero becomes 0.
    set_mtime(dir / "grype.json", -5);
    EXPECT_EQ(scan_times(dir.path()), (std::vector<std::uint64_t>{1700000000, 9, 0}));
    EXPECT_EQ(read_file(dir / "0" / "grype.json"), "{\"legacy\":2}");
    EXPECT_FALSE(fs::exists(dir / "0" / "sbom.cdx.json"));

    // A run of the same second keeps its own report; the old one stays where it was.
    write_file(dir / "grype.json", "{\"legacy\":3}");
    write_file(dir / "sbom.cdx.json", "{\"sbom\":3}");
    set_mtime(dir / "grype.json", 9);
    EXPECT_EQ(scan_times(dir.path()), (std::vector<std::uint64_t>{1700000000, 9, 0}));
    EXPECT_EQ(read_file(dir / "9" / "grype.json"), "{\"run\":9}");
    // The SBOM must not move without its report, or run 9 would pair its own report with another
    // scan's packages.
    EXPECT_FALSE(fs::exists(dir / "9" / "sbom.cdx.json"));
    EXPECT_EQ(read_file(dir / "grype.json"), "{\"legacy\":3}");

    // A run folder that cannot be made leaves the report in place.
    TempDir blocked;
    write_file(blocked / "grype.json", "{}");
    set_mtime(blocked / "grype.json", 77);
    write_file(blocked / "77", "a file");
    // The file named 77 holds the place of the run folder, and a report that was not moved is not
    // listed as a run.
    EXPECT_TRUE(scan_times(blocked.path()).empty());
    EXPECT_TRUE(fs::is_regular_file(blocked / "grype.json"));
}

}  // namespace
