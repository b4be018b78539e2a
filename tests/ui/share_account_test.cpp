// The Share page's account, sign-in, usage, tunnels and traffic through the app's dispatcher, against
// the loopback stand-ins of the sharing service and its relay and the real `zarv share` command line.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_support.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/share_relay.hpp"
#include "support/share_service.hpp"
#include "ui/app/dispatch.hpp"
#include "ui/host.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using app_support::Events;
using nlohmann::json;
using zarv::test::Received;
using zarv::test::ShareStandIn;
using namespace std::chrono_literals;

// A text that would not turn up by chance, so a plain search in the events is enough to show a
// leak.
const std::string TOKEN = "tok-secret-0123456789";
// As long as the device ids that the app makes itself, which the sign-in test checks to be 32
// characters.
const std::string DEVICE(32, 'd');

// Sends the message as text, so a test goes through the same reading and dispatch as a message
// from the page.
void page(const json& msg) { zarv::ui::handle(msg.dump(), zarv::ui::Sender(), false, std::nullopt); }

// A settings file of its own, no token from the environment, and the share client pointed at a stand-in.
class ShareApp : public ::testing::Test {
protected:
    ts::TempDir dir;
    Events events;
    std::vector<std::string> opened;
    // Guards `opened`: the open callback may run on another thread than the test's.
    std::mutex opened_mu;
    // Declared last and so destroyed first: the variables are released while the directory that
    // they name still exists.
    std::vector<std::unique_ptr<ts::EnvGuard>> env;

    fs::path settings() const { return dir / "share.json"; }
    void SetUp() override {
        set({{"ZARV_SHARE_CONFIG", settings().string()}, {"ZARV_SHARE_TOKEN", std::nullopt},
             {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}});
        zarv::ui::WindowServices s;
        // Records the address instead of opening a browser, which lets the tests check what would
        // have been opened and what was only shown.
        s.open = [this](const std::string& a) {
            std::lock_guard lk(opened_mu);
            opened.push_back(a);
        };
        zarv::ui::set_window_services(std::move(s));
    }
    // The callback holds a pointer to this fixture, so it has to be gone before the fixture is.
    void TearDown() override { zarv::ui::set_window_services({}); }
    // Guards pile up until the test ends. Setting a name again, as the tunnels test does with the
    // server after its block, puts a newer value over the older one.
    void set(const ts::EnvChanges& changes) {
        for (const auto& [k, v] : changes) env.push_back(std::make_unique<ts::EnvGuard>(k.c_str(), v));
    }
    // Writes the settings that a finished sign-in would leave, so tests about other things can
    // skip it. It has to run before the message that needs the token.
    void signed_in() {
        std::ofstream(settings()) << json{{"token", TOKEN}, {"login", "octo"}, {"device", DEVICE}}.dump();
    }
    // A missing or broken file gives a discarded value instead of an exception; contains() is
    // false on it.
    json saved() { return json::parse(ts::read_text(settings()), nullptr, false); }
    // Every event since the test began holds no trace of the token.
    void no_token_shown() {
        for (const auto& e : events.all()) EXPECT_EQ(e.dump().find(TOKEN), std::string::npos) << e;
    }
    // Counts by path alone, whatever the method was.
    std::size_t count(const ShareStandIn& s, const std::string& path) {
        auto r = s.received();
        return std::size_t(std::count_if(r.begin(), r.end(), [&](const Received& x) { return x.path == path; }));
    }
};

// The interval of one second keeps the polling quick. The address is on localhost, so the app is
// expected to show it but not open it.
const std::string START = R"({"device_code":"dev-code","user_code":"ABCD-1234","verification_uri":"https://localhost/device","interval":1})";

