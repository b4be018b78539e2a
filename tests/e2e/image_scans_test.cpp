// Image scans through the engine's API with curl: the first scan installs the stand-in scanner from a
// loopback HTTPS server as the build pins it, later scans reuse it, and the reads serve what the runs
// left. Failures reach the stream as their error line; a busy image is refused while other requests
// are served.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "images_support.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::write_file;

// The server's answers and its counters are kept under this path, so it must be exactly the one
// the daemon asks for.
const std::string ARCHIVE_PATH = "/anchore/grype/releases/download/v0.120.1/grype_0.120.1_linux_amd64.tar.gz";

// The stand-in's archive as its script makes it, the same bytes the build pinned.
const std::string& standin_archive() {
    // A static local, so the script runs once for the whole test process, on first use. If it
    // throws, the static stays uninitialised and the next caller tries again.
    static const std::string bytes = [] {
        fs::path dir = fs::path(ZARV_BINARY_DIR) / "fixtures" / "grype";
        auto e = testing_support::run({(fs::path(ZARV_SOURCE_DIR) / "tests/fixtures/grype-standin.sh").string(), dir.string()});
        if (e.status != 0) throw std::runtime_error("grype fixture failed: " + e.err);
        return testing_support::read_text(dir / "grype_0.120.1_linux_amd64.tar.gz");
    }();
    return bytes;
}

// The lines of a scan stream, each parsed.
std::vector<json> lines_of(const std::string& body) {
    // A text after the last newline counts as a line, while a newline at the end adds none.
    // Without a newline, end - pos is a huge count that substr clips to the rest. A line that is
    // not JSON throws and fails the test.
    std::vector<json> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t end = body.find('\n', pos);
        out.push_back(json::parse(body.substr(pos, end - pos)));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

json progress(int pct, const char* phase) { return json{{"pct", pct}, {"phase", phase}}; }

// One daemon and one release server for each test, with busybox loaded. The member order matters:
// the server is built from dir, the daemon from the server's address and certificate, and the
// paths from the daemon's home. Destruction runs the other way, so the daemon goes before the
// server it downloads from.
class ImageScans : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    testing_support::HttpsServer server{dir.path()};
    images_e2e::Daemon d{{{"ZARV_SCAN_HOST", server.base()},
                          {"ZARV_TOOLS_CA", server.ca().string()},
                          {"ZARV_SCUTIL", std::nullopt},
                          {"HTTPS_PROXY", std::nullopt},
                          {"https_proxy", std::nullopt},
                          {"ALL_PROXY", std::nullopt},
                          {"all_proxy", std::nullopt}}};
    fs::path data = d.home() / "Library/Application Support/Zarv";
    fs::path scanner = data / "scanner";
    std::string id = images_e2e::busybox().config_digest;
    // The folder of an image's runs is named by the digits of its id, without the seven characters
    // of "sha256:".
    fs::path runs = data / "scans" / id.substr(7);

    // The good archive is the default answer; tests that need another one replace it before they
    // scan.
    ImageScans() { server.set(ARCHIVE_PATH, {200, standin_archive()}); }

    // Loading is done here and not in the constructor, because ASSERT returns from its function
    // and cannot be used in a constructor.
    void SetUp() override {
        auto loaded = d.docker({"load", "-i", images_e2e::busybox().docker_archive.string()});
        ASSERT_EQ(loaded.status, 0) << loaded.err;
    }

    // Returns when the stream has ended. -N stops curl from buffering. The checked status is
    // curl's own: a scan that fails still gives status 0 and tells its error in the last line. The
    // result may be empty, so look before calling back() where that is in doubt.
    std::vector<json> scan(const std::string& query = "name=busybox") {
        auto e = d.curl({"-N", "-X", "POST", "/zarv/images/scan?" + query});
        EXPECT_EQ(e.status, 0) << e.err;
        return lines_of(e.out);
    }

    // -f turns an HTTP error into an exit status other than 0. A body that is not JSON comes back
    // as a discarded value, which then differs from what the caller expects.
    json get(const std::string& path) {
        auto e = d.curl({"-f", path});
        EXPECT_EQ(e.status, 0) << path << e.err;
        return json::parse(e.out, nullptr, false);
    }

    // No staging folder, export or half-written report is left, whatever the scan's end.
    void expect_clean() {
        // The error code lets a missing scanner or runs folder count as empty, as after a scan
        // that failed early. The tmp folder gets none, so its absence throws.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(scanner, ec)) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".download-")) << e.path();
        }
        for (const auto& e : fs::directory_iterator(data / "tmp")) {
            EXPECT_FALSE(e.path().filename().string().starts_with("scan-")) << e.path();
        }
        for (const auto& e : fs::recursive_directory_iterator(runs, ec)) {
            EXPECT_NE(e.path().extension(), ".part") << e.path();
        }
    }
};

