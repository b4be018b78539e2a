// The registry client's manifest cache, its warm-up, and the hub's search and tags, against
// loopback stand-ins.
#include <cstdlib>

#include "image/registry.hpp"
#include "registry_support.hpp"

namespace {

using namespace zarv_image;
using registry_test::response;
using registry_test::send_all;
using registry_test::Server;

// Dereferences without a check, so the text must be a valid reference.
reference::Reference ref_of(const std::string& text) { return *reference::Reference::parse(text); }

// Compares the whole target, query string included.
int count_target(const Server& s, const std::string& target) {
    int n = 0;
    for (const auto& q : s.requests()) n += q.head.target == target;
    return n;
}

// Only manifests asked for by a digest they match are cached, and per credentials.
TEST(RegistryManifests, CacheKeepsVerifiedDigestAnswersPerCredentials) {
    registry::clear_caches();
    registry_test::HandImage img = registry_test::hand_image(10);
    // A well-formed digest that does not match the manifest, to reach the case where the answer
    // must not be cached.
    const std::string wrong = "sha256:" + std::string(64, '0');
    // Gives the same manifest for any target, so the request counts below are what shows whether
    // the cache answered.
    Server server([&](const Server::Request&, int fd) {
        send_all(fd, response(200, {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}}, img.manifest));
        return true;
    });
    auto ref = ref_of(server.host() + "/test/hand:1");
    auto anonymous = registry::Client::make();
    auto bob = registry::Client::make();
    bob.credentials = registry::Credentials{.username = "bob", .password = "pw"};
    for (int round = 0; round < 2; ++round)
        for (const auto* client : {&anonymous, &bob})
            for (const auto& text : {img.manifest_digest, std::string("1"), wrong}) {
                // Twelve calls in all: two rounds, two clients and three texts. The mismatched
                // digest is no error at this level; manifest() returns the body and merely does
                // not keep it.
                auto r = client->manifest(ref, text);
                ASSERT_TRUE(r) << r.error().display();
                EXPECT_EQ(r->first, img.manifest);
                EXPECT_EQ(r->second, "application/vnd.oci.image.manifest.v1+json");
            }
    const std::string base = "/v2/test/hand/manifests/";
    EXPECT_EQ(count_target(server, base + img.manifest_digest), 2);  // once per client
    // A tag can move, so its answer is fetched again each time: two rounds by two clients. The
    // mismatched digest gives the same count.
    EXPECT_EQ(count_target(server, base + "1"), 4);
    EXPECT_EQ(count_target(server, base + wrong), 4);

    registry::clear_manifest_cache();
    ASSERT_TRUE(anonymous.manifest(ref, img.manifest_digest));
    // Clearing the cache sends the next call back to the server, which takes the count from 2 to
    // 3.
    EXPECT_EQ(count_target(server, base + img.manifest_digest), 3);
}