TEST_F(ShareApp, SignInAndOutThroughTheService) {
    // Atomic because the service's handler reads it while the test's thread changes it.
    std::atomic<bool> approve{false};
    ShareStandIn service([&](const Received& r) -> std::pair<int, std::string> {
        if (r.path == "/v1/login/start") return {200, START};
        if (r.path == "/v1/login/poll") {
            // 202 means not approved yet: the app has to go on polling until the test flips the
            // flag.
            if (!approve) return {202, "{}"};
            return {200, json{{"token", TOKEN}, {"login", "octo"}}.dump()};
        }
        return {404, "{}"};
    });
    set(service.env());

    page({{"cmd", "shares"}});
    auto before = events.wait("shareaccount");
    EXPECT_EQ(before, (json{{"type", "shareaccount"}, {"signedIn", false}, {"login", nullptr}, {"server", nullptr},
                            {"session", nullptr}}));
    EXPECT_TRUE(events.wait("shares").is_object()) << "after the account";

    page({{"cmd", "sharelogin"}});
    auto code = events.wait("sharelogin");
    EXPECT_EQ(code, (json{{"type", "sharelogin"}, {"code", "ABCD-1234"}, {"uri", "https://localhost/device"}}));
    page({{"cmd", "sharelogin"}});  // one is under way: dropped
    // At least one poll must have met the 202 before the approval, or the test would not show that
    // waiting works.
    ASSERT_TRUE(ts::eventually([&] { return count(service, "/v1/login/poll") >= 1; }, 20s));
    approve = true;
    // The signed-out answer to "shares" came earlier, so the condition picks the event that
    // follows the approval.
    auto after = events.wait("shareaccount", [](const json& e) { return e["signedIn"] == true; });
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after["login"], "octo");
    EXPECT_EQ(after["server"], nullptr);
    // The page gets a short fingerprint to tell sessions apart, "zs_" and 12 hex digits, and not
    // the token itself.
    EXPECT_TRUE(std::regex_match(after["session"].get<std::string>(), std::regex("zs_[0-9a-f]{12}"))) << after;
    // One start for two "sharelogin" messages: the second was dropped, not queued.
    EXPECT_EQ(count(service, "/v1/login/start"), 1u);
    {
        std::lock_guard lk(opened_mu);
        EXPECT_TRUE(opened.empty()) << "an address off the code host is only shown";
    }
    EXPECT_EQ(saved()["token"], TOKEN);
    EXPECT_EQ(saved()["login"], "octo");

    // The same token always gives the same fingerprint.
    events.from(events.mark());
    page({{"cmd", "shares"}});
    // Older events were set aside just above, so this is the answer to the new request and not the
    // one already seen.
    EXPECT_EQ(events.wait("shareaccount")["session"], after["session"]);

    events.from(events.mark());
    page({{"cmd", "sharelogout"}});
    auto out = events.wait("shareaccount");
    EXPECT_EQ(out, (json{{"type", "shareaccount"}, {"signedIn", false}, {"login", nullptr}, {"server", nullptr},
                         {"session", nullptr}}));
    // Signing out takes the token out of the file but doesn't delete the file. The device id was
    // made on the way, as this test wrote no settings itself, and later sign-ins can go on using
    // it.
    EXPECT_FALSE(saved().contains("token"));
    EXPECT_EQ(saved()["device"].get<std::string>().size(), 32u) << "the device id stays";
    no_token_shown();
}