TEST_F(ImageScans, InstallOnceThenScanAndReadTheRunsBack) {
    // curl appends the status code to the body. A 204 has no body, so the code is the whole
    // output.
    auto never = d.curl({"-w", "%{http_code}", "/zarv/images/scan?name=busybox"});
    EXPECT_EQ(never.out, "204");
    EXPECT_EQ(get("/zarv/images/scans?name=busybox"), (json{{"id", id}, {"scans", json::array()}}));

    auto first = scan();
    // Four is the least a first scan can send: the install at 100, the two phases and the result.
    // The indexes counted from the end below rely on it.
    ASSERT_GE(first.size(), 4u);
    // The install's percentages rise to 100 (a small archive may come in one read), then the two phases.
    for (std::size_t i = 0; i + 3 < first.size(); ++i) {
        EXPECT_EQ(first[i]["phase"], "scanner") << first[i];
        if (i > 0) {
            EXPECT_GT(first[i]["pct"], first[i - 1]["pct"]);
        }
    }
    EXPECT_EQ(first[first.size() - 4], progress(100, "scanner"));
    EXPECT_EQ(first[first.size() - 3], progress(0, "database"));
    EXPECT_EQ(first[first.size() - 2], progress(0, "scanning"));
    // A reference into first, used until the end of the test, so first must not be changed or
    // moved from.
    const json& result = first.back()["result"];
    ASSERT_TRUE(result.is_object()) << first.back();
    EXPECT_EQ(result["grype"], "0.120.1");
    EXPECT_EQ(result["id"], id);
    EXPECT_EQ(result["packages"], 1);
    EXPECT_EQ(result["vulns"].size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(scanner / "grype"));
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(testing_support::mode_of(scanner / "grype") & 07777, 0755);
    expect_clean();

    auto second = scan();
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0], progress(0, "database"));
    EXPECT_EQ(second[1], progress(0, "scanning"));
    const json& again = second[2]["result"];
    ASSERT_TRUE(again.is_object()) << second[2];
    // "scanned" orders the runs, selects one in the at parameter and names its folder, so two runs
    // must not share a value.
    EXPECT_GT(again["scanned"], result["scanned"]);
    // Still one request after two scans: the second used the installed scanner.
    EXPECT_EQ(server.hits(ARCHIVE_PATH), 1);

    auto history = get("/zarv/images/scans?name=busybox");
    ASSERT_EQ(history["scans"].size(), 2u) << history;
    // The history puts the newest run first. Its "vulns" is a count, while a full result holds the
    // list itself.
    EXPECT_EQ(history["scans"][0]["scanned"], again["scanned"]);
    EXPECT_EQ(history["scans"][1]["scanned"], result["scanned"]);
    EXPECT_EQ(history["scans"][0]["packages"], 1);
    EXPECT_EQ(history["scans"][0]["vulns"], 1);

    // Without at, the newest run is served; with it, the run of that value. The second read also
    // asks by full id instead of by name.
    EXPECT_EQ(get("/zarv/images/scan?name=busybox"), again);
    EXPECT_EQ(get("/zarv/images/scan?name=" + id + "&at=" + result["scanned"].dump()), result);
    auto sbom = get("/zarv/images/sbom?name=busybox&at=" + again["scanned"].dump());
    EXPECT_EQ(sbom["components"].size(), again["packages"]);
    EXPECT_EQ(testing_support::names(runs),
              (std::vector<std::string>{result["scanned"].dump(), again["scanned"].dump()}));
    expect_clean();
}

