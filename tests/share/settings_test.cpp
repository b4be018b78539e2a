// The share settings file, the service address and the output texts, in process.
#include "share/settings.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "share/output.hpp"
#include "share/rest.hpp"
#include "share/target.hpp"
#include "support/process.hpp"

namespace zarv::share {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using nlohmann::json;

std::string text_of(const fs::path& p) { return read_text(p); }

// `read_config()` only reads, while `load()` also makes sure that a device id exists and writes
// the file when it has to make one. Both lay the environment's token over the result.
TEST(ShareSettings, LoadMakesAPrivateDeviceIdAndKeepsTheEnvironmentTokenOut) {
    TempDir dir;
    fs::path file = dir / "conf" / "share.json";
    EnvGuard c("ZARV_SHARE_CONFIG", file.string()), t("ZARV_SHARE_TOKEN", "from-env");
    Config read = read_config();
    EXPECT_EQ(read.token, "from-env");
    EXPECT_FALSE(fs::exists(file)) << "reading creates nothing";

    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->token, "from-env");
    // The id is 32 lower-case hex digits.
    EXPECT_EQ(loaded->device.size(), 32u);
    EXPECT_EQ(loaded->device.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The exact text shows that the environment's token, though present in `loaded`, isn't written
    // out with the new id.
    EXPECT_EQ(text_of(file), "{\n  \"device\": \"" + loaded->device + "\"\n}");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "conf" / "share.json.tmp"));
    // The traffic folder sits beside the settings file, so it moves along with ZARV_SHARE_CONFIG.
    EXPECT_EQ(traffic_dir().value(), dir / "conf" / "shares");
    // The id stays; an emptied one is made again.
    EXPECT_EQ(load()->device, loaded->device);
    // An empty device counts as missing and forces a rewrite, and a null server is accepted as
    // unset. The saved token must survive that rewrite even though the environment's token hides
    // it from the caller.
    std::ofstream(file, std::ios::trunc) << R"({"device":"","server":null,"token":"saved"})";
    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->device.size(), 32u);
    EXPECT_EQ(again->token, "from-env");
    // The text is compared byte for byte, so the key order matters too: the token comes before the
    // device, and the null server is dropped.
    EXPECT_EQ(text_of(file), "{\n  \"token\": \"saved\",\n  \"device\": \"" + again->device + "\"\n}");
}

TEST(ShareSettings, AMalformedFileIsAnErrorAndStaysAsItIs) {
    TempDir dir;
    fs::path file = dir / "share.json";
    EnvGuard c("ZARV_SHARE_CONFIG", file.string()), t("ZARV_SHARE_TOKEN", std::nullopt);
    // In turn: a repeated key, a null device, a number as the server, a top level that isn't an
    // object, and JSON that is cut off. Unlike a null server, a null device is refused.
    for (std::string bad : {R"({"token":"a","token":"b","device":"x"})", R"({"device":null})", R"({"server":3})",
                            "[1]", "{\"device\":"}) {
        std::ofstream(file, std::ios::trunc) << bad;
        auto r = load();
        ASSERT_FALSE(r) << bad;
        // The message starts with the path, so a user can tell which file to mend.
        EXPECT_TRUE(r.error().text().starts_with(file.string() + ": ")) << r.error().text();
        // `load()` writes the file when it makes an id, so it must fail before that point here, or
        // the user's broken but mendable text would be lost.
        EXPECT_EQ(text_of(file), bad);
        EXPECT_FALSE(read_config().token) << "the lenient reader gives the empty config";
    }
}

TEST(ShareSettings, AFailedSaveLeavesNoTemporaryAndTheOldFile) {
    TempDir dir;
    // A settings path whose extension is not json: the temporary is "x.json.tmp"; a folder in the
    // way of the rename makes the save fail.
    fs::path file = dir / "x.conf";
    // The inner folder also makes it visible, further down, that the failed save didn't clear away
    // what was in its path.
    fs::create_directories(file / "inside");
    EnvGuard c("ZARV_SHARE_CONFIG", file.string());
    Config cfg;
    cfg.token = "secret";
    cfg.device = std::string(32, 'a');
    EXPECT_FALSE(save(cfg));
    // The temporary would hold the token, so a failed save mustn't leave it lying on disk.
    EXPECT_FALSE(fs::exists(dir / "x.json.tmp"));
    EXPECT_TRUE(fs::is_directory(file / "inside"));
}

