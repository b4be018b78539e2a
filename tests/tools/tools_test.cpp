// The docker tools' install over loopback HTTPS with a test CA: stand-in tools served at the real paths,
// the pinned digests replaced by those of the stand-ins, and every way an install must fail cleanly.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>

#include "http1/client.hpp"
#include "net/proxy.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/tar.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::sha256_hex;
using testing_support::snapshot;
using testing_support::write_file;
using testing_support::Answer;

// These paths must equal what ensure() asks for below the base addresses in Sources, version
// included. When a pinned version changes, the matching path here has to change with it, or the
// server has nothing to serve for that tool.
const std::string DOCKER_PATH = "/linux/static/stable/x86_64/docker-29.9.2.tgz";
const std::string COMPOSE_PATH = "/docker/compose/releases/download/v5.6.1/docker-compose-linux-x86_64";
const std::string BUILDX_PATH = "/docker/buildx/releases/download/v0.38.1/buildx-v0.38.1.linux-amd64";

const std::string DOCKER_SH = "#!/bin/sh\necho docker stand-in \"$@\"\n";
const std::string COMPOSE_SH = "#!/bin/sh\necho compose stand-in\n";
const std::string BUILDX_SH = "#!/bin/sh\necho buildx stand-in\n";

// The data goes in on stdin and comes back on stdout. The -n option leaves the name and time out
// of the header, so the bytes, and with them the digest, depend on the data alone.
std::string gzip(const std::string& data) {
    auto e = testing_support::run({"/usr/bin/gzip", "-nc"}, {}, data);
    if (e.status != 0) throw std::runtime_error("gzip failed: " + e.err);
    return e.out;
}

std::string docker_archive(const std::vector<testing_support::TarEntry>& entries) {
    return gzip(testing_support::make_tar(entries));
}

// A data folder, a server and the environment that points tool downloads at it.
struct Place {
    // Members are built in this order and later ones use earlier ones: the server needs the
    // folder, the CA variable needs the server, and the digests in sources need the archive.
    // Destruction runs backwards, so the variables are restored before the server and the folder
    // go.
    testing_support::TempDir tmp;
    testing_support::HttpsServer server{tmp.path()};
    EnvGuard data{"ZARV_DATA_DIR", (tmp / "data").string()};
    EnvGuard home{"HOME", (tmp / "home").string()};
    EnvGuard ca{"ZARV_TOOLS_CA", server.ca().string()};
    // This must stay below the 5 that the stalled server case gives its answer, so that case ends
    // in a read timeout and not in a late success.
    EnvGuard read{"ZARV_TOOLS_READ_TIMEOUT", "1"};
    EnvGuard scutil{"ZARV_SCUTIL", std::nullopt};
    // The guards are held by pointer so that the vector can grow without moving a guard, whose
    // destructor puts the old value back.
    std::vector<std::unique_ptr<EnvGuard>> no_proxy;
    fs::path cli = tmp / "data/cli";
    std::string archive = docker_archive({{"docker", '5'}, {"docker/docker", '0', DOCKER_SH, 0755}});
    // The digests stand in the order docker, Compose, buildx. The same index appears in the name
    // of the part file, so a wrong sha256[1] is reported for 1.part. Docker's digest is that of
    // the packed archive, not of the script inside it.
    zarv::tools::Sources sources{server.base(), server.base(),
                                 {sha256_hex(archive), sha256_hex(COMPOSE_SH), sha256_hex(BUILDX_SH)}};
    // The expected modes, such as 40755, hold only under a known umask: a folder made with 0777
    // under 022 becomes 0755. The mask belongs to the whole process, so the destructor puts the
    // old one back.
    mode_t old_mask = ::umask(022);

    Place() {
        for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
            no_proxy.push_back(std::make_unique<EnvGuard>(v, std::nullopt));
    }
    ~Place() { ::umask(old_mask); }