TEST_F(ImageScans, FailuresEndTheStreamWithTheirText) {
    std::string altered = standin_archive();
    // Flips one bit of the last byte: the length stays the same, so the checksum is what must
    // catch it.
    altered.back() ^= 1;
    server.set(ARCHIVE_PATH, {200, altered});
    auto bad = scan();
    ASSERT_FALSE(bad.empty());
    // The last line holds the error and nothing else, no result beside it.
    EXPECT_EQ(bad.back().size(), 1u);
    EXPECT_NE(bad.back().value("error", "").find("checksum " + testing_support::sha256_hex(altered) +
                                                 " is not the expected " +
                                                 testing_support::sha256_hex(standin_archive())),
              std::string::npos)
        << bad.back();
    EXPECT_FALSE(fs::exists(scanner / "grype"));
    expect_clean();

    // Without a database, a failed update ends the scan; its colour codes are gone.
    server.set(ARCHIVE_PATH, {200, standin_archive()});
    write_file(scanner / "standin-db-fails", "");
    auto no_db = scan();
    ASSERT_FALSE(no_db.empty());
    EXPECT_EQ(no_db.back(), (json{{"error", "Could not update the vulnerability database: error[0m: unable to update "
                                            "vulnerability database: no network"}}));
    // A scan that ends before it has a database must not create the image's folder of runs.
    EXPECT_FALSE(fs::exists(runs));
    // Order matters here: this scan succeeds and leaves a database behind, which the next failed
    // update can fall back on.
    fs::remove(scanner / "standin-db-fails");
    ASSERT_TRUE(scan().back().contains("result"));
    // With one, the scan goes on with it.
    write_file(scanner / "standin-db-fails", "");
    auto kept = scan();
    EXPECT_TRUE(kept.back().contains("result")) << kept.back();

    // The line says what went wrong with the request itself too.
    EXPECT_EQ(scan("name=nosuch").back(), (json{{"error", "no image nosuch in Zarv"}}));
    EXPECT_TRUE(scan("").back().contains("error"));
    // A plain read reports the same text in a different shape: a "message" object with status 500,
    // where the scan stream has an "error" line.
    auto missing = d.curl({"-w", "%{http_code}", "/zarv/images/scans?name=nosuch"});
    EXPECT_EQ(missing.out, R"({"message":"no image nosuch in Zarv"}500)");
    expect_clean();
}

