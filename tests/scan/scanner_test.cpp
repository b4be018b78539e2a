// The scanner's install over loopback HTTPS with a test CA and scans of the busybox image with the
// stand-in scanner: phases, run folders, database failures, busy images, pruning and what every failure
// leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "builds/image.hpp"
#include "image/archive.hpp"
#include "net/proxy.hpp"
#include "scan/folders.hpp"
#include "scan/reports.hpp"
#include "scan/scanner.hpp"
#include "scan_support.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "util/fd.hpp"

// The loopback HTTPS server of the tool download tests, built here too.

namespace {

namespace fs = std::filesystem;
namespace scan = zarv::scan;
using testing_support::EnvGuard;
using testing_support::sha256_hex;
using testing_support::write_file;

// The server answers and counts hits under this path. Its version also appears in the tarball name
// below and in the version the first test expects, so the three change together.
const std::string ARCHIVE_PATH = "/anchore/grype/releases/download/v0.120.1/grype_0.120.1_linux_amd64.tar.gz";

// Builds the tarball by running the fixture script on the first call and keeps its bytes for the
// rest of the process. A throw leaves the static uninitialised, so the next call runs the script
// again.
const std::string& standin_archive() {
    static const std::string bytes = [] {
        fs::path dir = fs::path(ZARV_BINARY_DIR) / "fixtures" / "grype";
        fs::path script = fs::path(ZARV_SOURCE_DIR) / "tests" / "fixtures" / "grype-standin.sh";
        auto e = testing_support::run({script.string(), dir.string()});
        if (e.status != 0) throw std::runtime_error("grype fixture failed: " + e.err);
        return image_test::read_file(dir / "grype_0.120.1_linux_amd64.tar.gz");
    }();
    return bytes;
}

// The summary a test needs: the run's time and the SBOM's package count.
util::Result<std::optional<nlohmann::json>> summarize(const std::string& id, std::uint64_t at) {
    auto dir = scan::scan_dir(id);
    if (!dir) return std::unexpected(dir.error());
    fs::path run = scan::run_dir(*dir, at);
    std::ifstream report(run / scan::REPORT), sbom(run / scan::SBOM);
    // A run that lacks either file gives a successful result with no summary, which differs from
    // the error returned for an id that has no valid folder.
    if (!report || !sbom) return std::optional<nlohmann::json>{};
    auto r = nlohmann::json::parse(report);
    auto s = nlohmann::json::parse(sbom);
    // The counts are array sizes: an SBOM with two components gives "packages" 2. A missing key
    // reads as null, whose size is 0, so it shows up as a count of 0 and not as an exception.
    return std::optional<nlohmann::json>{nlohmann::json{{"scanned", at},
                                                        {"packages", s["components"].size()},
                                                        {"findings", r["matches"].size()},
                                                        {"grype", r["descriptor"]["version"]}}};
}

struct Phase {
    std::string phase;
    int pct;
    bool operator==(const Phase&) const = default;
};

// Each test gets its own store, server and environment. Members are built in the order written and
// destroyed in reverse, so the temporary folder in bb has to come first: the server, the guards
// and the paths below all use it.
class Scanner : public ::testing::Test {
protected:
    scan_test::BusyboxStore bb;
    testing_support::HttpsServer server{bb.dir.path()};
    EnvGuard data{"ZARV_DATA_DIR", (bb.dir / "data").string()};
    EnvGuard home{"HOME", (bb.dir / "home").string()};
    EnvGuard ca{"ZARV_TOOLS_CA", server.ca().string()};
    // The stalled download case has to wait for this timeout to run out, so a larger value slows
    // that test down.
    EnvGuard read{"ZARV_TOOLS_READ_TIMEOUT", "2"};
    EnvGuard scutil{"ZARV_SCUTIL", std::nullopt};
    std::vector<std::unique_ptr<EnvGuard>> no_proxy;
    // Pairs the loopback address with the digest of the archive it serves. Tests that serve other
    // bytes either expect a checksum error or change this digest too.
    scan::Release release{server.base(), sha256_hex(standin_archive())};
    fs::path scanner = bb.dir / "data/scanner";
    std::string id = bb.image.config_digest;
    // Drops the seven characters of "sha256:", since a run's folder is named by the hex digits
    // alone. The path is fixed here, so a later change to id does not move it.
    fs::path scans = bb.dir / "data/scans" / id.substr(7);
    // The mask belongs to the whole process. Setting it to 022 lets the 0755 check on the
    // installed scanner hold whatever mask the tests were started with; the destructor puts the
    // old one back.
    mode_t old_mask = ::umask(022);

