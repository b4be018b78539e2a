// `zarv PORT --json` through the real binary: a local busybox web server shared through the
// stand-in relay, a visitor's request through its public address, the traffic file, and the end
// of the share when the relay refuses it.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/net.hpp"
#include "support/process.hpp"
#include "support/share_relay.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using Msg = ts::StandInRelay::Msg;
using nlohmann::json;

// A line that doesn't parse becomes a discarded value instead of an exception. The output is read
// while the process still runs, so its last line may be only half written.
std::vector<json> lines_of(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
    return out;
}

TEST(ShareCommand, APortIsSharedUntilTheRelayRefusesIt) {
    ts::TempDir home, www, web_logs, share_logs, relay_dir;
    std::ofstream(www / "index.html") << "hello from the shared port\n";
    std::uint16_t port = ts::free_port();
    ts::Child web({"/usr/bin/busybox", "httpd", "-f", "-p", std::to_string(port), "-h", www.path().string()}, {},
                  web_logs.path());
    ts::StandInRelay relay(relay_dir.path());
    // `n` is 0 for the first hello, which is accepted; each later one is refused. Dropping the
    // connection therefore leads to a reconnect that gets the refusal, which is how the test ends
    // the share.
    relay.on_hello([&](int n, const Msg::Hello&) -> std::vector<Msg> {
        if (n == 0) return {relay.live()};
        return {Msg::Refused{"this link was closed by its owner"}};
    });
    // With no ZARV_SHARE_CONFIG, the settings and traffic files land under HOME, which is why the
    // test looks for them in `home`.
    ts::Child share({ts::zarv_bin(), std::to_string(port), "--json"},
                    {{"HOME", home.path().string()},
                     {"ZARV_SHARE_CONFIG", std::nullopt},
                     {"ZARV_SHARE_SERVER", relay.server()},
                     {"ZARV_SHARE_CA", relay.ca().string()},
                     {"ZARV_SHARE_CONNECT", std::nullopt},
                     {"ZARV_SHARE_TOKEN", "test-token"}},
                    share_logs.path());
    // Each call reads the whole output again, so it can be polled. Discarded lines aren't objects
    // and are skipped before `want` sees them.
    auto has_line = [&](const std::function<bool(const json&)>& want) {
        for (const auto& j : lines_of(share.out()))
            if (j.is_object() && want(j)) return true;
        return false;
    };
    ASSERT_TRUE(ts::eventually([&] { return has_line([](const json& j) { return j["event"] == "live"; }); },
                               std::chrono::seconds(20)))
        << share.out() << share.err();
    auto first = lines_of(share.out());
    EXPECT_EQ(first.at(0), (json{{"event", "connecting"}, {"server", "127.0.0.1"}}));
    EXPECT_EQ(first.at(1)["url"], relay.public_url());
    // Exactly one hello means that the share went live on its first connection, without a retry.
    ASSERT_EQ(relay.hellos().size(), 1u);
    EXPECT_EQ(relay.hellos()[0].target, fmt::format("localhost:{}", port));
    // `rfind` with position 0 only matches at the start, so this checks the prefix and leaves the
    // version open.
    EXPECT_EQ(relay.hellos()[0].client.rfind("zarv ", 0), 0u);
    EXPECT_EQ(relay.hellos()[0].device.size(), 32u) << "the device id of the settings";

    auto got = ts::run({"/usr/bin/curl", "-s", "--max-time", "20", relay.public_url() + "/index.html"});
    EXPECT_EQ(got.out, "hello from the shared port\n") << got.err;
    ASSERT_TRUE(ts::eventually(
        [&] {
            return has_line([](const json& j) {
                // The event is tested first because other events needn't have a status, and `[]`
                // on a const json must not be given a missing key.
                return j["event"] == "request" && j["status"] == 200 && j["method"] == "GET" && j["path"] == "/index.html";
            });
        },
        std::chrono::seconds(20)))
        << share.out();
    // The file is named after the process id, so shares running side by side each have their own.
    fs::path traffic = home / fmt::format(".zarv/shares/{}.json", share.pid());
    json counted;
    ASSERT_TRUE(ts::eventually(
        [&] {
            // Text that isn't complete JSON yet just means another try, hence the parse that
            // doesn't throw.
            counted = json::parse(ts::read_text(traffic), nullptr, false);
            return counted.is_object() && counted["requests"] == 1;
        },
        std::chrono::seconds(10)))
        << ts::read_text(traffic);
    EXPECT_EQ(counted["url"], relay.public_url());
    EXPECT_GT(counted["out"].get<std::uint64_t>(), 0u);

    // The relay drops the connection and refuses the next hello: the share ends with its text.
    relay.drop();
    // A refusal is final: the process has to end by itself with status 1, not go on reconnecting.
    auto status = share.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(share.err(), "zarv: the tunnel closed\n");
    // The output is read again after the exit, so its last line really is the final event. The
    // relay's reason appears there, while stderr has only the general text.
    auto all = lines_of(share.out());
    EXPECT_EQ(all.back(), (json{{"error", true}, {"event", "ended"}, {"reason", "this link was closed by its owner"}}));
    EXPECT_FALSE(fs::exists(traffic)) << "the traffic file goes with the share";
}

TEST(ShareCommand, WithoutASignInNothingStarts) {
    ts::TempDir home;
    // The test starts neither a web server nor a relay, so the missing token must be noticed
    // before either is needed. The message goes to stderr for people and to stdout as an event for
    // programs.
    auto r = ts::run({ts::zarv_bin(), "share", "3000", "--json"},
                     {{"HOME", home.path().string()}, {"ZARV_SHARE_CONFIG", std::nullopt}, {"ZARV_SHARE_TOKEN", std::nullopt}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zarv: not signed in; run `zarv share login`\n");
    EXPECT_EQ(r.out, R"({"error":true,"event":"ended","reason":"not signed in; run `zarv share login`"})"
                     "\n");
    // The folder itself may exist, but no traffic file may be in it.
    EXPECT_FALSE(fs::exists(home / ".zarv/shares") && !fs::is_empty(home / ".zarv/shares"));
}

}  // namespace
