// The build and builder endpoints of a real daemon, before any builder container exists.
#include <nlohmann/json.hpp>

#include "api_support.hpp"

namespace {

using api_support::Engine;

std::string post(const std::string& path, const std::string& body, const std::string& extra = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

std::string body_of(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace

TEST(BuildsApi, BuilderSettingsEndpoints) {
    Engine e;
    auto got = e.raw("GET /zarv/builder HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
    auto report = nlohmann::json::parse(body_of(got));
    EXPECT_EQ(report["container"], "buildx_buildkit_zarv-build0");
    EXPECT_EQ(report["volume"], "buildx_buildkit_zarv-build0_state");
    EXPECT_EQ(report["image"], "moby/buildkit:buildx-stable-1");
    EXPECT_EQ(report["state"], "none");
    EXPECT_EQ(report["cache_gb"], nullptr);
    EXPECT_EQ(report["idle_secs"], 300);

    auto set = e.raw(post("/zarv/builder", R"({"cache_gb": 7, "idle_secs": 45})"));
    ASSERT_NE(set.find("HTTP/1.1 200 OK"), std::string::npos) << set;
    auto after = nlohmann::json::parse(body_of(set));
    EXPECT_EQ(after["cache_gb"], 7);
    EXPECT_EQ(after["cache_limit"], 7ULL << 30);
    EXPECT_EQ(after["idle_secs"], 45);

    auto bad = e.raw(post("/zarv/builder", R"({"idle_secs": -1})"));
    EXPECT_NE(bad.find("HTTP/1.1 400"), std::string::npos) << bad;
    EXPECT_NE(bad.find(R"({"message":"idle_secs must be 0 to 604800"})"), std::string::npos) << bad;
}

TEST(BuildsApi, PruneAndCancelWithoutBuilder) {
    Engine e;
    auto prune = e.raw(post("/build/prune?all=1&keep-storage=5000000000", ""));
    ASSERT_NE(prune.find("HTTP/1.1 200 OK"), std::string::npos) << prune;
    EXPECT_EQ(body_of(prune), R"({"CachesDeleted":[],"SpaceReclaimed":0})");
    auto refused = e.raw(post("/build/prune?filters=%7B%22until%22%3A%5B%225%22%5D%7D", ""));
    EXPECT_NE(refused.find("HTTP/1.1 400"), std::string::npos) << refused;
    EXPECT_NE(refused.find("until: give a duration such as 24h"), std::string::npos) << refused;
    auto cancel = e.raw(post("/build/cancel?id=nobody", ""));
    EXPECT_NE(cancel.find("HTTP/1.1 204"), std::string::npos) << cancel;
    auto pruned = e.docker({"builder", "prune", "-a", "-f"});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
}

TEST(BuildsApi, BuildRefusalsBeforeTheStream) {
    Engine e;
    auto v2 = e.raw(post("/build?version=2", ""));
    EXPECT_NE(v2.find("HTTP/1.1 400"), std::string::npos) << v2;
    EXPECT_NE(v2.find("classic builder API (version 1)"), std::string::npos) << v2;
    auto digest = e.raw(post("/build?t=app@sha256:" + std::string(64, 'a'), ""));
    EXPECT_NE(digest.find("a tag, not a digest"), std::string::npos) << digest;
    auto dots = e.raw(post("/build?dockerfile=../Dockerfile", ""));
    EXPECT_NE(dots.find("must be within the build context"), std::string::npos) << dots;
}

TEST(BuildsApi, UnreadBodyClosesTheConnection) {
    // The builder's image is pulled from nowhere reachable: nothing leaves the machine.
    testing_support::EnvGuard registry("ZARV_TEST_BUILDKIT_REGISTRY", "127.0.0.1:1");
    Engine e;
    // The build fails after its head (no builder can be made here); the body stays unread, so
    // the request behind it on the same connection must never be served.
    std::string body = "FROM busybox\n";
    std::string req = "POST /build HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body + "GET /_ping HTTP/1.1\r\n\r\n";
    auto got = e.raw(req);
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
    EXPECT_NE(got.find("Pulling moby/buildkit:buildx-stable-1 for Zarv's builder"), std::string::npos) << got;
    EXPECT_NE(got.find("{\"error\":\"pulling moby/buildkit:buildx-stable-1: "), std::string::npos) << got;
    EXPECT_NE(got.find("\"errorDetail\""), std::string::npos) << got;
    EXPECT_EQ(got.find("\r\n\r\nOK"), std::string::npos) << got;
    EXPECT_TRUE(e.alive());
}