TEST(ShareSettings, ChangesFromManyThreadsAreAllKept) {
    TempDir dir;
    fs::path file = dir / "share.json";
    EnvGuard c("ZARV_SHARE_CONFIG", file.string()), t("ZARV_SHARE_TOKEN", std::nullopt);
    // The file and its device id exist before the threads start, so they compete over `update()`
    // alone and not over making the id.
    ASSERT_TRUE(load());
    // Each thread appends its letter to the login: a lost update drops one.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            // Reading, changing and writing must be one step inside `update()`. If two threads
            // both read "ab" and then wrote "abc" and "abd", one letter would be gone. The login
            // is unset at first, hence the empty default.
            for (int k = 0; k < 5; ++k)
                ASSERT_TRUE(update([&](Config& f) { f.login = f.login.value_or("") + char('a' + i); }));
        });
    for (auto& th : threads) th.join();
    auto final = read_config();
    ASSERT_TRUE(final.login);
    // Eight threads with five letters each make 40. Only the length is checked, because the
    // letters may interleave in any order.
    EXPECT_EQ(final.login->size(), 40u);
}

TEST(ShareSettings, ServerAddress) {
    struct Case {
        std::optional<std::string> env, connect;
        std::string host, dial;
        std::uint16_t port;
    };
    // The first case loses its spaces, scheme and final slash and is put in lower case. A numeric
    // port out of range, 99999, is cut off and replaced by 443, but `abc` isn't a number and stays
    // part of the host. `:8080` has no host before the colon, so the whole text is kept as one. In
    // the last case the connect override changes only the address dialled, not the host or port.
    const Case cases[] = {
        {"  https://Share.Example.COM:8443/ ", std::nullopt, "share.example.com", "share.example.com:8443", 8443},
        {"example.com:99999", std::nullopt, "example.com", "example.com:443", 443},
        {"example.com:abc", std::nullopt, "example.com:abc", "example.com:abc:443", 443},
        {":8080", std::nullopt, ":8080", ":8080:443", 443},
        {"localhost:9443", "127.0.0.1:1234", "localhost", "127.0.0.1:1234", 9443},
    };
    for (const auto& c : cases) {
        EnvGuard s("ZARV_SHARE_SERVER", c.env), k("ZARV_SHARE_CONNECT", c.connect);
        Server got = server(Config{});
        // The address under test labels a failure, so each case has to set `env`; one without it
        // couldn't be dereferenced here.
        EXPECT_EQ(got.host, c.host) << *c.env;
        EXPECT_EQ(got.port, c.port) << *c.env;
        EXPECT_EQ(got.connect, c.dial) << *c.env;
    }
}