TEST_F(ShareApp, ACancelledSignInEndsOnlyItself) {
    std::atomic<bool> approve{false};
    ShareStandIn service([&](const Received& r) -> std::pair<int, std::string> {
        if (r.path == "/v1/login/start") return {200, START};
        if (r.path == "/v1/login/poll" && approve) return {200, json{{"token", TOKEN}, {"login", "octo"}}.dump()};
        // Until the approval a poll gets 202, so both attempts stay pending for as long as the
        // test needs.
        return {202, "{}"};
    });
    set(service.env());

    page({{"cmd", "sharecancel"}});  // none under way: nothing at all
    page({{"cmd", "sharelogin"}});
    ASSERT_TRUE(events.wait("sharelogin").is_object());
    // The first attempt has to be polling by now, so that the cancel hits a sign-in that is truly
    // under way.
    ASSERT_TRUE(ts::eventually([&] { return count(service, "/v1/login/poll") >= 1; }, 20s));

    // Cancel and sign in again at once: the first attempt ends with the account, the second goes on.
    auto mark = events.mark();
    page({{"cmd", "sharecancel"}});
    page({{"cmd", "sharelogin"}});
    // The mark was taken before the cancel, so the end of the first attempt can't slip past
    // between the message and the wait.
    events.from(mark);
    auto ended = events.wait("shareaccount");
    ASSERT_TRUE(ended.is_object());
    // A cancel is reported as the unchanged account state, signed out, and not as a failure.
    EXPECT_EQ(ended["signedIn"], false);
    ASSERT_TRUE(events.wait("sharelogin").is_object()) << "the second attempt's code";
    // The first attempt's end did not clear the second's mark: this one is dropped.
    page({{"cmd", "sharelogin"}});
    approve = true;
    auto in = events.wait("shareaccount", [](const json& e) { return e["signedIn"] == true; });
    ASSERT_TRUE(in.is_object());
    // Three "sharelogin" messages were sent but two starts arrived: the first attempt and the one
    // after the cancel. The third came while the second was running.
    EXPECT_EQ(count(service, "/v1/login/start"), 2u);
    // No sign-in event may carry an error, so the cancelled attempt did not leave one behind for
    // the page to show.
    for (const auto& e : events.all())
        EXPECT_FALSE(e["type"] == "sharelogin" && e.contains("error")) << e;
    no_token_shown();
}

TEST_F(ShareApp, SignInFailuresShowTheServiceTexts) {
    struct Case {
        std::pair<int, std::string> start, poll;
        std::string error;
    };
    // The failures come at different stages: the start is refused, the code has no lifetime left,
    // a poll is refused, and a poll's answer can't be read. A text from the service is passed on
    // as it is, markup included, so the page has to show it as text. An answer without such a text
    // falls back to the status number.
    const Case cases[] = {
        {{503, R"({"error":"<b>down</b> for a moment"})"}, {500, "{}"}, "<b>down</b> for a moment"},
        {{200, R"({"device_code":"d","user_code":"U","verification_uri":"https://localhost/x","expires_in":0})"},
         {500, "{}"},
         "the sign-in code expired; run `zarv share login` again"},
        {{200, START}, {400, R"({"error":"access_denied"})"}, "access_denied"},
        {{200, START}, {500, "not json"}, "the Zarv Share server answered 500"},
    };
    for (const auto& c : cases) {
        ShareStandIn service([&](const Received& r) { return r.path == "/v1/login/start" ? c.start : c.poll; });
        auto guards = service.env();
        // These guards belong to one pass and are declared after the service, so the variables are
        // released before that pass's service goes away and the next one sets its own.
        std::vector<std::unique_ptr<ts::EnvGuard>> g;
        for (const auto& [k, v] : guards) g.push_back(std::make_unique<ts::EnvGuard>(k.c_str(), v));
        // Earlier failures are set aside, or the wait would find the error of the case before.
        events.from(events.mark());
        page({{"cmd", "sharelogin"}});
        auto failed = events.wait("sharelogin", [](const json& e) { return e.contains("error"); });
        // The whole event is compared, so a failure carries the error and no code or address.
        EXPECT_EQ(failed, (json{{"type", "sharelogin"}, {"error", c.error}})) << c.start.second;
        // The flag is idle again: the next sign-in starts.
    }
    // Either no settings were written or they hold no token: a failed sign-in must not leave one.
    EXPECT_FALSE(fs::exists(settings()) && saved().contains("token"));
}

TEST_F(ShareApp, UsageCopiesTheAccountAndNamesItsFailures) {
    std::atomic<int> status{200};
    ShareStandIn service([&](const Received& r) -> std::pair<int, std::string> {
        if (r.path != "/v1/whoami") return {404, "{}"};
        if (status == 401) return {401, R"({"error":"bad token"})"};
        if (status == 500) return {500, R"({"error":"<script>alert(1)</script>"})"};
        // Holds a rate that isn't a number and a field that the page doesn't know, to show what is
        // copied and what is dropped.
        return {200, R"({"login":"<i>octo</i>","usage":{"used":500,"cap":1073741824},
                         "limits":{"tunnels":2,"rate":"fast","warning":true},"other":1})"};
    });
    set(service.env());

    page({{"cmd", "shareusage"}});
    EXPECT_EQ(events.wait("shareusage"), (json{{"type", "shareusage"}, {"error", "not signed in; run `zarv share login`"}}));
    // Without a token the app answers by itself and sends the service nothing.
    EXPECT_TRUE(service.received().empty());

    signed_in();
    // The account's nested "usage" and "limits" come out as one flat event: the odd rate is copied
    // as it is and "other" is left out. A 401 gets the app's own advice in place of the service's
    // "bad token", but a 500 shows the service's text unchanged.
    const std::pair<int, json> cases[] = {
        {200, {{"type", "shareusage"}, {"login", "<i>octo</i>"}, {"used", 500}, {"cap", 1073741824},
               {"tunnels", 2}, {"rate", "fast"}, {"warning", true}}},
        {401, {{"type", "shareusage"}, {"error", "your sign-in is no longer valid; run `zarv share login`"}}},
        {500, {{"type", "shareusage"}, {"error", "<script>alert(1)</script>"}}},
    };
    for (const auto& [s, want] : cases) {
        // The status is changed before the message goes out, because the handler reads it when the
        // request arrives.
        status = s;
        events.from(events.mark());
        page({{"cmd", "shareusage"}});
        EXPECT_EQ(events.wait("shareusage"), want);
    }
    no_token_shown();
}

