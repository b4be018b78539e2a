// Pull, push and login through the real docker CLI against a real daemon and Debian's
// docker-registry (or a hand-made registry where the test must hold a download back).
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "images_support.hpp"

namespace {

using images_e2e::Daemon;
using images_e2e::busybox;
using json = nlohmann::json;
using registry_test::Server;
using namespace std::chrono_literals;

testing_support::EnvChanges docker_env(const Daemon& d) {
    return {{"DOCKER_HOST", "unix://" + d.sock().string()}, {"DOCKER_CONFIG", (d.home() / ".docker").string()},
            {"DOCKER_CONTEXT", std::nullopt}};
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ImagesRegistry, PullShowsDockerProgressAndStoresTheImage) {
    registry_test::Registry reg;
    registry_test::seed(reg, "tools/busybox:1");
    Daemon d;
    std::string name = reg.host() + "/tools/busybox:1";
    auto pulled = d.docker({"pull", name});
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_NE(pulled.out.find("1: Pulling from tools/busybox"), std::string::npos) << pulled.out;
    EXPECT_NE(pulled.out.find("Pull complete"), std::string::npos) << pulled.out;
    EXPECT_NE(pulled.out.find("Digest: sha256:"), std::string::npos) << pulled.out;
    EXPECT_NE(pulled.out.find("Status: Downloaded newer image for " + name), std::string::npos) << pulled.out;
    auto id = d.docker({"image", "inspect", "--format", "{{.Id}}", name});
    EXPECT_EQ(id.out, busybox().config_digest + "\n");

    // Everything present: each layer "Already exists", and the same last line.
    auto again = d.docker({"pull", name});
    EXPECT_NE(again.out.find("Already exists"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("Status: Downloaded newer image for " + name), std::string::npos);

    auto missing = d.docker({"pull", reg.host() + "/tools/none:1"});
    EXPECT_NE(missing.status, 0);
    auto invalid = d.curl({"-X", "POST", "/images/create?fromImage=UPPER"});
    EXPECT_EQ(json::parse(invalid.out)["message"], "invalid image reference: UPPER");
    EXPECT_EQ(json::parse(d.curl({"-X", "POST", "/images/create"}).out)["message"], "invalid image reference: ");
}

// A registry whose layer download waits until the test lets it go.
struct HeldRegistry {
    registry_test::HandImage img = registry_test::hand_image(2 * 1024 * 1024 + 99);
    Server server{[this](const Server::Request& r, int fd) { return answer(r, fd); }};

    bool answer(const Server::Request& r, int fd) {
        const std::string& t = r.head.target;
        if (t == "/v2/") {
            registry_test::send_all(fd, registry_test::response(200, {}, "{}"));
        } else if (t.find("/manifests/") != std::string::npos) {
            registry_test::send_all(
                fd, registry_test::response(200, {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}},
                                            img.manifest));
        } else if (t.ends_with(img.config_digest)) {
            registry_test::send_all(fd, registry_test::response(200, {}, img.config));
        } else if (t.ends_with(img.layer_digest)) {
            server.wait_released();
            registry_test::send_all(fd, registry_test::response(200, {}, img.layer));
        } else {
            registry_test::send_all(fd, registry_test::response(404, {}, "{}"));
        }
        return true;
    }
    std::size_t layer_fetches() const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.head.target.ends_with(img.layer_digest)) ++n;
        return n;
    }
};

TEST(ImagesRegistry, TwoPullsOfOneImageMakeOneRegistryFetch) {
    HeldRegistry reg;
    Daemon d;
    std::string name = reg.server.host() + "/held/app:1";
    testing_support::TempDir logs1, logs2;
    testing_support::Child first({"/usr/local/bin/docker", "pull", name}, docker_env(d), logs1.path());
    ASSERT_TRUE(testing_support::eventually([&] { return reg.layer_fetches() == 1; }, 30s));
    testing_support::Child second({"/usr/local/bin/docker", "pull", name}, docker_env(d), logs2.path());
    ASSERT_TRUE(testing_support::eventually([&] { return d.count_log("image pull joined one under way") == 1; }, 30s));
    reg.server.release();
    ASSERT_EQ(first.wait(60s), 0) << first.err();
    ASSERT_EQ(second.wait(60s), 0) << second.err();
    EXPECT_EQ(reg.layer_fetches(), 1u);
    EXPECT_EQ(d.count_log("image pull started"), 1u);
    for (const auto* c : {&first, &second})
        EXPECT_NE(c->out().find("Status: Downloaded newer image for " + name), std::string::npos) << c->out();
}

TEST(ImagesRegistry, ALonePullerThatLeavesCancelsThePull) {
    HeldRegistry reg;
    Daemon d;
    std::string name = reg.server.host() + "/held/app:1";
    {
        testing_support::TempDir logs;
        testing_support::Child puller({"/usr/local/bin/docker", "pull", name}, docker_env(d), logs.path());
        ASSERT_TRUE(testing_support::eventually([&] { return reg.layer_fetches() == 1; }, 30s));
        puller.signal(SIGKILL);
        puller.wait(10s);
    }
    EXPECT_TRUE(testing_support::eventually(
        [&] { return d.count_log("image pull cancelled: no client is waiting for it") == 1; }, 30s));
    reg.server.release();
    EXPECT_TRUE(testing_support::eventually([&] { return d.count_log("image pull stopped") == 1; }, 30s));
    EXPECT_TRUE(d.docker({"images", "-q"}).out.empty());
}

