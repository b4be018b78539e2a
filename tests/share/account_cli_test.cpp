// `zarv share status`, `login`, `names`, `reserve` and `release` through the real binary against a
// loopback stand-in of the sharing service.
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "support/process.hpp"
#include "support/share_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using nlohmann::json;
using zarv::test::Received;
using zarv::test::ShareStandIn;

const std::string TOKEN = "tok-0123456789";

// Gives each test a home of its own and runs the real binary in it. State passes between two runs
// of one test through the settings file alone, as it does for a user.
class ShareCli : public ::testing::Test {
protected:
    TempDir home;
    fs::path settings() const { return home / ".zarv/share.json"; }
    EnvChanges env(const ShareStandIn& service, EnvChanges extra = {}) const {
        EnvChanges e = service.env();
        e["HOME"] = home.path().string();
        // This and the token are unset so that a developer's own sign-in cannot leak into a test.
        e["ZARV_SHARE_CONFIG"] = std::nullopt;
        e["ZARV_SHARE_TOKEN"] = std::nullopt;
        // Nothing listens at this path, so the CLI finds no running Zarv even on a machine that
        // has one.
        e["ZARV_SOCKET"] = (home / "no.sock").string();
        // Unset, so the plain texts expected below have to come from the output not being a
        // terminal, not from this switch.
        e["NO_COLOR"] = std::nullopt;
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    Exit zarv(std::vector<std::string> args, const EnvChanges& e) {
        args.insert(args.begin(), zarv_bin());
        return run(args, e);
    }
    void sign_in() {
        fs::create_directories(home / ".zarv");
        std::ofstream(settings()) << json{{"token", TOKEN}, {"login", "octo"}, {"device", std::string(32, 'd')}}.dump();
    }
};

// Includes the line breaks on both sides, so a longer token or a header name that merely ends the
// same does not match. It relies on another header following, since the recorded head ends without
// a line break.
bool bearer(const Received& r) { return r.head.find("\r\nAuthorization: Bearer " + TOKEN + "\r\n") != std::string::npos; }

TEST_F(ShareCli, StatusWithoutSignIn) {
    // A 500 for whatever arrives: a request made by mistake would spoil the output as well as the
    // request count.
    ShareStandIn service([](const Received&) { return std::pair{500, std::string()}; });
    auto r = zarv({"share", "status"}, env(service));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Not signed in to Zarv Share (localhost). Run `zarv share login`.\n");
    r = zarv({"share", "status", "--json"}, env(service));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"login\":null,\"server\":\"localhost\",\"signed_in\":false}\n");
    EXPECT_TRUE(service.received().empty()) << "nothing is asked without a sign-in";
    // The first use made the settings file: a device id alone, private.
    json saved = json::parse(read_text(settings()));
    // One key proves that neither a token nor a login was stored, not even as null.
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved["device"].get<std::string>().size(), 32u);
    struct stat st{};
    ASSERT_EQ(::stat(settings().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ShareCli, StatusOfTheAccountAndAnExpiredSignIn) {
    sign_in();
    // Captured by reference: setting it to true midway makes the service reject the token it
    // accepted before.
    bool expired = false;
    ShareStandIn service([&](const Received& r) {
        if (expired || !bearer(r)) return std::pair{401, std::string(R"({"error":"bad token"})")};
        // The figures test the units: 2048 bytes a second prints as 2.0 KB/s, 1073741824 as 1.0 GB
        // and 500 stays in bytes. The negative trust must keep its sign.
        return std::pair{200, std::string(R"({"login":"octo","trust":-3,"limits":{"tunnels":2,"rate":2048,"warning":true},
                                               "usage":{"used":500,"cap":1073741824}})")};
    });
    auto r = zarv({"share", "status"}, env(service));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "  ◆ Zarv Share  localhost\n"
              "     account   octo\n"
              "     trust     -3\n"
              "     tunnels   up to 2 at once\n"
              "     speed     2.0 KB/s\n"
              "     used      500 B of 1.0 GB this month\n"
              "     visitors  browsers see a warning page first\n");
    // The account, limits and usage come from a single call; a second request for the usage would
    // fail here.
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_EQ(service.received()[0].method + " " + service.received()[0].path, "GET /v1/whoami");
    r = zarv({"share", "status", "--json"}, env(service));
    EXPECT_EQ(r.out, "{\"login\":\"octo\",\"server\":\"localhost\",\"signed_in\":true}\n");

    expired = true;
    r = zarv({"share", "status"}, env(service));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zarv: your sign-in is no longer valid; run `zarv share login`\n");
    // The JSON form reports a rejected sign-in as a state and exits with 0, where the text form
    // treats it as an error and exits with 1. It has to ask the service as well, since the saved
    // file is unchanged.
    r = zarv({"share", "status", "--json"}, env(service));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"login\":null,\"server\":\"localhost\",\"signed_in\":false}\n");
    EXPECT_NE(read_text(settings()).find(TOKEN), std::string::npos) << "a 401 keeps the saved token";
}