// A local web server shared from the app through the stand-in relay; the account's listing then
// marks it as the app's own, and sign-out ends it.
TEST_F(ShareApp, TunnelsListingMarksTheAppsOwnAndSignOutEndsTheLinks) {
    ts::TempDir www, web_logs, relay_dir;
    std::ofstream(www / "index.html") << "hi\n";
    std::uint16_t port = ts::free_port();
    ts::Child web({"/usr/bin/busybox", "httpd", "-f", "-p", std::to_string(port), "-h", www.path().string()}, {},
                  web_logs.path());
    ts::StandInRelay relay(relay_dir.path());
    signed_in();
    std::string machine;
    {
        ts::EnvGuard server("ZARV_SHARE_SERVER", relay.server());
        ts::EnvGuard ca("ZARV_SHARE_CA", relay.ca().string());
        ts::EnvGuard connect("ZARV_SHARE_CONNECT", std::nullopt);
        page({{"cmd", "share"}, {"name", std::to_string(port)}, {"value", "web"}});
        // Waits for "live" rather than the first event, since a link reports other states before
        // it.
        auto live = events.wait("share", [](const json& e) { return e["state"] == "live"; }, 30s);
        ASSERT_TRUE(live.is_object()) << json(events.all()).dump();
        EXPECT_EQ(live["url"], relay.public_url());
        ASSERT_EQ(relay.hellos().size(), 1u);
        // The computer's id as the app itself sent it to the relay. The listing below gives it to
        // the "cli-1" row, which is then recognised as run on this computer.
        machine = relay.hellos()[0].machine;
    }
    ASSERT_FALSE(machine.empty());

    // Each row leaves out or distorts something different, so the result shows the fallback for
    // each field. The "caps" row carries the device id that signed_in() wrote, and "far" a
    // different one.
    json listing = {
        {"items",
         {
             // the app's own link, reported without a machine or a device
             {{"name", "web"}, {"url", relay.public_url()}, {"kind", "app"}, {"client", "Zarv Dev 0.1.17"},
              {"host", "this"}, {"target", fmt::format("localhost:{}", port)}, {"started", 1700000000}},
             // a command-line share of this computer, with a label that holds markup
             {{"name", "cli-1"}, {"label", "<img src=x onerror=alert(1)>"}, {"url", "https://cli-1.example/"},
              {"machine", machine}, {"kind", "cli"}, {"client", "zarv 0.1.17"}, {"host", "<b>box</b>"}},
             // another computer's, by device only, run by an app without a version; a kind in capitals
             {{"name", "far"}, {"url", "http://far.example/"}, {"device", "other"}, {"kind", "app"}, {"client", " Other App "},
              {"started", -5}},
             {{"name", "caps"}, {"url", "https://caps.example/"}, {"device", DEVICE}, {"kind", "APP"}, {"client", ""}},
             {{"name", "blank"}, {"url", ""}, {"kind", "app"}, {"client", "  "}},
         }}};
    // Picks the service's answer: 0 the listing, 1 a missing route, 2 a failure with a text.
    std::atomic<int> mode{0};
    ShareStandIn service([&](const Received& r) -> std::pair<int, std::string> {
        if (r.path != "/v1/tunnels/live") return {404, "{}"};
        if (mode == 1) return {404, R"({"error":"no such route"})"};
        if (mode == 2) return {502, R"({"error":"relay <gone>"})"};
        return {200, listing.dump()};
    });
    set(service.env());

    page({{"cmd", "sharetunnels"}});
    auto got = events.wait("sharetunnels");
    ASSERT_TRUE(got.is_object());
    // A missing label falls back to the name, and a missing host or target to an empty text. A
    // kind other than exactly "app" becomes "cli", which is how "APP" ends. The program is the
    // client without its version, so "Zarv Dev 0.1.17" gives "Zarv Dev", and a blank client of an
    // app gives "Zarv". A start of -5 counts as 0. A row is "here" through its machine, its device
    // or being the app's own link; otherwise it is "external".
    json want = {{"type", "sharetunnels"},
                 {"limit", nullptr},
                 {"items",
                  {{{"name", "web"}, {"label", "web"}, {"url", relay.public_url()}, {"host", "this"}, {"kind", "app"},
                    {"program", "Zarv Dev"}, {"target", fmt::format("localhost:{}", port)}, {"started", 1700000000},
                    {"mine", true}, {"where", "here"}},
                   {{"name", "cli-1"}, {"label", "<img src=x onerror=alert(1)>"}, {"url", "https://cli-1.example/"},
                    {"host", "<b>box</b>"}, {"kind", "cli"}, {"program", "zarv share"}, {"target", ""}, {"started", 0},
                    {"mine", false}, {"where", "here"}},
                   {{"name", "far"}, {"label", "far"}, {"url", "http://far.example/"}, {"host", ""}, {"kind", "app"},
                    {"program", "Other App"}, {"target", ""}, {"started", 0}, {"mine", false}, {"where", "external"}},
                   {{"name", "caps"}, {"label", "caps"}, {"url", "https://caps.example/"}, {"host", ""}, {"kind", "cli"},
                    {"program", "zarv share"}, {"target", ""}, {"started", 0}, {"mine", false}, {"where", "here"}},
                   {{"name", "blank"}, {"label", "blank"}, {"url", ""}, {"host", ""}, {"kind", "app"},
                    {"program", "Zarv"}, {"target", ""}, {"started", 0}, {"mine", false}, {"where", "external"}}}}};
    EXPECT_EQ(got, want);

    // Opening a listed tunnel: only a listed name with a secure address.
    for (const char* name : {"cli-1", "far", "web", "nope", "CLI-1"}) page({{"cmd", "sharebrowse"}, {"name", name}});
    {
        std::lock_guard lk(opened_mu);
        // One address from five requests. "far" has a plain http address, "nope" isn't in the
        // listing, and "CLI-1" differs in case from the listed name. Comparing the whole list
        // shows that nothing else was opened.
        EXPECT_EQ(opened, std::vector<std::string>{"https://cli-1.example/"});
    }

    // A 404 means that the service doesn't know listings, which the page is told apart from a
    // failure; other errors bring the service's text.
    const std::pair<int, json> failures[] = {
        {1, {{"type", "sharetunnels"}, {"unsupported", true}}},
        {2, {{"type", "sharetunnels"}, {"error", "relay <gone>"}}},
    };
    for (const auto& [m, w] : failures) {
        mode = m;
        events.from(events.mark());
        page({{"cmd", "sharetunnels"}});
        EXPECT_EQ(events.wait("sharetunnels"), w);
    }
    // A failed listing keeps the last one for opening.
    page({{"cmd", "sharebrowse"}, {"name", "caps"}});
    {
        std::lock_guard lk(opened_mu);
        // The two failed answers had no rows, so this address can only come from the listing
        // fetched before them.
        EXPECT_EQ(opened.back(), "https://caps.example/");
    }

    events.from(events.mark());
    page({{"cmd", "sharelogout"}});
    auto ended = events.wait("share", [](const json& e) { return e["state"] == "ended"; }, 30s);
    // Ending a link by signing out is a normal stop, so it is not flagged as an error.
    EXPECT_EQ(ended["error"], false) << ended;
    EXPECT_EQ(ended["reason"], "stopped");
    auto account = events.wait("shareaccount");
    EXPECT_EQ(account["signedIn"], false);
    page({{"cmd", "shares"}});
    auto shares = events.wait("shares");
    // The app's own list is empty as well, so the link is gone and not merely marked as ended.
    EXPECT_EQ(shares["shares"], json::array()) << shares;
    no_token_shown();
}