// With a challenge remembered for the registry, the warm-up fetches the token ahead, so the first
// registry request carries it and meets no 401.
TEST(RegistryAuth, WarmUpUsesTheRememberedChallenge) {
    registry::clear_caches();
    std::string host;
    // The handler refers to `host`, which is filled in just after the server has started, because
    // the address is not known earlier. No request is made before that.
    Server server([&](const Server::Request& r, int fd) {
        const std::string& t = r.head.target;
        if (t.starts_with("/token")) {
            send_all(fd, response(200, {}, R"({"token":"warm","expires_in":300})"));
            return true;
        }
        const std::string* auth = r.header("authorization");
        // "/v2/" is answered without a token. Other registry paths get a 401 until they carry the
        // token handed out above.
        if (t != "/v2/" && (!auth || *auth != "Bearer warm")) {
            send_all(fd, response(401, {{"WWW-Authenticate", "Bearer realm=\"http://" + host + "/token\",service=\"hand\""}}, "{}"));
            return true;
        }
        send_all(fd, response(200, {}, "{}"));
        return true;
    });
    host = server.host();
    auto ref = ref_of(host + "/test/hand:1");
    auto client = registry::Client::make();

    // Nothing remembered: no warm-up traffic at all.
    EXPECT_FALSE(client.warm_up(ref).has_value());
    // The empty optional above means "no error", so it cannot tell a skipped warm-up from a
    // successful one; the request list can.
    EXPECT_TRUE(server.requests().empty());

    // The challenge is stored under the registry's host, the same one that the reference names.
    registry::remember_challenge(host, "Bearer realm=\"http://" + host + "/token\",service=\"hand\"");
    auto e = client.warm_up(ref);
    EXPECT_FALSE(e.has_value()) << e->display();
    // The scope "repository:test/hand:pull" is percent-encoded in the query, and a single token
    // request is made.
    EXPECT_EQ(count_target(server, "/token?scope=repository%3Atest%2Fhand%3Apull&service=hand"), 1);
    EXPECT_EQ(count_target(server, "/v2/"), 2);

    auto before = server.requests().size();
    auto m = client.get(ref, "http://" + host + "/v2/test/hand/manifests/1");
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->status, 200);
    auto after = server.requests();
    // Exactly one request more: a 401 followed by a retry would have added at least two. The check
    // also guards the back() calls below.
    ASSERT_EQ(after.size(), before + 1);
    ASSERT_NE(after.back().header("authorization"), nullptr);
    EXPECT_EQ(*after.back().header("authorization"), "Bearer warm");

    // A token in hand: a second warm-up sends nothing.
    EXPECT_FALSE(client.warm_up(ref).has_value());
    EXPECT_EQ(server.requests().size(), before + 1);
}

TEST(RegistryHub, SearchAndTagsAgainstAStandIn) {
    // The answers are keyed by the full target, so a wrongly built query falls through to the 404
    // and fails the test as well.
    Server hub([&](const Server::Request& r, int fd) {
        const std::string& t = r.head.target;
        static const std::map<std::string, std::pair<int, std::string>> ANSWERS = {
            {"/v1/search?q=busybox&n=50",
             {200, R"({"num_results":2,"results":[{"name":"busybox","star_count":3,"is_official":true},{"name":"x/busybox"}]})"}},
            {"/v1/search?q=null&n=0", {200, R"({"results":null})"}},
            {"/v1/search?q=object&n=1", {200, R"({"results":{"name":"a"}})"}},
            {"/v1/search?q=missing&n=1", {200, R"({})"}},
            {"/v1/search?q=broken&n=1", {200, "{\n\"results\": [1,"}},
            {"/v1/search?q=big&n=1", {200, std::string(4 * 1024 * 1024, ' ')}},
            {"/v2/repositories/library/nginx/tags?page_size=100&ordering=last_updated",
             {200, R"({"results":[{"name":"latest"},{"name":5},"odd",{"name":"1.25"}]})"}},
            {"/v2/repositories/someone/app/tags?page_size=100&ordering=last_updated", {200, R"({"results":[{"name":"v1"}]})"}},
        };
        auto it = ANSWERS.find(t);
        if (it == ANSWERS.end())
            send_all(fd, response(404, {}, "not here"));
        else
            send_all(fd, response(it->second.first, {{"Content-Type", "application/json"}}, it->second.second));
        // Checked for each request, since credentials meant for a registry must not reach the
        // hub's search or tags.
        EXPECT_EQ(r.header("authorization"), nullptr);
        return true;
    });
    const std::string search_url = "http://" + hub.host() + "/v1/search";
    const std::string repositories_url = "http://" + hub.host() + "/v2/repositories";
    ::setenv("ZARV_HUB_SEARCH_URL", search_url.c_str(), 1);
    ::setenv("ZARV_HUB_REPOSITORIES_URL", repositories_url.c_str(), 1);
    if (registry::settings().hub_search_url != search_url)
        GTEST_SKIP() << "the hub settings were read before; run this test in a process of its own";

    auto client = registry::Client::make();
    client.credentials = registry::Credentials{.username = "bob", .password = "pw"};  // never sent to the hub

    auto found = client.search("busybox", 50);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->size(), 2u);
    // Results are handed over as JSON objects. Fields may be missing, as the second entry has a
    // name and nothing else.
    EXPECT_EQ((*found)[0].at("name"), "busybox");
    EXPECT_EQ((*found)[0].at("star_count"), 3);
    EXPECT_EQ((*found)[1].at("name"), "x/busybox");

    // Results that are null, absent or not a list count as no hits, not as a failure.
    for (const auto& [term, limit] : std::vector<std::pair<std::string, std::uint32_t>>{{"null", 0}, {"object", 1}, {"missing", 1}}) {
        SCOPED_TRACE(term);
        auto r = client.search(term, limit);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(r->empty());
    }

    auto broken = client.search("broken", 1);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, registry::ErrorKind::http);
    // The second line of the body has 14 characters, so column 15 is just past its end, where the
    // list breaks off.
    EXPECT_TRUE(broken.error().display().starts_with("network error: parse error at line 2, column 15")) << broken.error().display();
    // A body of 4 MiB of spaces has to end in an error, not in an empty result.
    auto big = client.search("big", 1);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, registry::ErrorKind::http);

    auto unknown = client.search("nothing", 1);
    ASSERT_FALSE(unknown);
    // The message leaves out the query string and the body "not here".
    EXPECT_EQ(unknown.error().display(), search_url + " returned HTTP 404");

    auto nginx = client.hub_tags("nginx");
    ASSERT_TRUE(nginx) << nginx.error().display();
    // A name without a slash is looked up under "library/". The number and the bare string in the
    // list are skipped, and the order of the reply is kept.
    EXPECT_EQ(*nginx, (std::vector<std::string>{"latest", "1.25"}));
    auto app = client.hub_tags("someone/app");
    ASSERT_TRUE(app) << app.error().display();
    EXPECT_EQ(*app, std::vector<std::string>{"v1"});
    auto gone = client.hub_tags("gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), repositories_url + "/library/gone/tags returned HTTP 404");
}

}  // namespace