// The device flow: the https address goes to the opener, the waits follow the service's interval
// and its slow_down, and the token is saved privately.
TEST_F(ShareCli, LoginThroughTheDeviceFlow) {
    struct Case {
        std::string uri;
        // Whether the address should reach the opener program; it is printed for the user in both
        // cases.
        bool opened;
    };
    for (const Case& c : {Case{"https://example.com/device", true}, Case{"file:///etc/passwd", false}}) {
        TempDir scratch;
        // Removes the settings and the log of the round before, so that the waits read below
        // belong to this login alone.
        fs::remove_all(home / ".zarv");
        std::mutex mu;
        // Drives the answers: the first poll gets a plain 202, the second a 202 with slow_down,
        // the third the token.
        int polls = 0;
        ShareStandIn service([&](const Received& r) {
            std::lock_guard lk(mu);
            if (r.path == "/v1/login/start")
                return std::pair{200, json{{"device_code", "dc-1"}, {"user_code", "ABCD-1234"}, {"verification_uri", c.uri},
                                           {"interval", 2}, {"expires_in", 600}}
                                          .dump()};
            if (r.path == "/v1/login/poll") {
                ++polls;
                if (polls == 1) return std::pair{202, std::string("{}")};
                if (polls == 2) return std::pair{202, std::string(R"({"slow_down":true})")};
                return std::pair{200, std::string(R"({"token":"new-token","login":"octo"})")};
            }
            return std::pair{404, std::string()};
        });
        fs::path record = scratch / "opened";
        fs::path opener = scratch / "opener";
        // Appends each argument on a line of its own. One exact line in the record thus proves a
        // single call with a single argument, and a missing record proves that the opener did not
        // run.
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << record.string() << "\n";
        // The file was created without the execute bit, and the CLI could not start it as a
        // program.
        fs::permissions(opener, fs::perms::owner_all);
        // The waits of this run add up to 11 seconds, so the test reads them from the log instead
        // of measuring time; the debug level is set for those lines.
        auto r = zarv({"share", "login"}, env(service, {{"ZARV_OPENER", opener.string()},
                                                        {"ZARV_SHARE_NO_WAIT", "1"},
                                                        {"ZARV_LOG", "debug"}}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "\n  ◆  Sign in to Zarv Share with GitHub\n\n     Open " + c.uri +
                             " and enter\n         ABCD-1234\n\n     Waiting for you to approve…\n  ●  Signed in as octo.\n");
        if (c.opened) EXPECT_EQ(read_text(record), c.uri + "\n");
        else EXPECT_FALSE(fs::exists(record)) << "only an https address is opened";

        // The waits: the interval before the first poll and after a plain 202, five more after slow_down.
        std::vector<std::string> waits;
        std::ifstream log(home / ".zarv/logs/cli.log");
        for (std::string line; std::getline(log, line);) {
            // Parsed without exceptions: a line that is not JSON gives a discarded value, which
            // is_object turns down before value() could throw on it.
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("msg", "") == "share sign-in wait") waits.push_back(j["fields"]["ms"]);
        }
        // Three waits for three polls, compared as text because the log keeps the field as a
        // string. The slow_down answer raises the interval from 2000 to 7000.
        EXPECT_EQ(waits, (std::vector<std::string>{"2000", "2000", "7000"}));

        auto got = service.received();
        // One start and three polls. A poll after the token had arrived would make five.
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].method + " " + got[0].path + " " + got[0].body, "POST /v1/login/start {}");
        json saved = json::parse(read_text(settings()));
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(got[i].path, "/v1/login/poll");
            // The device id sent while polling must be the one found in the settings afterwards,
            // so the service and the file agree on which device was signed in.
            EXPECT_EQ(json::parse(got[i].body), (json{{"device", saved["device"]}, {"device_code", "dc-1"}}));
            // There is no token yet during the login, so a poll must not carry the header.
            EXPECT_EQ(got[i].head.find("Authorization"), std::string::npos);
        }
        EXPECT_EQ(saved["token"], "new-token");
        EXPECT_EQ(saved["login"], "octo");
        struct stat st{};
        ASSERT_EQ(::stat(settings().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // An iterator on an empty folder equals the end iterator, so this says that the log folder
        // holds at least one entry.
        EXPECT_EQ(fs::directory_iterator(home / ".zarv/logs") != fs::directory_iterator(), true);
        // No temporary file may stay beside the settings, since it could hold the new token too.
        EXPECT_FALSE(fs::exists(home / ".zarv/share.json.tmp"));
    }
}