// Many "sharetunnels" at once give one listing at a time, and the last request still gets one.
TEST_F(ShareApp, TunnelRequestsAreCoalesced) {
    // `inside` is the number of requests in the handler at this moment and `most` the highest
    // seen, which shows whether two listings ever overlapped.
    std::atomic<int> inside{0}, most{0};
    ShareStandIn service([&](const Received&) -> std::pair<int, std::string> {
        int now = ++inside;
        most = std::max(most.load(), now);
        // Holds the first listing long enough for the three further messages to arrive while it is
        // still running.
        std::this_thread::sleep_for(100ms);
        --inside;
        return {200, R"({"items":[],"limit":3})"};
    });
    set(service.env());
    signed_in();
    page({{"cmd", "sharetunnels"}});
    // The first request must be in the handler before the others are sent; sent earlier, they
    // would not test what happens during a listing.
    ASSERT_TRUE(ts::eventually([&] { return inside == 1; }, 20s));
    for (int i = 0; i < 3; ++i) page({{"cmd", "sharetunnels"}});
    // Two answers for four messages: one for the listing under way and one for the three that came
    // meanwhile. The later listing starts after the last message, so its sender doesn't get an
    // outdated result.
    ASSERT_TRUE(ts::eventually([&] {
        auto all = events.all();
        return std::count_if(all.begin(), all.end(), [](const json& e) { return e["type"] == "sharetunnels"; }) == 2;
    }, 20s));
    EXPECT_EQ(events.wait("sharetunnels"), (json{{"type", "sharetunnels"}, {"items", json::array()}, {"limit", 3}}));
    EXPECT_EQ(most, 1);
    EXPECT_EQ(service.received().size(), 2u) << "three requests during a listing make one more";
}