namespace {

TEST(RegistryAuth, TokenRepliesAreReadAsTheirRecord) {
    struct Case {
        std::string body;
        std::string token;  // empty: the error below
        std::chrono::seconds lifetime{0};
        std::string error;
    };
    // `token` comes before `access_token`, which steps in when the first is null or absent. A
    // lifetime that is 0 or missing becomes 60 s. Unknown fields may repeat, but `token` may not.
    // The columns point at the end of the offending text: in the row with two tokens, the second
    // key ends at column 20.
    const std::vector<Case> table = {
        {R"({"token":"a","access_token":"b","expires_in":0})", "a", std::chrono::seconds(60), ""},
        {R"({"access_token":"b","expires_in":300})", "b", std::chrono::seconds(300), ""},
        {R"({"token":null,"access_token":"b","other":1,"other":2})", "b", std::chrono::seconds(60), ""},
        {R"({"expires_in":5})", "", {}, "token response had no token"},
        {R"({"token":"a","token":"b"})", "", {}, "duplicate field `token` at line 1 column 20"},
        {R"({"token":5})", "", {}, "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"token":"a","expires_in":-1})", "", {}, "invalid value: integer `-1`, expected u64 at line 1 column 28"},
        {R"(["a"])", "", {}, "invalid type: sequence, expected struct Token at line 1 column 5"},
    };
    // The lock is needed because the handler and the loop below both use `body`. Both are declared
    // before the server, so they are still there while it shuts down.
    std::mutex mu;
    std::string body;
    Server server([&](const Server::Request&, int fd) {
        std::lock_guard lk(mu);
        send_all(fd, response(200, {}, body));
        return true;
    });
    auto client = registry::Client::make();
    for (const auto& c : table) {
        SCOPED_TRACE(c.body);
        {
            std::lock_guard lk(mu);
            body = c.body;
        }
        // The realm, service and scope are the same for all rows, so a reply cached from an
        // earlier row would show up as a wrong token.
        auto r = client.token({{"realm", "http://" + server.host() + "/token"}, {"service", "s"}}, "repository:a:pull",
                              server.host());
        // An empty token marks the rows that must fail. The reader's message comes through
        // unchanged after the "network error: " prefix.
        if (c.token.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "network error: " + c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().display();
        // At this level `header` holds the bare token, without "Bearer " in front.
        EXPECT_EQ(r->header, c.token);
        EXPECT_EQ(r->lifetime, c.lifetime);
    }
}

}  // namespace