    Scanner() {
        // A proxy variable from the developer's shell could send the loopback downloads elsewhere
        // and would add entries to the environment that the command test compares exactly.
        for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                              "NO_PROXY", "no_proxy"})
            no_proxy.push_back(std::make_unique<EnvGuard>(v, std::nullopt));
        server.set(ARCHIVE_PATH, {200, standin_archive()});
    }
    ~Scanner() override { ::umask(old_mask); }

    // Scans with the test's release and, when phases is given, appends each progress report to it
    // in order. The summary callback goes through the store, so a tag and an id both end at the
    // same config digest.
    util::Result<nlohmann::json> run_scan(std::vector<Phase>* phases = nullptr,
                                                const std::string& name = "busybox:latest") {
        return scan::scan(
            name,
            [&](std::string_view phase, std::uint8_t pct) {
                if (phases) phases->push_back({std::string(phase), pct});
            },
            [this](std::string_view n, std::uint64_t at) -> util::Result<std::optional<nlohmann::json>> {
                auto found = zarv::builds::stored(bb.store, n);
                if (!found) return std::unexpected(found.error());
                return summarize(found->image.config_digest, at);
            },
            release);
    }

    // Loads "pkgs:latest", whose one layer lists two packages with two findings, and returns its id.
    std::string load_pkgs() {
        // Two packages, of which openssl has two vulnerabilities and zlib none, so a count of
        // packages per finding or findings per package cannot pass by accident. Only the first
        // vulnerability has a fixed version.
        const nlohmann::json packages = nlohmann::json::array({
            {{"name", "openssl"}, {"version", "3.0.1"}, {"type", "deb"},
             {"vulns", {{{"id", "CVE-2022-0778"}, {"severity", "High"}, {"fixed", {"3.0.2"}}},
                        {{"id", "CVE-2022-1292"}, {"severity", "Critical"}, {"fixed", nlohmann::json::array()}}}}},
            {{"name", "zlib"}, {"version", "1.2.13"}, {"type", "deb"}, {"vulns", nlohmann::json::array()}},
        });
        // Type flag '5' marks "etc" as a directory entry in the tar, which comes ahead of the file
        // inside it.
        std::string layer = image_test::make_tar({{"etc", "", '5'}, {"etc/standin-packages.json", packages.dump()}});
        // A diff id is the digest of the uncompressed layer. The layer is stored here as a plain
        // tar, so hashing its bytes directly gives the right value.
        pkgs_layer = "sha256:" + sha256_hex(layer);
        nlohmann::json config = {{"architecture", "amd64"}, {"os", "linux"},
                                 {"rootfs", {{"type", "layers"}, {"diff_ids", {pkgs_layer}}}}};
        nlohmann::json manifest = nlohmann::json::array(
            {{{"Config", "config.json"}, {"RepoTags", {"pkgs:latest"}}, {"Layers", {"layer.tar"}}}});
        std::string archive = image_test::make_tar(
            {{"config.json", config.dump()}, {"layer.tar", layer}, {"manifest.json", manifest.dump()}});
        write_file(bb.dir / "pkgs.tar", archive);
        util::UniqueFd fd(::open((bb.dir / "pkgs.tar").c_str(), O_RDONLY | O_CLOEXEC));
        auto loaded = zarv_image::archive::load_fd(fd.get(), bb.store);
        if (!loaded || loaded->size() != 1) throw std::runtime_error("pkgs did not load");
        return loaded->front().config_digest;
    }
    std::string pkgs_layer;

    // Nothing of a scan in progress is left: no staging folder, no export, no half-written report.
    void expect_clean() {
        // The iterator throws on a missing folder, so the scanner folder and data/tmp must both
        // exist by now, even after a failed install. The scans folder is checked first because it
        // is absent until a run succeeds.
        for (const auto& e : fs::directory_iterator(scanner))
            EXPECT_FALSE(e.path().filename().string().starts_with(".download-")) << e.path();
        for (const auto& e : fs::directory_iterator(bb.dir / "data/tmp"))
            EXPECT_FALSE(e.path().filename().string().starts_with("scan-")) << e.path();
        if (fs::exists(scans)) {
            for (const auto& e : fs::recursive_directory_iterator(scans))
                EXPECT_FALSE(e.path().extension() == ".part") << e.path();
        }
        EXPECT_FALSE(scan::running(id));
    }
};