// A scan request on a connection of its own, read while the scan runs.
class RawScan {
public:
    // The structure is zeroed and strncpy leaves its last byte alone, so the path stays
    // terminated; one that is too long is cut and connect fails. The checks are EXPECT, since
    // ASSERT cannot return from a constructor.
    explicit RawScan(const fs::path& sock) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Without Connection: close the connection may stay open after the answer, so a reader
        // must look for the last chunk and not for the end of input.
        std::string req = "POST /zarv/images/scan?name=busybox HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    }
    // Reads until `text` has come, or 60 s pass without it.
    bool wait_for(std::string_view text) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        char buf[4096];
        // Searches all that has come so far, so a text split over two reads is found, and one that
        // came during an earlier call is found at once.
        while (got_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            // Wakes every 200 ms at the latest, so the deadline is checked even when the daemon
            // sends nothing.
            if (::poll(&p, 1, 200) <= 0) continue;
            ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            // The daemon closed the connection, or the read failed: the text can no longer come.
            if (n <= 0) return false;
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& got() const { return got_; }

private:
    util::UniqueFd fd_;
    std::string got_;
};

TEST_F(ImageScans, ABusyImageIsRefusedWhileOtherRequestsAreServed) {
    // Installs the scanner first, so that the held scan below starts with its database phase, and
    // leaves one finished run to count.
    ASSERT_TRUE(scan().back().contains("result"));
    write_file(scanner / "standin-hold", "");
    RawScan held(d.sock());
    // Each progress line is one chunk, sent as it happens.
    std::string line = progress(0, "scanning").dump() + "\n";
    // Spells out the chunk: this line is 29 bytes with its newline, so the frame is 1d, the line
    // and a line end. The leading line end closes what came before. Lines gathered into one chunk
    // would not match.
    ASSERT_TRUE(held.wait_for(fmt::format("\r\n{:x}\r\n{}\r\n", line.size(), line))) << held.got();
    EXPECT_TRUE(held.got().starts_with("HTTP/1.1 200 OK\r\n")) << held.got();
    EXPECT_NE(held.got().find("Content-Type: application/json\r\n"), std::string::npos) << held.got();
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(scanner / "standin-scanning"); }, 30s));

    EXPECT_EQ(scan(), (std::vector<json>{{{"error", "this image is being scanned already"}}}));
    EXPECT_EQ(d.curl({"/_ping"}).out, "OK");
    // Still one: a run in progress is not listed until it has finished.
    EXPECT_EQ(get("/zarv/images/scans?name=busybox")["scans"].size(), 1u);
    EXPECT_EQ(d.docker({"image", "ls", "-q"}).status, 0);

    fs::remove(scanner / "standin-hold");
    // The chunk of length 0 ends the stream, so the result is looked for after all of it has been
    // read.
    ASSERT_TRUE(held.wait_for("\r\n0\r\n\r\n")) << held.got();
    EXPECT_NE(held.got().find("{\"result\":{"), std::string::npos) << held.got();
    EXPECT_EQ(get("/zarv/images/scans?name=busybox")["scans"].size(), 2u);
    expect_clean();
}

