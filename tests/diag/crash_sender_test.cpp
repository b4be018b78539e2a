// Crash files after the crash: claims, the sender's passes and its order, against a loopback stand-in.
#include "report/report.hpp"

#include <fstream>
#include <map>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diag/support.hpp"
#include "support/share_service.hpp"

namespace zarv::diag::report {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using nlohmann::json;
using test::Received;
using test::ShareStandIn;

constexpr std::uint64_t T1 = 1767225600;  // 2026-01-01T00:00:00Z

// Truncates, so a test can replace its preferences by writing again. The stream is a temporary and
// closes at the end of the statement, so the text is in the file before the helper returns.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc | std::ios::binary) << text;
}

// Backdates the modification time, which is what decides whether a claim is stale.
void set_age(const fs::path& file, int seconds) {
    auto t = fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
    fs::last_write_time(file, t);
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Points HOME at a temporary folder so that crashes, logs and preferences belong to one test. The
// folder is declared before the guards that use its path, and so outlives them.
class CrashSender : public ::testing::Test {
protected:
    TempDir home;
    // A sign-in token is present on purpose: the sending test checks that crash reports go out
    // without an Authorization header all the same.
    EnvGuard h{"HOME", home.path().string()}, token{"ZARV_SHARE_TOKEN", "zarv-share-sign-in-0123456789"},
        config{"ZARV_SHARE_CONFIG", (home / "none.json").string()};
    // Keeps the service's variables set until the fixture is destroyed, long after use() has
    // returned.
    std::vector<std::unique_ptr<EnvGuard>> guards;
    fs::path dir() const { return home / ".zarv/crashes"; }

    void use(const ShareStandIn& service) {
        for (const auto& [k, v] : service.env()) guards.push_back(std::make_unique<EnvGuard>(k.c_str(), v));
    }
    void prefs(const std::string& text) { write(home / ".zarv/ui.json", text); }
    // The time in the file name is the crash's time for the sender. The message includes the home
    // folder so that tests can see where it gets shortened.
    void crash(std::uint64_t t, const std::string& part = "daemon") {
        write(dir() / fmt::format("{}-{}.txt", t, part),
              fmt::format("Zarv crash report\nLocation: src/x.cpp:1\nMessage:  boom at {} in {}/work\n", t,
                          home.path().string()));
    }
};

TEST_F(CrashSender, SendsTheOlderFirstWithItsLogLinesAndMarksThemSent) {
    int next = 0;
    ShareStandIn service([&](const Received&) { return std::pair{200, fmt::format(R"({{"id":"c{}"}})", next++)}; });
    use(service);
    prefs(R"({"crashReports":true})");
    // The newer crash is written first, so sending the older one first can't come from the order
    // in which the files were made.
    crash(T1 + 100);
    crash(T1);
    // The name holds whole seconds, so a crash at second 0 includes a line from 00:00:00.999 and
    // leaves out the one from 00:00:01.000. The crash 100 seconds later gets both.
    write(home / ".zarv/logs/daemon.log",
          json({{"time", "2026-01-01T00:00:00.999Z"}, {"level", "info"}, {"part", "daemon"}, {"msg", "start web"},
                {"fields", {{"container", "web"}}}}).dump() + "\n" +
              json({{"time", "2026-01-01T00:00:01.000Z"}, {"level", "info"}, {"part", "daemon"}, {"msg", "next second"}})
                  .dump() + "\n");
    sender_pass(dir());

    auto got = service.received();
    ASSERT_EQ(got.size(), 2u);
    json first = json::parse(got[0].body), second = json::parse(got[1].body);
    EXPECT_EQ(first["created_at"], "2026-01-01T00:00:00.000000000Z");
    EXPECT_EQ(first["kind"], "crash");
    EXPECT_EQ(got[0].head.find("Authorization"), std::string::npos);
    std::string text = first["text"];
    // In what is sent, the home folder has become ~ and the container's name [name], in the log
    // message as well as in its field.
    EXPECT_NE(text.find("Message:  boom at 1767225600 in ~/work\n\n==== The last 1 log lines before it ====\n"
                        "2026-01-01T00:00:00.999Z INFO  daemon start [name] container=[name]\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("next second"), std::string::npos);
    EXPECT_NE(json::parse(got[1].body)["text"].get<std::string>().find("==== The last 2 log lines before it ===="),
              std::string::npos);

    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"1767225600-daemon.sent.txt", "1767225700-daemon.sent.txt"}));
    std::string sent = read_text(dir() / "1767225600-daemon.sent.txt");
    EXPECT_TRUE(sent.ends_with("\nSent to Zarv Cloud as c0\n"));
    EXPECT_EQ(sent_id(sent), "c0");
    auto list = crash_list();
    ASSERT_EQ(list.size(), 2u);
    // The list shows the newest first, the opposite of the sending order.
    EXPECT_EQ(list[0]["name"], "1767225700-daemon.sent.txt");
    EXPECT_EQ(list[0]["id"], "c1");
    // The home path is still written out here: shortening applies to the text that is sent, not to
    // the file kept on disk.
    EXPECT_EQ(list[0]["message"], fmt::format("boom at 1767225700 in {}/work", home.path().string()));
    EXPECT_EQ(list[0]["sent"], true);

    // Nothing is sent twice.
    sender_pass(dir());
    EXPECT_EQ(service.received().size(), 2u);
}