TEST(ShareOutput, SizesJsonLinesAndEscapes) {
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and rounds up to 1024. Small values keep one decimal, as 1536 / 1024 = 1.5 does, while
    // 102400 gives a plain 100.
    const std::pair<std::uint64_t, std::string> sizes[] = {{0, "0 B"},          {1023, "1023 B"},   {1024, "1.0 KB"},
                                                          {1536, "1.5 KB"},     {102400, "100 KB"}, {1048575, "1024 KB"},
                                                          {1048576, "1.0 MB"}};
    for (const auto& [n, want] : sizes) EXPECT_EQ(size_text(n), want);

    // The keys come out in alphabetical order, and the largest 64-bit count must be printed in
    // full, not rounded through a floating-point number.
    EXPECT_EQ(json_line(Event::Live{"https://a.example", 0, UINT64_MAX, false, {"b.example"}}),
              R"({"domains":["b.example"],"event":"live","rate":0,"remaining":18446744073709551615,"url":"https://a.example","warning":false})");
    EXPECT_EQ(json_line(Event::Reconnecting{"gone", std::chrono::milliseconds(1234)}),
              R"({"delay_ms":1234,"event":"reconnecting","reason":"gone"})");
    // A visitor's bytes: escapes on the terminal, valid JSON in a line.
    std::string hostile = "/a\x1b[2J\x7f\xc2\x9b\xff";
    EXPECT_EQ(printable(hostile), "/a\\x1b[2J\\x7f\\u009b\xef\xbf\xbd");
    // The time lies five seconds before the epoch, and `at` must then be 0 instead of a negative
    // or wrapped number.
    Event::Request r{"GET\n", hostile, 200, 3, 10, 20, std::chrono::system_clock::time_point(std::chrono::seconds(-5))};
    std::string line = json_line(r);
    json parsed = json::parse(line);
    EXPECT_EQ(parsed["at"], 0);
    EXPECT_EQ(parsed["method"], "GET\n");
    // One event is one line, so a raw newline from a visitor would split the record for whoever
    // reads it.
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(ShareTargets, PortsAddressesAndContainers) {
    struct Case {
        std::string text, addr, name;  // addr empty: not a target
    };
    // A bare port means localhost, loses its leading zeros and must lie between 1 and 65535. The
    // last colon splits host from port, so `::1:8080` is host `::1`, which then gets brackets. The
    // name is the host's first label, `myapp` for `myapp.local`, and is empty for localhost and
    // for IP addresses.
    const Case cases[] = {
        {"3000", "localhost:3000", ""},        {"03000", "localhost:3000", ""},     {"65535", "localhost:65535", ""},
        {"0", "", ""},                         {"65536", "", ""},                   {"123456", "", ""},
        {"localhost:8080", "localhost:8080", ""}, {"0.0.0.0:8080", "0.0.0.0:8080", ""}, {"[::1]:8080", "[::1]:8080", ""},
        {"::1:8080", "[::1]:8080", ""},        {"myapp.local:3000", "myapp.local:3000", "myapp"}, {"db:5432", "db:5432", "db"},
        {":8080", "", ""},                     {"host:", "", ""},                   {"host:0", "", ""},
    };
    for (const auto& c : cases) {
        auto t = port_or_addr(c.text);
        if (c.addr.empty()) {
            EXPECT_FALSE(t) << c.text;
            continue;
        }
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->addr, c.addr) << c.text;
        EXPECT_EQ(t->label, c.addr) << c.text;
        EXPECT_EQ(t->name, c.name) << c.text;
    }
    // Port 80 over TCP has to win although 443 is listed before it, and the UDP port isn't picked.
    json web = json::parse(R"({"Name":"/web","State":{"Running":true},"NetworkSettings":{"Ports":{
        "443/tcp":[{"HostIp":"0.0.0.0","HostPort":"8443"}],"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}],
        "53/udp":[{"HostIp":"","HostPort":"5353"}]}}})");
    auto t = container_from("web", web);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->addr, "127.0.0.1:8080");
    EXPECT_EQ(t->label, "web (127.0.0.1:8080)");
    // A wildcard binding isn't an address to dial, so it becomes localhost.
    web["NetworkSettings"]["Ports"] = json::parse(R"({"80/tcp":[{"HostIp":"::","HostPort":"9000"}]})");
    EXPECT_EQ(container_from("web", web)->addr, "localhost:9000");
    // The published ports are still in the JSON, so the running state alone must cause the
    // refusal.
    web["State"]["Running"] = false;
    EXPECT_EQ(container_from("web", web).error().text(), "container `web` isn't running; start it with `zarv start web`");
}

TEST(ShareRest, AnswersAreReadAsTheServiceSendsThem) {
    struct Case {
        std::string bytes;
        int status;  // -1: malformed
        std::string body;
    };
    // A missing body or one that isn't JSON reads as null and keeps its status, so an HTML error
    // page is still a 500. The chunked case has a space before the colon, a capital letter and a
    // chunk extension; its size 1a is 26, the length of the JSON text. Chunks without the closing
    // zero chunk are malformed, as are a version other than 1.1 and a status line that never ends.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, "null"},
        {"HTTP/1.1 500 X\r\n\r\n<html>oops</html>", 500, "null"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding :  Chunked\r\n\r\n1a;x=y\r\n{\"a\":\"bcdefghijklmnopqrs\"}\r\n0\r\n\r\n", 200,
         R"({"a":"bcdefghijklmnopqrs"})"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200, "null"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", -1, ""},
        {"HTTP/2 200\r\n\r\n", -1, ""},
        {"HTTP/1.1 200", -1, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_http_response(c.bytes);
        if (c.status < 0) {
            ASSERT_FALSE(r) << c.bytes;
            EXPECT_EQ(r.error().text(), "the Zarv Share server sent a malformed answer");
            continue;
        }
        ASSERT_TRUE(r) << c.bytes;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body.dump(), c.body);
    }
    // The service's own `error` text is preferred; without one, the status has to do.
    EXPECT_EQ(api_error(json::parse(R"({"error":"nope"})"), 400).text(), "nope");
    EXPECT_EQ(api_error(nullptr, 502).text(), "the Zarv Share server answered 502");
}

}  // namespace
}  // namespace zarv::share