// A release server that would send without end, or more than it announced, or announces too much: the
// download stops at the announced length and at the scanner archive's cap, and leaves nothing behind.
TEST_F(ImageScans, AScannerDownloadThatWouldNotEndStopsAndLeavesNothing) {
    const std::string url = server.url(ARCHIVE_PATH);
    // One MiB, far below the cap, so the endless case has to go past it by repeated pieces.
    const std::string piece(1 << 20, 'g');
    // The first case has no announced length and is stopped by counting: 256 MiB is 268435456
    // bytes. The second announces 300 MiB, 314572800 bytes, and is refused for the number itself.
    struct Case {
        const char* name;
        testing_support::Answer answer;
        std::string error;
    } cases[] = {
        {"endless", {200, piece, {}, std::nullopt, false, true},
         url + ": the download went past 256 MiB, more than the scanner's archive may have"},
        {"too much announced", {200, piece, {{"Content-Length", std::to_string(300u << 20)}}, std::nullopt, false},
         url + ": the server announces 314572800 bytes, more than the scanner's archive may have (256 MiB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set(ARCHIVE_PATH, c.answer);
        // The counter runs on from case to case, so each case measures from its own start.
        const std::uint64_t sent = server.sent(ARCHIVE_PATH);
        auto bad = scan();
        ASSERT_FALSE(bad.empty());
        EXPECT_EQ(bad.back(), (json{{"error", c.error}}));
        EXPECT_FALSE(fs::exists(scanner / "grype"));
        expect_clean();
        // The daemon must end the connection and not just stop reading, or the server would go on
        // sending.
        EXPECT_TRUE(testing_support::eventually([&] { return server.sending(ARCHIVE_PATH) == 0; }));
        // The bound lies 44 MiB above the cap, because the server also counts bytes that were on
        // their way when the daemon stopped.
        EXPECT_LT(server.sent(ARCHIVE_PATH) - sent, 300u << 20);
    }
    // The archive followed by more than it announced: only the announced bytes are taken, and they install.
    server.set(ARCHIVE_PATH, {200, standin_archive(), {}, std::nullopt, true, true});
    auto good = scan();
    ASSERT_FALSE(good.empty());
    // A result is possible only if the checksum fits, so nothing past the announced length can
    // have entered the archive.
    EXPECT_TRUE(good.back().contains("result")) << good.back();
    EXPECT_TRUE(fs::is_regular_file(scanner / "grype"));
    expect_clean();
}

// A client that leaves while the scanner downloads ends the download, and with it the scan.
TEST_F(ImageScans, TheScannerDownloadStopsWhenItsClientLeaves) {
    // Slow enough that the cap would take minutes.
    server.set(ARCHIVE_PATH, {200, std::string(65536, 'g'), {}, std::nullopt, false, true, 20ms});
    // Held in an optional so that reset() can close the connection in the middle of the test.
    std::optional<RawScan> client(std::in_place, d.sock());
    // The client may leave only after the download has begun; leaving earlier would test a scan
    // with nothing to stop.
    ASSERT_TRUE(testing_support::eventually([&] { return server.sending(ARCHIVE_PATH) == 1; }, 60s));
    ASSERT_TRUE(client->wait_for("HTTP/1.1 200 OK\r\n")) << client->got();
    client.reset();
    EXPECT_TRUE(testing_support::eventually([&] { return server.sending(ARCHIVE_PATH) == 0; }, 60s))
        << server.sent(ARCHIVE_PATH) << " bytes sent";
    // Less than the cap was sent, so it was the client's leaving that ended the download and not
    // the size limit.
    EXPECT_LT(server.sent(ARCHIVE_PATH), 256u << 20);
    // The staging folder is removed some time after the connection has ended, hence the wait
    // before expect_clean(), which looks just once.
    ASSERT_TRUE(testing_support::eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(scanner, ec))
            if (e.path().filename().string().starts_with(".download-")) return false;
        return true;
    }, 60s));
    EXPECT_FALSE(fs::exists(scanner / "grype"));
    expect_clean();
    EXPECT_EQ(d.curl({"/_ping"}).out, "OK");
}

// A process that has ended, also one left as a zombie of whoever reaps orphans.
bool gone(int pid) {
    // The state letter follows the process name, which stands in parentheses and may itself hold
    // spaces or a closing one. The last parenthesis is therefore the one to count from. An empty
    // text means that the process has no entry any more.
    std::string stat = testing_support::read_text(fmt::format("/proc/{}/stat", pid));
    auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

TEST_F(ImageScans, AnEngineStoppedDuringAScanLeavesNoScannerAndItsRunIsCleared) {
    ASSERT_TRUE(scan().back().contains("result"));
    write_file(scanner / "standin-hold", "");
    RawScan held(d.sock());
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(scanner / "standin-scanning"); }, 30s));
    // Taken before the restart: once the engine has ended, its children get another parent and can
    // no longer be found from its pid.
    std::vector<int> below = testing_support::descendants(d.pid());
    // With no processes listed, the loop below would pass without checking anything.
    ASSERT_FALSE(below.empty());

    d.restart();
    // The hold file is still in place, so the scanner cannot have ended by finishing its scan.
    for (int pid : below) EXPECT_TRUE(testing_support::eventually([&] { return gone(pid); }, 10s)) << pid;

    // Must go before the next scan, which would wait on it otherwise.
    fs::remove(scanner / "standin-hold");
    ASSERT_TRUE(scan().back().contains("result"));
    std::size_t folders = 0;
    for (const auto& e : fs::directory_iterator(runs)) folders += e.is_directory();
    // Folders and listed runs must agree at two, the scan before the restart and the one after it.
    // A folder left by the interrupted run would be a third.
    EXPECT_EQ(folders, get("/zarv/images/scans?name=busybox")["scans"].size());
    EXPECT_EQ(folders, 2u);
    expect_clean();
}

}  // namespace