TEST_F(Scanner, InstallsOnceThenScansEachRunInItsOwnFolder) {
    std::vector<Phase> phases;
    auto first = run_scan(&phases);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ((*first)["packages"], 1);
    EXPECT_EQ((*first)["findings"], 1);
    EXPECT_EQ((*first)["grype"], "0.120.1");
    // The small archive may arrive in one read: its percentages end at 100.
    ASSERT_GE(phases.size(), 3u);
    // Written as i + 3 < size to avoid unsigned subtraction. With five phases it checks the first
    // two; with three it checks none, and the lines below cover the rest.
    for (std::size_t i = 0; i + 3 < phases.size(); ++i) EXPECT_EQ(phases[i].phase, "scanner");
    EXPECT_EQ(phases[phases.size() - 3], (Phase{"scanner", 100}));
    EXPECT_EQ(phases[phases.size() - 2], (Phase{"database", 0}));
    EXPECT_EQ(phases.back(), (Phase{"scanning", 0}));
    // The 07777 mask removes the file type and keeps the special bits, so a stray setuid bit would
    // fail the check too.
    EXPECT_EQ(testing_support::mode_of(scanner / "grype") & 07777, 0755);
    EXPECT_TRUE(fs::is_regular_file(scanner / "db/6/vulnerability.db"));
    expect_clean();

    // The second scan, by id, has no install, and never shares the first one's folder.
    phases.clear();
    auto second = run_scan(&phases, id);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(phases, (std::vector<Phase>{{"database", 0}, {"scanning", 0}}));
    EXPECT_EQ(server.hits(ARCHIVE_PATH), 1);
    auto times = scan::scan_times(scans);
    ASSERT_EQ(times.size(), 2u);
    // Times come newest first, so the second scan is at index 0 and the first at index 1.
    EXPECT_EQ((*second)["scanned"], times[0]);
    EXPECT_EQ((*first)["scanned"], times[1]);
    for (auto t : times)
        EXPECT_EQ(testing_support::names(scan::run_dir(scans, t)),
                  (std::vector<std::string>{"grype.json", "sbom.cdx.json"}));
    expect_clean();
}

TEST_F(Scanner, InstallFailuresInstallNothing) {
    struct Case {
        const char* name;
        testing_support::Answer answer;
        std::string error;
    };
    std::string altered = standin_archive();
    // Flips one bit of the last byte: the length stays the same and only the digest can tell the
    // archives apart.
    altered.back() ^= 1;
    const Case cases[] = {
        {"altered archive", {200, altered}, "checksum " + sha256_hex(altered) + " is not the expected"},
        {"missing archive", {404, "gone"}, "status code 404"},
        {"stalled download", {200, standin_archive(), {}, 1000}, "timed out"},
    };
    // The cases share one fixture. Each one downloads again only because the one before it left no
    // scanner behind, which the checks in the loop confirm.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set(ARCHIVE_PATH, c.answer);
        auto r = run_scan();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        EXPECT_FALSE(fs::exists(scanner / "grype"));
        EXPECT_FALSE(fs::exists(scans));
        expect_clean();
    }
    // An archive that matches its digest but holds no scanner.
    std::string empty = testing_support::run({"/bin/sh", "-c", "tar -cf - --files-from /dev/null | gzip -n"}).out;
    server.set(ARCHIVE_PATH, {200, empty});
    // With the digest matching the empty archive, the checksum passes and the failure has to come
    // from unpacking.
    release.sha256 = sha256_hex(empty);
    auto r = run_scan();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "could not unpack Grype");
    EXPECT_FALSE(fs::exists(scanner / "grype"));
    expect_clean();
}