// The development login takes one request and no polling. Both rounds share a home, so the second
// sign-in replaces the first, and the logout then works on the result.
TEST_F(ShareCli, DevelopmentSignInAndLogout) {
    ShareStandIn service([](const Received& r) {
        json body = json::parse(r.body, nullptr, false);
        if (r.path != "/v1/login/dev" || !body.is_object()) return std::pair{404, std::string()};
        // Derives the token from the login it received, so the saved token shows which name was
        // really sent: t-dev or t-tester.
        return std::pair{200, json{{"token", "t-" + body["login"].get<std::string>()}, {"login", body["login"]}}.dump()};
    });
    // Without a name the CLI sends dev; with one it sends that name.
    for (const auto& [args, login] : {std::pair{std::vector<std::string>{"share", "login", "--dev"}, "dev"},
                                      std::pair{std::vector<std::string>{"share", "login", "--dev", "tester"}, "tester"}}) {
        auto r = zarv(args, env(service));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, fmt::format("Signed in to Zarv Share as {} (development edge).\n", login));
        json saved = json::parse(read_text(settings()));
        EXPECT_EQ(saved["token"], std::string("t-") + login);
        // The last request's device id must match the saved one, also in the second round, when
        // the file existed already.
        EXPECT_EQ(json::parse(service.received().back().body)["device"], saved["device"]);
    }
    // Read before the logout, to show that the device id outlives the sign-in it was used for.
    std::string device = json::parse(read_text(settings()))["device"];
    auto r = zarv({"share", "logout"}, env(service));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Signed out of Zarv Share.\n");
    // Compares the whole file, so neither the token nor the login can remain under some other key.
    EXPECT_EQ(read_text(settings()), "{\n  \"device\": \"" + device + "\"\n}");
}

