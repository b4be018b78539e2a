/*
 * Turns scanner reports into the summaries, history rows and SBOM files that a user sees, first on
 * values in memory and then on run folders. The fixture puts a busybox image in a store under a
 * temporary data folder, and its helper writes reports and SBOMs as a scan would leave them. From
 * there open gives one run's summary, history gives a row for each readable run and caches it in
 * the run folder, and save_sbom copies an SBOM to Downloads. Opening a summary also records its
 * advisory addresses for the whole process, and open_advisory acts on recorded ones alone, so the
 * order of these calls matters.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builds/image.hpp"
#include "scan/folders.hpp"
#include "scan/reports.hpp"
#include "scan_support.hpp"

namespace {

namespace fs = std::filesystem;
using image_test::read_file;
using image_test::write_file;
using nlohmann::json;
using scan_test::TempDir;
using testing_support::EnvGuard;

// A match in the scanner's report shape.
json match(const std::string& id, const json& severity, const std::string& package, const std::string& version,
           const json& fix, const json& source, const json& layer = nullptr) {
    // Without a layer the list stays empty, which stands for a finding that cannot be tied to a
    // layer.
    json locations = json::array();
    if (!layer.is_null()) locations.push_back({{"path", "/lib/x"}, {"layerID", layer}});
    return {{"vulnerability",
             {{"id", id}, {"severity", severity}, {"fix", fix}, {"dataSource", source}, {"description", "d " + id}}},
            {"artifact", {{"name", package}, {"version", version}, {"type", "apk"}, {"locations", locations}}}};
}

json fixed(std::vector<std::string> versions) { return {{"state", "fixed"}, {"versions", versions}}; }
// An empty version list, where some cases below leave the key out: the first gives an empty
// "fixed", the second a null one.
const json NOT_FIXED = {{"state", "not-fixed"}, {"versions", json::array()}};

// The date is nested at descriptor.db.status.built and comes out as the summary's "db".
json report(json matches) {
    return {{"matches", std::move(matches)},
            {"descriptor", {{"name", "grype"}, {"db", {{"status", {{"built", "2026-12-01T00:00:00Z"}}}}}}}};
}

// Keeps the summary's order, which is what the callers compare.
std::vector<std::string> ids(const json& summary) {
    std::vector<std::string> out;
    for (const auto& v : summary["vulns"]) out.push_back(v["id"].get<std::string>());
    return out;
}

TEST(ScanReports, SummaryOfFindings) {
    // The number 7 is skipped before counting, so aa, bb and cc are layers 0, 1 and 2.
    json config = {{"rootfs", {{"type", "layers"}, {"diff_ids", {"sha256:aa", 7, "sha256:bb", "sha256:cc"}}}}};
    // The line marked empty made no layer and is passed over: layer 0 is "ADD base" and layer 1 is
    // "RUN apk add x". Layer 2 has no line, so its command and base are null.
    json detail = {{"layers",
                    {{{"by", "ADD base"}, {"base", true}},
                     {{"by", "CMD sh"}, {"empty", true}},
                     {{"by", "RUN apk add x"}, {"base", "yes"}}}}};
    json r = report({
        match("CVE-1", "Critical", "zlib", "1", NOT_FIXED, "https://a/1", "sha256:aa"),
        match("CVE-1", "Critical", "zlib", "1", NOT_FIXED, "https://a/dup", "sha256:bb"),  // same key: dropped
        match("CVE-2", "Critical", "busybox", "1", NOT_FIXED, "http://a/2", "sha256:bb"),
        match("CVE-3", "Critical", "zlib", "1", fixed({"2"}), "https://", "sha256:cc"),  // 8 characters will do
        match("CVE-4", "critical", "a", "1", NOT_FIXED, "https:/", "sha256:zz"),
        match("CVE-5", 3, "b", "1", {{"state", "fixed"}}, 5),
        match("CVE-6", "Low", "c", "1", {{"state", "wont-fix"}, {"versions", {"9"}}}, "https://a/6"),
        match("CVE-7", "High", "d", "1", fixed({"3", "4"}), "https://a/7", "sha256:aa"),
    });
    json s = zarv::scan::summarize(r, config, detail, "sha256:id", 42, 3);
    EXPECT_EQ(s["id"], "sha256:id");
    EXPECT_EQ(s["scanned"], 42);
    EXPECT_EQ(s["packages"], 3);
    EXPECT_EQ(s["db"], "2026-12-01T00:00:00Z");
    EXPECT_EQ(s["grype"], "0.120.1");
    // Severity order, fixable first, then package; lower-case "critical" is no known severity.
    EXPECT_EQ(ids(s), (std::vector<std::string>{"CVE-3", "CVE-2", "CVE-1", "CVE-7", "CVE-6", "CVE-5", "CVE-4"}));
    // Returns a copy, or null if the id is absent; the comparisons below then fail without a
    // crash.
    auto find = [&](const std::string& id) {
        for (const auto& v : s["vulns"])
            if (v["id"] == id) return v;
        return json();
    };
    // A severity that is not text becomes "Unknown", while unfamiliar text is kept as it is.
    // Versions count as a fix only in the state "fixed": CVE-6 names version 9 but is "wont-fix",
    // so its list is empty.
    struct Case {
        std::string id;
        json severity, fixed, url, layer, by, base;
    } cases[] = {
        {"CVE-1", "Critical", json::array(), "https://a/1", 0, "ADD base", true},
        {"CVE-2", "Critical", json::array(), "", 1, "RUN apk add x", false},  // non-boolean base reads false
        {"CVE-3", "Critical", {"2"}, "https://", 2, nullptr, nullptr},                // beyond the layer lines
        {"CVE-4", "critical", json::array(), "", nullptr, nullptr, nullptr},  // unknown layer id
        {"CVE-5", "Unknown", nullptr, "", nullptr, nullptr, nullptr},
        {"CVE-6", "Low", json::array(), "https://a/6", nullptr, nullptr, nullptr},
        {"CVE-7", "High", {"3", "4"}, "https://a/7", 0, "ADD base", true},
    };
    for (const auto& c : cases) {
        json v = find(c.id);
        SCOPED_TRACE(c.id);
        EXPECT_EQ(v["severity"], c.severity);
        EXPECT_EQ(v["fixed"], c.fixed);
        EXPECT_EQ(v["url"], c.url);
        EXPECT_EQ(v["layer"], c.layer);
        EXPECT_EQ(v["by"], c.by);
        EXPECT_EQ(v["base"], c.base);
        EXPECT_EQ(v["kind"], "apk");
        EXPECT_EQ(v["description"], "d " + c.id);
    }

    // Empty objects in place of report, config and detail must give an empty summary and not an
    // exception.
    json empty = zarv::scan::summarize(json::object(), json::object(), json::object(), "sha256:id", 0, 0);
    EXPECT_EQ(empty["vulns"], json::array());
    EXPECT_TRUE(empty["db"].is_null());
}

// A null severity is counted under "Unknown", so the last case has two of them. A finding is
// fixable when its list holds a version: in the second case ["1"] counts, while the empty list and
// null do not.
TEST(ScanReports, RowCountsBySeverity) {
    struct Case {
        std::vector<json> vulns;  // {severity, fixed}
        json counts;
        int fixable;
    } cases[] = {
        {{}, json::object(), 0},
        {{{"High", {"1"}}, {"High", json::array()}, {"Low", nullptr}}, {{"High", 2}, {"Low", 1}}, 1},
        {{{nullptr, {"1"}}, {"Unknown", {"2"}}, {"critical", json::array()}}, {{"Unknown", 2}, {"critical", 1}}, 2},
    };
    for (const auto& c : cases) {
        json vulns = json::array();
        // Each pair is a two-element array, severity first, spread here into the object that a
        // summary holds.
        for (const auto& v : c.vulns) vulns.push_back({{"severity", v[0]}, {"fixed", v[1]}});
        json r = zarv::scan::row({{"vulns", vulns}, {"scanned", 9}, {"packages", 4}, {"db", "d"}, {"grype", "g"}});
        EXPECT_EQ(r, (json{{"scanned", 9}, {"counts", c.counts}, {"vulns", c.vulns.size()}, {"fixable", c.fixable},
                           {"packages", 4}, {"db", "d"}, {"grype", "g"}}));
    }
}

// The busybox image in the data folder, and run folders of fixture reports in its scan folder.
struct Scans : ::testing::Test {
    // The members are built in this order and need it: the data folder lies in the store's
    // temporary folder, scan_dir reads the variable set by the guard, and the layer comes from the
    // stored config. They go in reverse, so the variable is restored before the folder is removed.
    scan_test::BusyboxStore bb;
    EnvGuard data{"ZARV_DATA_DIR", (bb.dir / "data").string()};
    fs::path dir = *zarv::scan::scan_dir(bb.image.config_digest);
    // The config's first diff id. Reports name layers by these ids, so a match with this one
    // belongs to layer 0.
    std::string layer = zarv::builds::field(*zarv::builds::parse_json(*bb.store.read_config(bb.image.config_digest)), "rootfs")["diff_ids"][0];

    // Names the folder without creating it.
    fs::path run(std::uint64_t t) { return zarv::scan::run_dir(dir, t); }
    // With components at -1 no SBOM is written, while 0 writes one with an empty list. Files from
    // an earlier call for the same time stay unless they are overwritten.
    void scan(std::uint64_t t, const json& matches, int components = -1) {
        write_file(run(t) / zarv::scan::REPORT, report(matches).dump());
        if (components >= 0) {
            json c = json::array();
            for (int i = 0; i < components; ++i) c.push_back({{"type", "library"}, {"name", "p" + std::to_string(i)}});
            write_file(run(t) / zarv::scan::SBOM, json{{"bomFormat", "CycloneDX"}, {"specVersion", "1.6"}, {"components", c}}.dump());
        }
    }
};

TEST_F(Scans, OpenAndHistoryNewestFirst) {
    // The first star takes the result out of a successful call; the empty optional inside means
    // that there is no such scan, which is not an error.
    EXPECT_EQ(*zarv::scan::open("busybox:latest"), std::nullopt) << "never scanned";
    EXPECT_EQ((*zarv::scan::history("busybox:latest"))["scans"], json::array());

    // The times 100, 2000 and 300 are neither in order of writing nor in order as text, where
    // "300" would come before "2000".
    scan(100, json::array({match("CVE-A", "High", "busybox", "1", NOT_FIXED, "https://adv/a", layer)}), 2);
    scan(2000, {match("CVE-B", "Low", "busybox", "1", fixed({"2"}), "https://adv/b"),
                match("CVE-C", "Low", "musl", "1", NOT_FIXED, "http://adv/c"),
                match("CVE-D", "Critical", "musl", "1", NOT_FIXED, nullptr)}, 5);
    // The empty braces make a null and not an array, so this also checks that a report with null
    // matches reads as one without findings.
    scan(300, {});  // no SBOM: no packages
    fs::create_directories(run(400));  // no report: not a run

    // A name without a tag finds busybox:latest.
    auto newest = *zarv::scan::open("busybox");
    ASSERT_TRUE(newest);
    EXPECT_EQ((*newest)["scanned"], 2000);
    EXPECT_EQ((*newest)["packages"], 5);
    // Critical comes first, then the two Low ones with the fixable CVE-B ahead.
    EXPECT_EQ(ids(*newest), (std::vector<std::string>{"CVE-D", "CVE-B", "CVE-C"}));
    auto first = *zarv::scan::open(bb.image.config_digest, 100);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["vulns"][0]["layer"], 0);
    EXPECT_FALSE((*first)["vulns"][0]["by"].is_null()) << "the busybox layer's command";
    EXPECT_EQ(*zarv::scan::open("busybox", 400), std::nullopt);
    // Listed because the run at 100 was opened above. The http address became an empty url in its
    // summary, and the empty string is not taken for a listed address.
    EXPECT_TRUE(zarv::scan::advisory_listed("https://adv/a"));
    EXPECT_FALSE(zarv::scan::advisory_listed("http://adv/c"));
    EXPECT_FALSE(zarv::scan::advisory_listed(""));

    json h = *zarv::scan::history("busybox");
    EXPECT_EQ(h["id"], bb.image.config_digest);
    ASSERT_EQ(h["scans"].size(), 3u);
    std::vector<int> order;
    for (const auto& r : h["scans"]) order.push_back(r["scanned"]);
    EXPECT_EQ(order, (std::vector<int>{2000, 300, 100}));
    EXPECT_EQ(h["scans"][0]["counts"], (json{{"Critical", 1}, {"Low", 2}}));
    EXPECT_EQ(h["scans"][0]["fixable"], 1);
    EXPECT_EQ(h["scans"][1]["packages"], 0);
    // The history call above left its row in the run's folder, equal to the one it returned.
    EXPECT_EQ(json::parse(read_file(run(2000) / zarv::scan::SUMMARY)), h["scans"][0]) << "row cached";
    for (const auto& e : fs::directory_iterator(run(2000)))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

    // A cached row is trusted while it parses; a broken one is computed again.
    write_file(run(100) / zarv::scan::SUMMARY, R"({"cached":true})");
    write_file(run(300) / zarv::scan::SUMMARY, "{half");
    // Newest first, so index 2 is run 100 with its replaced row and index 1 is run 300 with the
    // broken one.
    h = *zarv::scan::history("busybox");
    EXPECT_EQ(h["scans"][2], (json{{"cached", true}}));
    EXPECT_EQ(h["scans"][1]["scanned"], 300);

    // An image that the store does not have is an error, unlike a known image without scans, which
    // gives an empty list.
    auto gone = zarv::scan::history("alpine");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "no image alpine in Zarv");
}

TEST_F(Scans, BadReportsAreErrors) {
    // Cut off in the middle of the list, so it is not valid JSON.
    write_file(run(5) / zarv::scan::REPORT, "{\"matches\": [");
    auto r = zarv::scan::open("busybox");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, util::Kind::other);
    EXPECT_FALSE(zarv::scan::history("busybox")) << "an uncached run that cannot be opened ends the history";

    // An oversized report is refused before it is read (a sparse file: nothing of it is on disk).
    scan(5, {});
    // Lengthens the file to one byte past the limit; the added bytes read as zeros.
    ASSERT_EQ(::truncate((run(5) / zarv::scan::REPORT).c_str(), zarv::scan::REPORT_LIMIT + 1), 0);
    r = zarv::scan::open("busybox");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, util::Kind::invalid_data);
    EXPECT_EQ(r.error().text(), "the scan report is larger than 64 MiB");
    std::string padded = report(json::array()).dump();
    // Spaces after a JSON value are allowed, so the padded report still parses and its size alone
    // is tested at the limit.
    padded.resize(zarv::scan::REPORT_LIMIT, ' ');
    write_file(run(5) / zarv::scan::REPORT, padded);
    r = zarv::scan::open("busybox");
    ASSERT_TRUE(r) << "a report of exactly the cap is read: " << r.error().text();
    EXPECT_EQ((**r)["scanned"], 5);

    // So is an oversized SBOM: the run reads with no packages.
    scan(6, {}, 1);
    ASSERT_EQ(::truncate((run(6) / zarv::scan::SBOM).c_str(), zarv::scan::REPORT_LIMIT + 1), 0);
    EXPECT_EQ((**zarv::scan::open("busybox", 6))["packages"], 0);
    // The same oversized SBOM is an error here, where the SBOM itself is asked for, but costs open
    // no more than the package count.
    auto bytes = zarv::scan::read_sbom("busybox", 6);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().text(), "the SBOM is larger than 64 MiB");
}

TEST_F(Scans, ReadsStayInTheScanFolder) {
    // The files outside are well formed, so following a link to them would give a result and the
    // test would notice.
    TempDir outside;
    write_file(outside / "grype.json", report({match("CVE-X", "High", "x", "1", NOT_FIXED, "https://x")}).dump());
    write_file(outside / "sbom.cdx.json", R"({"components":[{}]})");
    write_file(outside / "7" / "grype.json", read_file(outside / "grype.json"));
    write_file(outside / "7" / "sbom.cdx.json", read_file(outside / "sbom.cdx.json"));
    fs::create_directories(run(8));
    fs::create_symlink(outside / "grype.json", run(8) / zarv::scan::REPORT);  // a link to a report
    fs::create_symlink(outside / "sbom.cdx.json", run(8) / zarv::scan::SBOM);
    fs::create_symlink(outside / "7", run(7));                                // a link to a run folder
    fs::create_directories(run(9));
    ASSERT_EQ(::mkfifo((run(9) / zarv::scan::REPORT).c_str(), 0600), 0);  // would hold a blocking read
    ASSERT_EQ(::mkfifo((run(9) / zarv::scan::SBOM).c_str(), 0600), 0);

    // Three ways out of an ordinary file: 7 is a linked run folder, 8 holds linked files, and 9
    // holds pipes. Each must look like a run that was not scanned.
    for (std::uint64_t t : {7, 8, 9}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(*zarv::scan::open("busybox", t), std::nullopt);
        auto sbom = zarv::scan::sbom("busybox", t);
        ASSERT_FALSE(sbom);
        EXPECT_EQ(sbom.error().text(), "scan the image first");
        EXPECT_FALSE(zarv::scan::read_sbom("busybox", t));
    }
    // The listing of times accepts a linked run folder, so run 7 can get that far; it drops out
    // because opening it finds nothing.
    EXPECT_EQ((*zarv::scan::history("busybox"))["scans"], json::array());
    // An image name is looked up in the store, never used as a path.
    for (const char* name : {"../../scans", "busybox/../..", "", "sha256:../../x"}) {
        SCOPED_TRACE(name);
        // These fail as unknown images, before a path is built from the name.
        EXPECT_EQ(zarv::scan::open(name).error().kind, util::Kind::not_found);
        EXPECT_EQ(zarv::scan::sbom(name, 7).error().kind, util::Kind::not_found);
    }
}

TEST_F(Scans, AdvisoriesOpenOnlyWhenListed) {
    TempDir bin;
    // Stands in for the real opener and appends its argument to a file beside itself, so a second
    // or wrong call shows as one more line.
    write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");

    // The set of listed addresses lives as long as the process: a fresh address for each run of the test.
    static int round = 0;
    std::string listed = "https://adv/open-me-" + std::to_string(++round), other = "https://adv/never-listed";
    scan(60, json::array({match("CVE-O", "High", "busybox", "1", NOT_FIXED, listed)}));
    // The report is on disk but no summary has been made from it, so this call must do nothing.
    zarv::scan::open_advisory(listed);
    EXPECT_FALSE(zarv::scan::advisory_listed(listed)) << "not before a summary listed it";
    // Making the summary is what records its addresses.
    ASSERT_TRUE(*zarv::scan::open("busybox"));
    zarv::scan::open_advisory(other);
    // Not a listed address, so it is refused; the file would appear if the text ever reached a
    // shell.
    zarv::scan::open_advisory("; touch " + (bin / "injected").string());
    zarv::scan::open_advisory(listed);
    // The opener runs in the background: wait for the one call that must come to have written its
    // line (the file is there before its line is), then give a wrong one time to show.
    EXPECT_TRUE(testing_support::eventually([&] { return read_file(bin / "opened") == listed + "\n"; }))
        << read_file(bin / "opened");
    ::usleep(100'000);
    // Exactly one line, so the early call and the two unlisted addresses opened nothing.
    EXPECT_EQ(read_file(bin / "opened"), listed + "\n");
    EXPECT_FALSE(fs::exists(bin / "injected"));
}

// Characters that do not suit a file name become dashes, then dots and dashes are cut from both
// ends: "..-a b/c_d.-" gives "a-b-c_d". The two bytes of the accented letter become dashes and are
// cut, leaving "caf". When nothing is left the name is "image".
TEST(ScanReports, SbomBaseNames) {
    struct Case {
        std::string label, base;
    } cases[] = {
        {"registry-5000-team-app-1.0", "registry-5000-team-app-1.0"},
        {"busybox:latest", "busybox-latest"},
        {"..-a b/c_d.-", "a-b-c_d"},
        {"caf\xc3\xa9", "caf"},
        {"@@:/", "image"},
        {"", "image"},
    };
    for (const auto& c : cases) EXPECT_EQ(zarv::scan::sbom_base(c.label), c.base) << c.label;
}

// The first copy takes the plain name and later ones a number starting at 2, so saving again
// leaves the files already there alone.
TEST_F(Scans, SaveSbomNeverOverwrites) {
    TempDir home;
    EnvGuard h("HOME", home.path().string());
    scan(50, {}, 2);
    std::string bytes = read_file(run(50) / zarv::scan::SBOM);
    // The saved copies below are compared with these bytes, so the SBOM must pass through unparsed
    // and unformatted.
    EXPECT_EQ(*zarv::scan::read_sbom("busybox", 50), bytes);
    EXPECT_EQ(*zarv::scan::sbom("busybox", 50), run(50) / zarv::scan::SBOM);

    // A missing Downloads folder is an error, and the call must not create it.
    auto missing = zarv::scan::save_sbom("busybox", 50, "x");
    ASSERT_FALSE(missing) << "Downloads is not created";
    EXPECT_FALSE(fs::exists(home / "Downloads"));
    fs::create_directories(home / "Downloads");
    fs::path dl = home / "Downloads";

    std::string label = "registry-5000-team-app-1.0";
    EXPECT_EQ(*zarv::scan::save_sbom("busybox", 50, label), dl / (label + ".cdx.json"));
    EXPECT_EQ(*zarv::scan::save_sbom("busybox", 50, label), dl / (label + " 2.cdx.json"));
    // A dangling link under the next name is neither written through nor replaced.
    fs::create_symlink(home / "elsewhere", dl / (label + " 3.cdx.json"));
    EXPECT_EQ(*zarv::scan::save_sbom("busybox", 50, label), dl / (label + " 4.cdx.json"));
    EXPECT_FALSE(fs::exists(home / "elsewhere"));
    for (const char* n : {".cdx.json", " 2.cdx.json", " 4.cdx.json"}) EXPECT_EQ(read_file(dl / (label + n)), bytes) << n;
    // Both characters are replaced and cut, so the fallback name is used.
    EXPECT_EQ(*zarv::scan::save_sbom("busybox", 50, "%%"), dl / "image.cdx.json");

    // There is no run 51; the run at 50 must not be used in its place.
    auto first = zarv::scan::save_sbom("busybox", 51, label);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "scan the image first");
    // The run and its SBOM are still readable, since the data folder has its own variable, so the
    // missing HOME is the one cause left.
    EnvGuard no_home("HOME", std::nullopt);
    auto r = zarv::scan::save_sbom("busybox", 50, label);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "HOME is not set");
}

}  // namespace