TEST_F(Scanner, DatabaseUpdateFailsOnlyWithoutADatabase) {
    // The control file is written before the scanner is installed and still takes effect, so an
    // install must leave other files in this folder alone.
    write_file(scanner / "standin-db-fails", "");
    auto r = run_scan();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Could not update the vulnerability database: error[0m: unable to update "
                                "vulnerability database: no network");
    EXPECT_FALSE(fs::exists(scans));
    expect_clean();

    fs::remove(scanner / "standin-db-fails");
    // This successful scan leaves a database behind. The same update failure is then tolerated,
    // and the final count is two because the very first attempt recorded no run.
    ASSERT_TRUE(run_scan());
    write_file(scanner / "standin-db-fails", "");
    auto kept = run_scan();
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(scan::scan_times(scans).size(), 2u);
}

TEST_F(Scanner, FailedScansLeaveNoRun) {
    // Installs the scanner and leaves one good run, so the counts of 1 below show both that a
    // failed scan adds nothing and that it does not remove earlier results.
    ASSERT_TRUE(run_scan());
    struct Case {
        const char* control;
        std::string error;
    };
    const Case cases[] = {
        // Megabytes of error output: only the end is kept, and it still names the failure.
        {"standin-noisy", "The scan failed: ] ERROR[0m noisy scan failed"},
        {"standin-no-report", "the scan wrote no report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        write_file(scanner / c.control, "");
        auto r = run_scan();
        // Removed ahead of the assertions so that the next case meets only its own control file.
        fs::remove(scanner / c.control);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(scan::scan_times(scans).size(), 1u);
        // Counts the folder's entries directly, so a leftover with a name that is not a run time
        // is noticed as well.
        EXPECT_EQ(testing_support::names(scans).size(), 1u);
        expect_clean();
    }
}

TEST_F(Scanner, AFailedExportLeavesNoRun) {
    ASSERT_TRUE(run_scan());
    auto blob = bb.store.blob_path(bb.image.layers.front().digest);
    ASSERT_TRUE(blob);
    // Cuts the layer's blob to 10 bytes while the image still records the full size. The scanner
    // is already installed, so the export is what fails.
    fs::resize_file(*blob, 10);
    auto r = run_scan();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("bytes where the image says"), std::string::npos) << r.error().text();
    EXPECT_EQ(testing_support::names(scans).size(), 1u);
    expect_clean();
}

TEST_F(Scanner, ASecondScanOfTheSameImageIsRefusedAtOnce) {
    ASSERT_TRUE(run_scan());
    write_file(scanner / "standin-hold", "");
    // Starts as an error so that the result reads as a failure until the thread assigns it.
    util::Result<nlohmann::json> first = std::unexpected(util::Error{});
    std::thread t([&] { first = run_scan(); });
    while (!fs::exists(scanner / "standin-scanning")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(scan::running(id));
    // Scans by id while the first scan goes by tag, so the refusal has to be per image and not per
    // name. It must also return without waiting: the hold is lifted only after this call, and a
    // queued scan would block forever.
    auto second = run_scan(nullptr, id);
    fs::remove(scanner / "standin-hold");
    // Fatal assertions come after the join, because returning from the test with a joinable thread
    // would terminate the process.
    t.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "this image is being scanned already");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(scan::scan_times(scans).size(), 2u);
    expect_clean();
}

TEST_F(Scanner, KeepsTheTwentyNewestRuns) {
    ASSERT_TRUE(run_scan());
    // Twenty older runs, the oldest at time 1.
    for (int t = 1; t <= 20; ++t) write_file(scan::run_dir(scans, t) / "grype.json", "{}");
    auto r = run_scan();
    ASSERT_TRUE(r) << r.error().text();
    auto times = scan::scan_times(scans);
    ASSERT_EQ(times.size(), 20u);
    EXPECT_EQ(times.front(), (*r)["scanned"]);
    EXPECT_EQ(times.back(), 3u);
    EXPECT_FALSE(fs::exists(scan::run_dir(scans, 1)));
    EXPECT_FALSE(fs::exists(scan::run_dir(scans, 2)));
}

// Packages a layer carries reach the report and the SBOM: one finding per vulnerability, one component
// per package.
TEST_F(Scanner, ReportsWhatTheImageCarries) {
    // Points id at the new image for the lookups below; scans still names the busybox folder and
    // is not used here.
    id = load_pkgs();
    auto r = run_scan(nullptr, "pkgs:latest");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["packages"], 2);
    EXPECT_EQ((*r)["findings"], 2);
    auto dir = scan::scan_dir(id);
    ASSERT_TRUE(dir);
    auto report = nlohmann::json::parse(image_test::read_file(scan::run_dir(*dir, (*r)["scanned"]) / scan::REPORT));
    // The first match is the vulnerability with a fixed version, and its layer must be the digest
    // computed when the archive was built.
    EXPECT_EQ(report["matches"][0]["artifact"]["locations"][0]["layerID"], pkgs_layer);
    EXPECT_EQ(report["matches"][0]["vulnerability"]["fix"]["state"], "fixed");
    EXPECT_FALSE(scan::running(id));
}