// Reserve, list and release send their requests with the saved sign-in; 401 and 404 give their texts.
TEST_F(ShareCli, ReservedNames) {
    sign_in();
    ShareStandIn service([](const Received& r) {
        // Comes first, so a request without the saved token gets a 401 whatever its path.
        if (!bearer(r)) return std::pair{401, std::string()};
        if (r.method == "POST" && r.path == "/v1/names")
            return std::pair{201, std::string(R"({"name":"myname","url":"https://myname.zarv.live","status":"ready"})")};
        if (r.method == "GET" && r.path == "/v1/names")
            return std::pair{200, std::string(R"({"limit":3,"items":[
                {"name":"myname","url":"https://myname.zarv.live","in_use":true},
                {"name":"later","url":"https://later.zarv.live","status":"pending","in_use":true},
                {"name":"quiet","url":"https://quiet.zarv.live"}],
                "refused":[{"name":"admin","reason":"reserved word"}]})")};
        // Matches the lower-case name alone. The CLI is given MyName, so it must convert the name
        // before it builds the path.
        if (r.method == "DELETE" && r.path == "/v1/names/myname") return std::pair{204, std::string()};
        return std::pair{404, std::string(R"({"error":"no such thing"})")};
    });
    // The surplus word is ignored: the request that goes out carries just the first name.
    auto r = zarv({"share", "reserve", "MyName", "extra"}, env(service));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  ●  myname is yours: https://myname.zarv.live\n     Share on it with `zarv PORT --name myname`.\n");
    r = zarv({"share", "names"}, env(service));
    ASSERT_EQ(r.status, 0) << r.err;
    // The pending state wins over in_use, so later shows as waiting although both are set. Pending
    // names count towards the limit, which gives 3 of 3; the refused one is listed apart and does
    // not count.
    EXPECT_EQ(r.out,
              "  ◆ Reserved names  3 of 3 used\n"
              "     myname                   ● live  https://myname.zarv.live\n"
              "     later                    ◌ waiting  for review, usually within a day\n"
              "     quiet                    ○ idle  https://quiet.zarv.live\n"
              "\n  Not approved\n"
              "     admin                    ✕  reserved word\n");
    r = zarv({"share", "release", "MyName"}, env(service));
    ASSERT_EQ(r.status, 0) << r.err;
    // Repeats the name as typed, although the request used its lower-case form.
    EXPECT_EQ(r.out, "Released `MyName`. Anyone can ask for it now.\n");
    r = zarv({"share", "release", "Other"}, env(service));
    EXPECT_EQ(r.status, 1);
    // The CLI gives its own text for the 404 and drops the service's "no such thing".
    EXPECT_EQ(r.err, "zarv: `Other` isn't one of your reserved names\n");

    auto got = service.received();
    // One request for each of the four commands so far; release does not fetch the list first to
    // see whether the name is there.
    ASSERT_EQ(got.size(), 4u);
    // A body goes with its exact length; a GET carries an empty JSON body; the Host has no port.
    EXPECT_EQ(got[0].head, "POST /v1/names HTTP/1.1\r\nHost: localhost\r\nUser-Agent: zarv/" + std::string(zarv::version::text()) +
                               "\r\nAccept: application/json\r\nAuthorization: Bearer " + TOKEN +
                               "\r\nContent-Type: application/json\r\nContent-Length: 17\r\nConnection: close");
    // These are the 17 bytes announced in Content-Length. Reserve sends the name as typed and
    // leaves its spelling to the service, whereas release sends it in lower case.
    EXPECT_EQ(got[0].body, R"({"name":"MyName"})");
    EXPECT_EQ(got[1].method + " " + got[1].path, "GET /v1/names");
    EXPECT_NE(got[1].head.find("\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(got[2].method + " " + got[2].path, "DELETE /v1/names/myname");
    EXPECT_EQ(got[3].method + " " + got[3].path, "DELETE /v1/names/other");
    for (const auto& g : got) EXPECT_TRUE(bearer(g)) << g.head;

    // Without a sign-in nothing is sent; with a rejected one the expired text.
    r = zarv({"share", "names"}, env(service, {{"ZARV_SHARE_TOKEN", "wrong"}}));
    EXPECT_EQ(r.err, "zarv: your sign-in is no longer valid; run `zarv share login`\n");
    fs::remove(settings());
    r = zarv({"share", "reserve", "x"}, env(service));
    EXPECT_EQ(r.err, "zarv: not signed in; run `zarv share login`\n");
    // Four from before plus the one with the wrong token; the reserve without a sign-in added
    // none.
    EXPECT_EQ(service.received().size(), 5u);
    // There is still no sign-in here, so the usage text shows that a missing name is noticed
    // before the sign-in is checked.
    r = zarv({"share", "reserve"}, env(service));
    EXPECT_EQ(r.err, "zarv: usage: zarv share reserve NAME\n");
}

// ZARV_SHARE_CA: its certificates are trusted and other sections (a key) skipped; a broken
// certificate section stops the call before any connection.
TEST_F(ShareCli, TheExtraTrustFile) {
    sign_in();
    ShareStandIn service([](const Received&) { return std::pair{200, std::string(R"({"items":[]})")}; });
    fs::path ca = *service.env().at("ZARV_SHARE_CA");
    fs::path mixed = home / "mixed.pem", broken = home / "broken.pem";
    // The key comes first, so a reader that stopped at the first section it cannot use would find
    // no certificate and the call would fail.
    std::ofstream(mixed) << read_text(ca.parent_path() / "server.key") << read_text(ca);
    // The markers and the base64 are well formed, but the decoded bytes are no certificate, so the
    // failure has to come from parsing the content.
    std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    auto r = zarv({"share", "names"}, env(service, {{"ZARV_SHARE_CA", mixed.string()}}));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& bad : {broken.string(), (home / "missing.pem").string(), std::string()}) {
        r = zarv({"share", "names"}, env(service, {{"ZARV_SHARE_CA", bad}}));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("zarv: ZARV_SHARE_CA: ")) << r.err;
    }
    // Just the call with the mixed file arrived. The bad values fail before anything is sent,
    // rather than falling back to the default trust.
    EXPECT_EQ(service.received().size(), 1u);
}

TEST_F(ShareCli, AnAnswerPastTheCapIsRefused) {
    sign_in();
    ShareStandIn service([](const Received&) {
        // 2 << 20 is 2097152, so the padding alone is 2 MiB. The answer is valid JSON with an
        // empty list and would be accepted if its size were not checked.
        return std::pair{200, R"({"items":[],"pad":")" + std::string(2 << 20, 'x') + R"("})"};
    });
    auto r = zarv({"share", "names"}, env(service));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zarv: the Zarv Share server sent a too large answer\n");
}

// A wanted name is asked for before the share starts; the share goes on with the name as typed.
// (The REST stand-in is no relay, so the tunnel then ends: it agrees on no relay protocol.)
TEST_F(ShareCli, TheWantedNameIsReservedFirst) {
    struct Case {
        // The answers to the list request and to the availability check. An empty check belongs to
        // rows where the listing already settles the matter and no check may be sent.
        std::string listing, check;
        std::string said;      // the reservation's lines
        std::string requests;  // what the service was asked
    };
    // The rows follow the decision in order: a name already on the list is not asked for again;
    // with room and a free name it is reserved; a full plan (1 of 1) ends the attempt after the
    // listing; a listing without a limit is not taken as full, and a name that is not available
    // passes without a message.
    const Case cases[] = {
        {R"({"limit":3,"items":[{"name":"myapp","status":"pending"}]})", "",
         "\n  ◌  MyApp is waiting for review, so this share gets a random address for now.\n", "GET /v1/names"},
        {R"({"limit":3,"items":[]})", R"({"available":true})",
         "\n  ●  Reserved https://myapp.zarv.live for you. It's yours across restarts.\n",
         "GET /v1/names, GET /v1/names/check?name=myapp, POST /v1/names"},
        {R"({"limit":1,"items":[{"name":"other"}]})", "",
         "\n  ·  Your plan's 1 reserved name is in use, so this address gets a random ending. See `zarv share names`.\n",
         "GET /v1/names"},
        {R"({"items":[]})", R"({"available":false})", "", "GET /v1/names, GET /v1/names/check?name=myapp"},
    };
    sign_in();
    for (const auto& c : cases) {
        ShareStandIn service([&](const Received& r) {
            if (r.path == "/v1/names" && r.method == "GET") return std::pair{200, c.listing};
            // Compared by prefix because the name follows as a query. The order of these tests
            // matters: the GET is handled above, which leaves the POST for the plain path below.
            if (r.path.starts_with("/v1/names/check")) return std::pair{200, c.check};
            if (r.path == "/v1/names") return std::pair{201, std::string(R"({"name":"myapp","url":"https://myapp.zarv.live"})")};
            return std::pair{404, std::string()};
        });
        auto r = zarv({"3000", "MyApp"}, env(service));
        // Fails in each row, for the reason given above the test; what counts is that the
        // reservation's outcome did not stop the share from trying to connect.
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.starts_with(c.said + "\n  ◆ Zarv Share  connecting to localhost…\n")) << r.out;
        EXPECT_EQ(r.err, "  ✕  localhost isn't a Zarv Share server\nzarv: the tunnel closed\n");
        std::string asked;
        // Joins the requests in order of arrival, so one comparison covers their number, order and
        // query.
        for (const auto& g : service.received()) asked += (asked.empty() ? "" : ", ") + g.method + " " + g.path;
        EXPECT_EQ(asked, c.requests);
        if (c.requests.ends_with("POST /v1/names")) {
            // The typed MyApp is sent in lower case here, unlike in share reserve, which sends the
            // name unchanged.
            EXPECT_EQ(service.received().back().body, R"({"name":"myapp"})");
        }
    }
}

// Argument errors go to stderr in plain text even with --json. Once the arguments are accepted, a
// failure also prints an ended event, so a program reading stdout learns why the share stopped.
TEST_F(ShareCli, ArgumentsOfTheShareForm) {
    ShareStandIn service([](const Received&) { return std::pair{500, std::string()}; });
    auto r = zarv({"3000", "a", "b"}, env(service));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("zarv: unexpected argument `b`\nusage: zarv share PORT")) << r.err;
    EXPECT_EQ(r.out, "") << "an argument error prints no JSON line";
    // --name comes last and lacks its value, which is a usage error even though --json was given.
    r = zarv({"share", "3000", "--json", "--name"}, env(service));
    EXPECT_TRUE(r.err.starts_with("zarv: usage: zarv share PORT")) << r.err;
    EXPECT_EQ(r.out, "");
    // A word that is no port is taken as a container name, and the lookup fails because
    // ZARV_SOCKET points to a path with no listener.
    r = zarv({"share", "web", "--json"}, env(service));
    EXPECT_EQ(r.status, 1);
    const std::string why = "`web` isn't a port, and Zarv isn't running to look up a container by that name";
    EXPECT_EQ(r.err, "zarv: " + why + "\n");
    // The initial order of the keys does not matter: the library's default object sorts them, so
    // the dump is stable enough for an exact comparison.
    const json line = {{"error", true}, {"event", "ended"}, {"reason", why}};
    EXPECT_EQ(r.out, line.dump() + "\n");
    r = zarv({"share"}, env(service));
    EXPECT_TRUE(r.err.ends_with("for programs that run a share.\n")) << r.err;
}

}  // namespace