TEST_F(CrashSender, AFailedSendGivesTheNameBackAndEndsThePass) {
    ShareStandIn service([](const Received&) { return std::pair{500, std::string(R"({"error":"down"})")}; });
    use(service);
    prefs(R"({"crashReports":true})");
    crash(T1);
    crash(T1 + 5);
    sender_pass(dir());
    // Two crashes were waiting but one request arrived, since the first failure ends the pass.
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_EQ(json::parse(service.received()[0].body)["created_at"], "2026-01-01T00:00:00.000000000Z");
    // Both files have their plain names again, so a later pass can try them.
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"1767225600-daemon.txt", "1767225605-daemon.txt"}));
}

TEST_F(CrashSender, OffOrBeforeSwitchingOnSendsNothing) {
    ShareStandIn service([](const Received&) { return std::pair{200, std::string(R"({"id":"x"})")}; });
    use(service);
    crash(T1);
    write(dir() / "1767225601-ui.txt.sending", "claimed long ago\n");
    set_age(dir() / "1767225601-ui.txt.sending", 7200);
    // Nothing but a JSON true switches sending on; an empty file, false and the string "yes" all
    // count as off. While it is off, even the stale claim keeps its name.
    for (const char* p : {"", R"({"crashReports":false})", R"({"crashReports":"yes"})"}) {
        prefs(p);
        sender_pass(dir());
    }
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"1767225600-daemon.txt", "1767225601-ui.txt.sending"}));
    // Both crashes, at T1 and T1 + 1, are older than the moment sending was switched on.
    prefs(fmt::format(R"({{"crashReports":true,"crashReportsSince":{}}})", T1 + 2));
    sender_pass(dir());
    EXPECT_TRUE(service.received().empty());
    // The stale claim got its name back, but its crash came before sending was switched on.
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"1767225600-daemon.txt", "1767225601-ui.txt"}));
}

// A claim is stamped with its time: another sender's pass leaves a live claim alone and gives a
// stale one back, and two senders at once send every crash exactly once.
TEST_F(CrashSender, ClaimsAndTwoSendersAtOnce) {
    std::mutex mu;
    std::map<std::string, int> sent;
    ShareStandIn service([&](const Received& r) {
        // Two senders post at the same time, so the handler guards the map.
        std::lock_guard lk(mu);
        sent[json::parse(r.body)["created_at"]]++;
        return std::pair{200, std::string(R"({"id":"ok"})")};
    });
    use(service);
    prefs(R"({"crashReports":true})");
    crash(T1);
    // The crash file is two hours old before it is claimed. A rename keeps the modification time,
    // so unless claim() stamped it anew, the other senders would take this claim for a stale one.
    set_age(dir() / "1767225600-daemon.txt", 7200);
    auto live = claim(dir(), "1767225600-daemon.txt");
    ASSERT_TRUE(live);
    EXPECT_FALSE(claim(dir(), "1767225600-daemon.txt")) << "claimed once only";
    EXPECT_FALSE(claim(dir(), "1767225600-daemon.txt.sending"));
    crash(T1 + 1);
    // Imitates a sender that renamed the file and never finished; at 601 seconds the claim is old
    // enough to be given back.
    fs::rename(dir() / "1767225601-daemon.txt", dir() / "1767225601-daemon.txt.sending");
    set_age(dir() / "1767225601-daemon.txt.sending", 601);
    for (int i = 2; i < 12; ++i) crash(T1 + std::uint64_t(i), i % 2 ? "ui" : "cli");

    std::thread a([&] { sender_pass(dir()); }), b([&] { sender_pass(dir()); });
    a.join();
    b.join();
    // Ten new crashes, T1 + 2 to T1 + 11, plus the one recovered from the stale claim.
    EXPECT_EQ(sent.size(), 11u);
    for (const auto& [at, n] : sent) EXPECT_EQ(n, 1) << at;
    EXPECT_EQ(sent.count("2026-01-01T00:00:00.000000000Z"), 0u) << "the live claim was left to its sender";
    EXPECT_TRUE(fs::exists(*live));
    // Eleven sent files and the live claim. One name more or less would mean a crash was lost or
    // left behind twice.
    EXPECT_EQ(names_in(dir()).size(), 12u);
    EXPECT_TRUE(fs::exists(dir() / "1767225601-daemon.sent.txt"));
}

}  // namespace
}  // namespace zarv::diag::report