// Scans of two images that both find the scanner missing download it once.
TEST_F(Scanner, ConcurrentInstallsDownloadOnce) {
    // Two different images are needed, since a second scan of the same one would be refused before
    // it could compete for the install.
    std::string other = load_pkgs();
    util::Result<nlohmann::json> a = std::unexpected(util::Error{}), b = a;
    std::thread t([&] { a = run_scan(nullptr, "busybox:latest"); });
    b = run_scan(nullptr, "pkgs:latest");
    t.join();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    // One hit for two successful scans means the later one used the scanner the other had
    // installed.
    EXPECT_EQ(server.hits(ARCHIVE_PATH), 1);
    EXPECT_FALSE(scan::running(other));
    expect_clean();
}

// The scanner's environment names its database and the proxy in force, asked afresh at each call.
TEST_F(Scanner, CommandCarriesTheDatabaseAndTheProxyInForce) {
    using Env = std::vector<std::pair<std::string, std::string>>;
    // Compared as a list, so the order counts: these two entries first, then HTTPS, HTTP and
    // NO_PROXY from the rows.
    const Env base = {{"GRYPE_DB_CACHE_DIR", (scanner / "db").string()}, {"GRYPE_CHECK_FOR_APP_UPDATE", "false"}};
    struct Row {
        nlohmann::json setting;
        Env proxy;
    };
    const Row rows[] = {
        {{{"mode", "custom"}, {"https", "127.0.0.1:3128"}, {"http", "http://127.0.0.1:3129"}, {"no_proxy", "a, b"}},
         {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"HTTP_PROXY", "http://127.0.0.1:3129"}, {"NO_PROXY", "a,b"}}},
        {{{"mode", "custom"}, {"http", "http://127.0.0.1:3129"}}, {{"HTTP_PROXY", "http://127.0.0.1:3129"}}},
        {{{"mode", "none"}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting.dump());
        ASSERT_TRUE(zarv::net::proxy::save(row.setting));
        // No scanner is installed in this test, so building the command must not depend on the
        // program being there.
        auto cmd = scan::command({"db", "update"});
        ASSERT_TRUE(cmd) << cmd.error().text();
        EXPECT_EQ(cmd->argv, (std::vector<std::string>{(scanner / "grype").string(), "db", "update"}));
        Env want = base;
        want.insert(want.end(), row.proxy.begin(), row.proxy.end());
        EXPECT_EQ(cmd->env, want);
    }
    zarv::net::proxy::forget();
}

TEST(ScannerErrors, LastLineLosesColourCodes) {
    // Trailing lines with nothing but colour codes or blanks are passed over, so "real error" is
    // found three lines up. Empty input gives an empty string, and a byte that is not valid UTF-8
    // becomes the replacement character U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {"first\nsecond\n", "second"},
        {"\x1b[31m[0000] ERROR\x1b[0m failed\r\n", "] ERROR[0m failed"},
        {"\x1b[1;31mmodule gone\n", "odule gone"},
        {"real error\n\x1b[0m\n  \n", "real error"},
        {"", ""},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(scan::last_line(in), out) << in;
}

// The summary a scan returns is the one its reports give.
TEST_F(Scanner, AScanIsSummarisedAsItsReportsRead) {
    // Passes an empty progress callback and no summary callback, so the summary comes from the
    // scanner code itself and can be compared with what open() reads back.
    auto got = scan::scan("busybox:latest", {}, release);
    ASSERT_TRUE(got) << got.error().text();
    auto again = scan::open("busybox:latest");
    // The result can be an error or a success without a run, so both layers are checked before the
    // double dereference.
    ASSERT_TRUE(again && *again) << (again ? "no run" : again.error().text());
    EXPECT_EQ(*got, **again);
    // Without this, two summaries that both counted nothing would compare equal and pass.
    EXPECT_GT((*got)["packages"].get<int>(), 0) << got->dump();
}

}  // namespace
