// `zarv diag report` through the real binary, with the engine stopped and running, and sending to
// a loopback stand-in of the sharing service.
#include "report/report.hpp"

#include <csignal>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "diag/support.hpp"
#include "support/share_service.hpp"

namespace zarv::diag::report {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using nlohmann::json;
using test::Received;
using test::ShareStandIn;
using testing_support::run;

const std::string SHARE_TOKEN = "zarv-share-sign-in-0123456789";
const std::string PLANTED = "ghp_" + std::string(36, 'Q');

void append(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

std::string log_line(int i, const std::string& msg) {
    return json({{"time", fmt::format("2026-01-01T00:{:02}:{:02}.000Z", i / 60 % 60, i % 60)},
                 {"level", "info"},
                 {"part", "daemon"},
                 {"msg", msg}})
               .dump() +
           "\n";
}

// The text of one section: from its header line to the next "\n==== ".
std::string section(const std::string& report, const std::string& header) {
    auto at = report.find(header);
    if (at == std::string::npos) return {};
    at = report.find('\n', at) + 1;
    auto end = report.find("\n==== ", at);
    return report.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at - 1);
}

class DiagReport : public ::testing::Test {
protected:
    TempDir home;
    fs::path state() const { return home / ".zarv"; }
    EnvChanges env(EnvChanges extra = {}) const {
        EnvChanges e{{"HOME", home.path().string()}, {"ZARV_SOCKET", std::nullopt}, {"ZARV_DATA_DIR", std::nullopt},
                     {"ZARV_SHARE_TOKEN", SHARE_TOKEN}, {"ZARV_SHARE_CONFIG", std::nullopt}, {"TZ", "UTC"}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    void plant() {
        const std::string h = home.path().string();
        // 300 lines of 600 bytes: more than a section holds.
        for (int i = 0; i < 400; ++i)
            append(state() / "logs/daemon.log",
                   log_line(i, fmt::format("line {} of {}/Projects with {} and {} {}", i, h, PLANTED, SHARE_TOKEN,
                                           std::string(480, 'p'))));
        append(state() / "logs/cli.log", log_line(1, "cli says hi"));
        for (int i = 0; i < 250; ++i) append(state() / "daemon.log", fmt::format("engine output {} in {}\n", i, h));
        // Six crashes; the newest five are shown, two of them longer than the part shown.
        for (int i = 1; i <= 4; ++i)
            append(state() / fmt::format("crashes/17000000{:02}-daemon.txt", i), fmt::format("Message:  crash {} in {}\n", i, h));
        append(state() / "crashes/1700000010-cli.txt", std::string(60000, 'x'));
        std::string straddling = std::string(49130, 'y') + R"({"password":"hunter2hunter2hunter2"})" + std::string(9000, 'y');
        append(state() / "crashes/1700000011-ui.txt", straddling);
        append(state() / "crashes/not-a-crash.txt", "no");
    }
    std::string report(const EnvChanges& extra = {}) {
        fs::path out = home / "report.txt";
        auto r = run({zarv_bin(), "diag", "report", "--out", out.string()}, env(extra));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "saved the report to ~/report.txt\n");
        struct stat st{};
        EXPECT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        return read_text(out);
    }
    void expect_clean(const std::string& text) {
        EXPECT_EQ(text.find(home.path().string()), std::string::npos);
        EXPECT_EQ(text.find(PLANTED), std::string::npos);
        EXPECT_EQ(text.find(SHARE_TOKEN), std::string::npos);
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
    }
};

TEST_F(DiagReport, SavedWithinItsCapsAndWithoutSecrets) {
    plant();
    std::string text = report();
    expect_clean(text);
    EXPECT_TRUE(text.starts_with("Zarv diagnostics report\nCreated:  ")) << text.substr(0, 200);
    EXPECT_NE(text.find(fmt::format("\nApp:      Zarv {} (zarv), made by the cli\n", version::text())), std::string::npos);
    EXPECT_NE(text.find("\nEngine:   not running\nCrash reports: not sent automatically\n"), std::string::npos);

    std::string engine = section(text, "==== Log: engine (~/.zarv/logs/daemon.log) ====");
    EXPECT_LE(engine.size(), 122880u);
    EXPECT_GT(engine.size(), 100000u);
    EXPECT_TRUE(engine.starts_with("2026-01-01T00:")) << engine.substr(0, 80);
    EXPECT_NE(engine.find("line 399 of ~/Projects with ghp_[redacted] and [redacted] "), std::string::npos);
    EXPECT_EQ(section(text, "==== Log: window (~/.zarv/logs/ui.log) ===="), "(empty)\n");
    EXPECT_NE(section(text, "==== Log: command line (~/.zarv/logs/cli.log) ====").find("cli says hi"), std::string::npos);

    std::string output = section(text, "==== Engine output (~/.zarv/daemon.log) ====");
    EXPECT_TRUE(output.starts_with("engine output 50 in ~\n")) << output.substr(0, 80);
    EXPECT_TRUE(output.ends_with("engine output 249 in ~\n"));

    std::string crashes = section(text, "==== Crashes (~/.zarv/crashes, 6 in all) ====");
    EXPECT_TRUE(crashes.starts_with("--- 1700000011-ui.txt ---\n")) << crashes.substr(0, 80);
    EXPECT_NE(crashes.find("--- 1700000010-cli.txt ---\n" + std::string(49152, 'x') + "\n[… 10848 more bytes]\n"),
              std::string::npos);
    // Redacted before the cut: the secret across the cut is gone.
    EXPECT_NE(crashes.find(R"({"password":"[redact)"), std::string::npos);
    EXPECT_NE(crashes.find("--- 1700000002-daemon.txt ---\nMessage:  crash 2 in ~\n"), std::string::npos);
    EXPECT_EQ(crashes.find("1700000001-daemon.txt"), std::string::npos);
    EXPECT_NE(text.find("\n==== macOS crash reports (~/Library/Logs/DiagnosticReports, last 30 days: 0) ====\n"),
              std::string::npos);
}

TEST_F(DiagReport, TheEngineLineOfARunningEngineAndTheFollowerSeesItsLog) {
    TempDir logs;
    Child follower({zarv_bin(), "diag", "logs", "-f", "--engine"}, env(), logs.path());
    Child daemon({zarv_bin(), "daemon"}, env(), home.path());
    ASSERT_TRUE(eventually([&] { return follower.out().find("engine ready") != std::string::npos || daemon.wait(std::chrono::milliseconds(0)); },
                           std::chrono::seconds(60)))
        << daemon.err() << follower.err();
    std::string text = report();
    expect_clean(text);
    EXPECT_NE(text.find(fmt::format("\nEngine:   running (engine {}, VM asleep, 0 of 0 containers running, 0 images)\n",
                                    version::text())),
              std::string::npos)
        << text.substr(0, 600);
    EXPECT_NE(section(text, "==== Log: engine (~/.zarv/logs/daemon.log) ====").find("engine ready"), std::string::npos);
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(std::chrono::seconds(30)));
    follower.signal(SIGTERM);
    EXPECT_TRUE(follower.wait(std::chrono::seconds(10)));
    EXPECT_NE(report().find("\nEngine:   not running\n"), std::string::npos);
}

TEST_F(DiagReport, SendPrintsTheIdAndSendsWithoutSecrets) {
    plant();
    ShareStandIn service([](const Received&) { return std::pair{201, std::string(R"({"id":"rep-7f3a_01"})")}; });
    auto extra = service.env();
    auto r = run({zarv_bin(), "diag", "report", "--out", (home / "r.txt").string(), "--send"}, env(extra));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "saved the report to ~/r.txt\nsent to Zarv Cloud as rep-7f3a_01: quote it when you write to us\n");
    auto got = service.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/v1/reports");
    EXPECT_NE(got[0].head.find("\r\nAuthorization: Bearer " + SHARE_TOKEN), std::string::npos);
    json body = json::parse(got[0].body);
    EXPECT_EQ(body["kind"], "report");
    EXPECT_EQ(body["part"], "cli");
    EXPECT_EQ(body["app_version"], version::text());
    EXPECT_EQ(body["text"], read_text(home / "r.txt"));
    expect_clean(body["text"].get<std::string>());
    EXPECT_EQ(body["install_id"], read_text(state() / "install_id"));
}

TEST(DiagSend, AnswersOfTheService) {
    struct Case {
        int status;
        std::string answer;
        std::string want;  // the id, or "!" and the error's text
    };
    const Case cases[] = {
        {200, R"({"id":"abc-1"})", "abc-1"},
        {429, R"({"error":"busy"})", "!Zarv Cloud is taking no more reports for now (429): busy; try again later"},
        {429, "not json", "!Zarv Cloud is taking no more reports for now (429); try again later"},
        {200, R"({"id":")" + std::string(65, 'a') + R"("})", "!Zarv Cloud took the report but sent back no id"},
        {200, R"({"id":"a b"})", "!Zarv Cloud took the report but sent back no id"},
        {503, R"({"error":"down"})", "!Zarv Cloud answered 503: down"},
    };
    TempDir home;
    EnvGuard h("HOME", home.path().string()), token("ZARV_SHARE_TOKEN", std::nullopt),
        config("ZARV_SHARE_CONFIG", (home / "none.json").string());
    for (const auto& c : cases) {
        ShareStandIn service([&](const Received&) { return std::pair{c.status, c.answer}; });
        std::vector<std::unique_ptr<EnvGuard>> guards;
        for (const auto& [k, v] : service.env()) guards.push_back(std::make_unique<EnvGuard>(k.c_str(), v));
        auto r = send("crash", Part::daemon, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), "text");
        EXPECT_EQ(r ? *r : "!" + r.error().text(), c.want);
        ASSERT_EQ(service.received().size(), 1u);
        EXPECT_EQ(service.received()[0].head.find("Authorization"), std::string::npos) << "a crash goes without the token";
    }
    // The install id, made at the first send and kept: a private file in a private folder.
    std::string id = read_text(home / ".zarv/install_id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((home / ".zarv/install_id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((home / ".zarv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // One in upper case with a line end is taken as it is.
    std::ofstream(home / ".zarv/install_id", std::ios::trunc) << std::string(32, 'A') << "\n";
    ShareStandIn again([](const Received&) { return std::pair{200, std::string(R"({"id":"x"})")}; });
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const auto& [k, v] : again.env()) guards.push_back(std::make_unique<EnvGuard>(k.c_str(), v));
    ASSERT_TRUE(send("crash", Part::cli, std::chrono::system_clock::now(), "t"));
    EXPECT_EQ(json::parse(again.received().at(0).body)["install_id"], std::string(32, 'A'));
    EXPECT_EQ(read_text(home / ".zarv/install_id"), std::string(32, 'A') + "\n");
}

TEST(DiagSend, ABigTextIsCutToFit) {
    TempDir home;
    EnvGuard h("HOME", home.path().string());
    ShareStandIn service([](const Received&) { return std::pair{200, std::string(R"({"id":"big"})")}; });
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const auto& [k, v] : service.env()) guards.push_back(std::make_unique<EnvGuard>(k.c_str(), v));
    // Quotes and line feeds grow when they are written as JSON.
    std::string text;
    while (text.size() < 2000000) text += "a \"quoted\" line\n";
    auto r = send("report", Part::cli, std::chrono::system_clock::now(), text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "big");
    ASSERT_EQ(service.received().size(), 1u);
    const std::string body = service.received()[0].body;
    EXPECT_LE(body.size(), 1048576u);
    EXPECT_GT(body.size(), 500000u);
    std::string sent = json::parse(body)["text"];
    const std::string note = "\n[… cut to fit 1 MB]\n";
    ASSERT_TRUE(sent.ends_with(note));
    EXPECT_TRUE(text.starts_with(sent.substr(0, sent.size() - note.size())));
}

}  // namespace
}  // namespace zarv::diag::report