// What a `zarv share` of this computer serves reaches the page from its traffic file; files that are
// not traffic files drop only their own row, and nothing in the folder can stall the read.
TEST_F(ShareApp, TrafficOfACommandLineShare) {
    // Asked before the folder exists: that is an empty list and not an error.
    page({{"cmd", "sharetraffic"}});
    EXPECT_EQ(events.wait("sharetraffic"), (json{{"type", "sharetraffic"}, {"items", json::array()}})) << "no folder";

    ts::TempDir www, web_logs, share_logs, relay_dir;
    std::ofstream(www / "index.html") << "hello\n";
    std::uint16_t port = ts::free_port();
    ts::Child web({"/usr/bin/busybox", "httpd", "-f", "-p", std::to_string(port), "-h", www.path().string()}, {},
                  web_logs.path());
    ts::StandInRelay relay(relay_dir.path());
    // The command line gets the same settings path as the app. Its traffic file goes into the
    // "shares" folder next to that file, which is where the app looks.
    ts::Child share({ts::zarv_bin(), "share", std::to_string(port), "--json"},
                    {{"ZARV_SHARE_CONFIG", settings().string()},
                     {"ZARV_SHARE_SERVER", relay.server()},
                     {"ZARV_SHARE_CA", relay.ca().string()},
                     {"ZARV_SHARE_CONNECT", std::nullopt},
                     {"ZARV_SHARE_TOKEN", "test-token"}},
                    share_logs.path());
    // The request below needs a working link, so the command's own "live" line is awaited first.
    ASSERT_TRUE(ts::eventually([&] { return share.out().find("\"live\"") != std::string::npos; }, 20s)) << share.err();
    // Exactly one request goes through the link, which is the number that the traffic row must
    // reach.
    auto got = ts::run({"/usr/bin/curl", "-s", "--max-time", "20", relay.public_url() + "/index.html"});
    EXPECT_EQ(got.out, "hello\n") << got.err;

    fs::path shares = dir / "shares";
    // Does nothing if the share has already made the folder, so the order of the two doesn't
    // matter.
    fs::create_directories(shares);
    auto put = [&](const std::string& name, const std::string& text) { std::ofstream(shares / name) << text; };
    // A name that is just the extension doesn't count as a traffic file, nor does one with the
    // extension in capitals.
    put(".json", R"({"url":"dot","requests":1})");
    put("upper.JSON", R"({"url":"upper","requests":1})");
    // A negative or fractional counter becomes 0, but the row stays and its good value, 7, is
    // kept.
    put("odd.json", R"({"url":"odd","requests":-1,"in":1.5,"out":7})");
    // Two files with the same address must give one row, with 4 requests and not 8.
    put("a-dup.json", R"({"url":"dup","requests":4,"in":4,"out":4})");
    put("b-dup.json", R"({"url":"dup","requests":4,"in":4,"out":4})");
    put("nourl.json", R"({"url":"","requests":1})");
    put("bad.json", "{");
    // Valid JSON but over 100,000 bytes long, which is too much for a traffic file; it must give
    // no row.
    put("big.json", R"({"url":"big","pad":")" + std::string(100000, 'x') + R"("})");
    // Opening a pipe that nobody writes to would normally block. If the app did that, no answer
    // would come and the wait below would fail.
    ASSERT_EQ(::mkfifo((shares / "fifo.json").c_str(), 0600), 0);

    json live_item;
    // The share writes its numbers in its own time, so the question is repeated until the request
    // has been counted.
    ASSERT_TRUE(ts::eventually([&] {
        // Without this, a repeated try could read the answer to an earlier one and never see the
        // newer numbers.
        events.from(events.mark());
        page({{"cmd", "sharetraffic"}});
        auto t = events.wait("sharetraffic");
        if (!t.is_object()) return false;
        json rest = json::array();
        for (const auto& i : t["items"]) {
            // The real share's row is set apart because its byte counts aren't known in advance.
            if (i["url"] == relay.public_url()) live_item = i;
            else rest.push_back(i);
        }
        // Checked on each try, not just the last: of all the files put there, two rows may come
        // out, in this order.
        EXPECT_EQ(rest, (json{{{"url", "dup"}, {"requests", 4}, {"in", 4}, {"out", 4}},
                              {{"url", "odd"}, {"requests", 0}, {"in", 0}, {"out", 7}}}));
        return live_item.is_object() && live_item["requests"] == 1;
    }, 20s)) << live_item;
    // The size of the answer depends on the headers too, so the test asks merely for some bytes
    // sent.
    EXPECT_GT(live_item["out"].get<std::uint64_t>(), 0u);
}

}  // namespace