TEST(ImagesRegistry, AnImageWithoutAnAmd64BuildIsRefused) {
    registry_test::HandImage img = registry_test::hand_image(1000);
    std::string index = json{{"schemaVersion", 2},
                             {"mediaType", "application/vnd.oci.image.index.v1+json"},
                             {"manifests",
                              {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                {"digest", img.manifest_digest},
                                {"size", img.manifest.size()},
                                {"platform", {{"os", "linux"}, {"architecture", "arm64"}}}}}}}
                            .dump();
    Server server([&](const Server::Request& r, int fd) {
        const std::string& t = r.head.target;
        if (t == "/v2/") registry_test::send_all(fd, registry_test::response(200, {}, "{}"));
        else if (t.ends_with("/manifests/1"))
            registry_test::send_all(
                fd, registry_test::response(200, {{"Content-Type", "application/vnd.oci.image.index.v1+json"}}, index));
        else registry_test::send_all(fd, registry_test::response(404, {}, "{}"));
        return true;
    });
    Daemon d;
    std::string name = server.host() + "/arm/only:1";
    auto e = d.docker({"pull", name});
    EXPECT_NE(e.status, 0);
    EXPECT_NE(e.err.find(name + " is built for linux/arm64, and this Intel Mac runs linux/amd64 images"),
              std::string::npos)
        << e.out << e.err;
    EXPECT_EQ(d.count_log("image pull failed"), 1u);
}

TEST(ImagesRegistry, PushReachesTheRegistry) {
    registry_test::Registry reg;
    Daemon d;
    ASSERT_EQ(d.docker({"load", "-i", busybox().docker_archive.string()}).status, 0);
    std::string name = reg.host() + "/pushed/busybox:v1";
    ASSERT_EQ(d.docker({"tag", "busybox", name}).status, 0);
    auto pushed = d.docker({"push", name});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_NE(pushed.out.find("The push refers to repository [" + reg.host() + "/pushed/busybox]"), std::string::npos)
        << pushed.out;
    EXPECT_NE(pushed.out.find("v1: digest: sha256:"), std::string::npos) << pushed.out;
    auto seen = testing_support::run(
        {"/usr/bin/skopeo", "inspect", "--tls-verify=false", "--config", "docker://" + name});
    ASSERT_EQ(seen.status, 0) << seen.err;
    auto config = json::parse(seen.out);
    EXPECT_EQ(config["config"]["Cmd"], json::array({"/bin/sh"}));
    // A second push finds every blob there.
    auto again = d.docker({"push", name});
    EXPECT_NE(again.out.find("Layer already exists"), std::string::npos) << again.out;

    auto none = d.docker({"push", reg.host() + "/pushed/none:v1"});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("An image does not exist locally with the tag: " + reg.host() + "/pushed/none"),
              std::string::npos)
        << none.err;
}

TEST(ImagesRegistry, LoginGoodAndBadNeverLogsThePassword) {
    const std::string password = "s3cret-Passw0rd-xyz";
    registry_test::Registry reg({.user = "alice", .password = password});
    Daemon d;
    auto good = d.docker({"login", reg.host(), "-u", "alice", "--password-stdin"}, password + "\n");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_NE(good.out.find("Login Succeeded"), std::string::npos) << good.out;
    auto bad = d.docker({"login", reg.host(), "-u", "alice", "--password-stdin"}, "wrong-password-123\n");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("unauthorized: incorrect username or password"), std::string::npos) << bad.err;
    auto down = d.curl({"-X", "POST", "-d", R"({"serveraddress":"127.0.0.1:1","username":"a","password":"b"})", "/auth"});
    EXPECT_TRUE(json::parse(down.out)["message"].get<std::string>().starts_with("login to 127.0.0.1:1 failed: ")) << down.out;
    EXPECT_EQ(json::parse(d.curl({"-X", "POST", "-d", "{", "/auth"}).out)["message"].get<std::string>().substr(0, 14),
              "invalid JSON: ");

    // With the stored login, a push of a private image works; without it, the stream ends in an error.
    ASSERT_EQ(d.docker({"load", "-i", busybox().docker_archive.string()}).status, 0);
    std::string name = reg.host() + "/private/busybox:1";
    ASSERT_EQ(d.docker({"tag", "busybox", name}).status, 0);
    EXPECT_EQ(d.docker({"push", name}).status, 0);
    ASSERT_EQ(d.docker({"logout", reg.host()}).status, 0);
    auto refused = d.docker({"push", name});
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(read_text(d.log()).find(password), std::string::npos);
    EXPECT_EQ(read_text(d.log()).find("wrong-password-123"), std::string::npos);
    EXPECT_EQ(read_text(d.log()).find("egistry-Auth"), std::string::npos);
    EXPECT_EQ(read_text(d.log()).find("egistry-auth"), std::string::npos);
}

}  // namespace