    // Call this before a case makes its changes, since a later set() for the same path replaces
    // the answer. The answer holds its own copy of the archive, so a case that builds another
    // archive must serve it again and renew sha256[0].
    void serve_all() {
        server.set(DOCKER_PATH, {200, archive});
        server.set(COMPOSE_PATH, {200, COMPOSE_SH});
        server.set(BUILDX_PATH, {200, BUILDX_SH});
    }
};

class Tools : public ::testing::Test, public Place {};

// What the tools folder holds when all three stand-ins are installed.
const std::map<std::string, std::string> ALL = {
    {"cli-plugins", "40755 "},
    {"cli-plugins/docker-buildx", "100755 " + BUILDX_SH},
    {"cli-plugins/docker-compose", "100755 " + COMPOSE_SH},
    {"docker", "100755 " + DOCKER_SH},
};

// The arrange step runs after serve_all() and before ensure(). The after map is compared with the
// whole folder, so a leftover fails a case just as a missing tool does.
struct Case {
    const char* name;
    std::function<void(Place&)> arrange;
    std::string error;  // a piece of the error's text; empty for success
    std::map<std::string, std::string> after;
};

TEST(ToolsEnsure, InstallsOnlyVerifiedFiles) {
    // It has the length of a real SHA-256 in hex, so the case turns on the comparison and not on a
    // malformed digest.
    const std::string bad = std::string(64, 'a');
    auto without = [](std::initializer_list<const char*> gone) {
        auto m = ALL;
        for (auto g : gone) m.erase(g);
        return m;
    };
    const std::vector<Case> cases = {
        {"good install", [](Place&) {}, "", ALL},
        {"redirected",
         [](Place& t) {
             // The target is given without a host, so it has to be resolved against the address
             // that redirected. The digest is unchanged because the same archive is served there.
             t.server.set(DOCKER_PATH, {302, "", {{"Location", "/elsewhere/docker.tgz"}}});
             t.server.set("/elsewhere/docker.tgz", {200, t.archive});
         },
         "", ALL},
        {"wrong digest keeps the old tool and installs nothing",
         [&](Place& t) {
             write_file(t.cli / "docker", "old", 0700);
             t.sources.sha256[1] = bad;
         },
         fmt::format("1.part: checksum {} is not the expected {}", sha256_hex(COMPOSE_SH), bad),
         {{"cli-plugins", "40755 "}, {"docker", "100700 old"}}},
        {"digest compared exactly",
         [](Place& t) {
             // The pinned digest is lower-case hex. Here its letters become upper-case while its
             // numeric value stays the same, and the install must still refuse it. The cast is
             // needed because toupper is undefined for negative values.
             for (char& c : t.sources.sha256[0]) c = char(std::toupper(static_cast<unsigned char>(c)));
         },
         "0.part: checksum", {{"cli-plugins", "40755 "}}},
        {"a broken link in a tool's place is replaced",
         [](Place& t) {
             fs::create_directories(t.cli / "cli-plugins");
             // A check that follows links finds nothing here although the name is taken. The
             // install has to replace the link itself, and the snapshot must then show a regular
             // file.
             fs::create_symlink("nowhere", t.cli / "cli-plugins/docker-compose");
         },
         "", ALL},
        {"what a killed install left goes",
         [](Place& t) { write_file(t.cli / ".download-999999999/0.part", "partial"); }, "", ALL},
        {"a folder in a tool's place stays",
         [](Place& t) { fs::create_directories(t.cli / "docker"); },
         "Is a directory", {{"cli-plugins", "40755 "}, {"docker", "40755 "}}},
        {"not found",
         [](Place& t) { t.server.set(BUILDX_PATH, {404, "gone"}); },
         "/buildx-v0.38.1.linux-amd64: status code 404", without({"cli-plugins/docker-buildx"})},
        {"stalled server",
         [](Place& t) { t.server.set(COMPOSE_PATH, {200, COMPOSE_SH, {}, 5}); },
         "read timed out", without({"cli-plugins/docker-compose", "cli-plugins/docker-buildx"})},
        {"archive entry outside its folder",
         [](Place& t) {
             // The first entry is good and the second climbs out. One such entry must fail the
             // archive as a whole, so docker is not installed either. The digest is renewed so
             // that the failure comes from unpacking and not from the checksum.
             t.archive = docker_archive({{"docker/docker", '0', DOCKER_SH, 0755}, {"../../escaped", '0', "x"}});
             t.sources.sha256[0] = sha256_hex(t.archive);
             t.server.set(DOCKER_PATH, {200, t.archive});
         },
         "could not unpack the docker CLI", {{"cli-plugins", "40755 "}}},
        {"archive tool is a link",
         [](Place& t) {
             // Type '2' is a symbolic link. Its target is a proper file in the same archive, yet
             // the tool itself has to be a regular file, so the archive is refused.
             t.archive = docker_archive({{"docker/real", '0', DOCKER_SH, 0755}, {"docker/docker", '2', "real"}});
             t.sources.sha256[0] = sha256_hex(t.archive);
             t.server.set(DOCKER_PATH, {200, t.archive});
         },
         "could not unpack the docker CLI", {{"cli-plugins", "40755 "}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Place for each case gives it an empty data folder and its own hit counts. The old
        // one is destroyed at the end of the round, before the next sets the same variables.
        Place t;
        t.serve_all();
        c.arrange(t);
        std::vector<std::string> seen;
        auto r = zarv::tools::ensure(
            [&](std::string_view name, unsigned i, unsigned n, std::uint8_t p) {
                seen.push_back(fmt::format("{} {}/{} {}", name, i, n, p));
            },
            t.sources);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_TRUE(zarv::tools::installed());
            EXPECT_EQ(seen.back(), "buildx 3/3 100");
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
            // This holds even where two of the three tools are in place, as after the 404 for
            // buildx: installed() needs the full set.
            EXPECT_FALSE(zarv::tools::installed());
        }
        // Nothing half-done is left: no staging folder, no part file, nothing outside the folder.
        EXPECT_EQ(snapshot(t.cli), c.after);
        // Where "../../escaped" would land depends on the folder it is taken from. From data/cli
        // it is the temporary folder, and from a staging folder inside data/cli it is data, so
        // both are checked.
        EXPECT_FALSE(fs::exists(t.tmp / "escaped"));
        EXPECT_FALSE(fs::exists(t.tmp / "data/escaped"));
    }
}

TEST_F(Tools, InstalledToolsRunAndAreNotFetchedAgain) {
    serve_all();
    // An empty progress callback is allowed.
    ASSERT_TRUE(zarv::tools::ensure({}, sources));
    auto run = testing_support::run({(cli / "docker").string(), "version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "docker stand-in version\n");

    std::vector<std::string> seen;
    ASSERT_TRUE(zarv::tools::ensure(
        [&](std::string_view name, unsigned i, unsigned n, std::uint8_t p) {
            seen.push_back(fmt::format("{} {}/{} {}", name, i, n, p));
        },
        sources));
    // A tool already in place is still reported, once and straight at 100, so a progress display
    // reaches its end without a download.
    EXPECT_EQ(seen, (std::vector<std::string>{"docker 1/3 100", "Compose 2/3 100", "buildx 3/3 100"}));
    // The count covers both calls to ensure(), so 1 means that the second call fetched nothing.
    for (const auto& p : {DOCKER_PATH, COMPOSE_PATH, BUILDX_PATH}) EXPECT_EQ(server.hits(p), 1) << p;
}

TEST_F(Tools, TwoEnsuresAtOnceDownloadOnce) {
    serve_all();
    // Each thread writes its own result, and both are read only after the joins, so the test needs
    // no lock of its own. Both callers are in one process, so ensure() has to keep threads apart,
    // not just processes.
    util::Result<void> a, b;
    std::thread one([&] { a = zarv::tools::ensure({}, sources); });
    std::thread two([&] { b = zarv::tools::ensure({}, sources); });
    one.join();
    two.join();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(snapshot(cli), ALL);
    for (const auto& p : {DOCKER_PATH, COMPOSE_PATH, BUILDX_PATH}) EXPECT_EQ(server.hits(p), 1) << p;
}

TEST_F(Tools, DownloadReportsWholePercentagesOnly) {
    // That is 786442 bytes, enough for several steps of progress, with an end that does not fall
    // on a round block.
    const std::string body(3 * 262144 + 10, 'x');
    auto agent = zarv::tools::agent();
    ASSERT_TRUE(agent) << agent.error().text();
    struct Row {
        const char* name;
        Answer answer;
        // Without a length there is no total to take a percentage of, and an empty body has no
        // progress to show, so both rows expect silence.
        bool reports;
    };
    const std::vector<Row> rows = {
        {"with a length", {200, body}, true},
        {"without a length", {200, body, {}, std::nullopt, false}, false},
        {"empty", {200, ""}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.set("/f", row.answer);
        std::vector<int> seen;
        fs::path dest = tmp / "f";
        // The old content is longer than the body of the empty row, so a download that did not
        // truncate the file would leave some of it behind.
        write_file(dest, "previous content that is longer than nothing");
        auto r = zarv::tools::download(
            **agent, server.base() + "/f", dest, [&](std::uint8_t p) { seen.push_back(p); }, zarv::fetch::TOOL_CAP);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(testing_support::read_text(dest), row.answer.body);
        if (!row.reports) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100);
        // Strictly rising values mean that a percentage is not repeated: 33, 34 passes and 33, 33,
        // 34 fails.
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    }

    auto missing = zarv::tools::download(**agent, server.base() + "/none", tmp / "none", {}, zarv::fetch::TOOL_CAP);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), server.base() + "/none: status code 404");
    EXPECT_FALSE(fs::exists(tmp / "none"));
}

// A server that sends without end, or more than it announced, or announces too much, never fills the disk:
// the download stops at the announced length and at the cap of its kind, and leaves no file.
TEST_F(Tools, DownloadsStopAtTheAnnouncedLengthAndTheCap) {
    // The cap is 1048576 bytes. Its second field is the noun that the error messages put in "more
    // than a test file may have".
    const zarv::fetch::Cap cap{1 << 20, "a test file"};
    const std::string piece(65536, 'x');
    auto agent = zarv::tools::agent();
    ASSERT_TRUE(agent) << agent.error().text();
    const std::string url = server.base() + "/f";
    struct Row {
        const char* name;
        Answer answer;
        std::string error;  // empty: the download succeeds with the announced bytes
        zarv::tools::Stop stop = {};
    };
    Answer endless{200, piece, {}, std::nullopt, false, true};
    Answer lying{200, piece, {}, std::nullopt, true, true};
    // The header is written by hand with 1048577, one byte past the cap, and the server's own
    // length is switched off. The refusal has to come from the header, since the body is just
    // 65536 bytes.
    Answer announced{200, piece, {{"Content-Length", std::to_string((1 << 20) + 1)}}, std::nullopt, false};
    const std::vector<Row> rows = {
        {"endless", endless, url + ": the download went past 1 MiB, more than a test file may have"},
        {"more than its length", lying, ""},
        {"a length past the cap", announced,
         url + ": the server announces 1048577 bytes, more than a test file may have (1 MiB)"},
        {"stopped", endless, "cancelled", [] { return true; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.set("/f", row.answer);
        // The counter for this path runs on through the rows, so a row is measured by the
        // difference.
        const std::uint64_t before = server.sent("/f");
        fs::path dest = tmp / "f";
        // The row that succeeds leaves its file behind. Without this the next row would find it
        // and wrongly seem to have left one.
        fs::remove(dest);
        auto r = zarv::tools::download(**agent, url, dest, {}, cap, row.stop);
        if (row.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(testing_support::read_text(dest), piece);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), row.error);
        EXPECT_FALSE(fs::exists(dest));
        // The server may notice the closed connection late. Waiting until it has stopped sending
        // keeps the count below from still growing.
        EXPECT_TRUE(testing_support::eventually([&] { return server.sending("/f") == 0; }));
        // The bound lies far above the 1 MiB cap because the server can push data into socket
        // buffers that the client does not read.
        EXPECT_LT(server.sent("/f") - before, 64u << 20);
    }
}

// The program's own proxy setting wins over the environment's; without one the environment's stays.
TEST_F(Tools, AgentTakesTheProxyInForce) {
    EnvGuard env{"HTTPS_PROXY", "http://10.0.0.1:8080"};
    struct Row {
        nlohmann::json setting;
        std::string proxy;
    };
    // In custom mode the https entry comes first and the http entry fills in when it is missing.
    // Mode "none" means that the program has no proxy of its own, not that it connects directly,
    // so the environment's address is expected.
    const std::vector<Row> rows = {
        {{{"mode", "custom"}, {"https", "http://127.0.0.1:3128"}, {"http", "http://127.0.0.1:3129"}},
         "http://127.0.0.1:3128"},
        {{{"mode", "custom"}, {"http", "http://127.0.0.1:3129"}}, "http://127.0.0.1:3129"},
        {{{"mode", "none"}}, "http://10.0.0.1:8080"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting.dump());
        ASSERT_TRUE(zarv::net::proxy::save(row.setting));
        // The agent is made after the save, since it takes the proxy in force when it is created.
        auto agent = zarv::tools::agent();
        ASSERT_TRUE(agent) << agent.error().text();
        ASSERT_TRUE((*agent)->config().proxy);
        EXPECT_EQ((*agent)->config().proxy->text(), row.proxy);
    }
    zarv::net::proxy::forget();
}

TEST_F(Tools, LiteIsTheBundleWithTheGuestAndNoDockerTool) {
    EXPECT_FALSE(zarv::tools::lite());  // this test program lies in no bundle
    struct Row {
        const char* name;
        std::vector<const char*> resources;
        bool lite;
    };
    // Two things decide: guest/bzImage is there and bin/docker is not a regular file. In the last
    // row, writing bin/docker/x makes bin/docker a folder, which does not count as the tool.
    const std::vector<Row> rows = {
        {"lighter bundle", {"guest/bzImage"}, true},
        {"full bundle", {"guest/bzImage", "bin/docker"}, false},
        {"no guest", {}, false},
        {"docker tool a folder", {"guest/bzImage", "bin/docker/x"}, true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter goes up here, so the first row uses folder 0 and link1. Neither name is used
        // twice in the temporary folder.
        fs::path app = tmp / fmt::format("{}/Zarv.app/Contents", n++);
        write_file(app / "MacOS/zarv", "", 0755);
        for (auto r : row.resources) write_file(app / "Resources" / r, "x");
        EXPECT_EQ(zarv::tools::lite_of(app / "MacOS/zarv"), row.lite);
        // Through a link, as /proc/self/exe or a command link reaches it.
        fs::create_symlink(app / "MacOS/zarv", tmp / fmt::format("link{}", n));
        // No Resources folder lies beside the link, so the right answer for the lighter bundle
        // needs the link resolved first.
        EXPECT_EQ(zarv::tools::lite_of(tmp / fmt::format("link{}", n)), row.lite);
    }
}

TEST_F(Tools, VerifyKeepsAFileThatCannotBeRead) {
    auto r = zarv::tools::verify(tmp / "absent", std::string(64, '0'));
    ASSERT_FALSE(r);
    // The kind lets a caller tell a missing file from one whose checksum is wrong.
    EXPECT_EQ(r.error().kind, util::Kind::not_found);
}

}  // namespace
