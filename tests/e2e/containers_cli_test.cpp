// Containers through the real docker CLI against a real daemon with the busybox image.
#include <nlohmann/json.hpp>

#include "api_support.hpp"

namespace {

using api_support::Engine;

// The container operations behind these endpoints come in stages; until create is there, the
// end-to-end paths have nothing to run.
#define NEEDS_CONTAINERS(e)                                                                  \
    do {                                                                                     \
        auto probe = (e).docker({"create", "busybox", "true"});                              \
        if (probe.err.find("is not built yet") != std::string::npos) GTEST_SKIP() << probe.err; \
        ASSERT_EQ(probe.status, 0) << probe.err;                                             \
    } while (0)

TEST(ContainersCli, RunOutputsAndExitCodes) {
    Engine e(true);
    NEEDS_CONTAINERS(e);
    auto hi = e.docker({"run", "--rm", "busybox", "echo", "hi"});
    EXPECT_EQ(hi.status, 0) << hi.err;
    EXPECT_EQ(hi.out, "hi\n");
    auto apart = e.docker({"run", "--rm", "busybox", "sh", "-c", "echo out; echo err >&2"});
    EXPECT_EQ(apart.out, "out\n");
    EXPECT_EQ(apart.err, "err\n");
    EXPECT_EQ(e.docker({"run", "--rm", "busybox", "sh", "-c", "exit 3"}).status, 3);
    EXPECT_EQ(e.docker({"run", "--rm", "busybox", "no-such-command"}).status, 127);
    auto cat = e.docker({"run", "-i", "--rm", "busybox", "cat"}, "hi\n");
    EXPECT_EQ(cat.out, "hi\n") << cat.err;
}

TEST(ContainersCli, CreateInspectAndErrors) {
    Engine e(true);
    NEEDS_CONTAINERS(e);
    auto made = e.docker({"create", "--name", "web", "-e", "A=1", "-l", "k=v", "--restart", "on-failure:2", "--memory",
                          "64m", "--cpus", "1.5", "--cap-add", "NET_ADMIN", "--hostname", "h1", "-w", "/tmp", "--stop-signal",
                          "SIGINT", "--stop-timeout", "7", "-p", "127.0.0.1:8080:80", "busybox", "sleep", "60"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto out = e.docker({"inspect", "web"});
    ASSERT_EQ(out.status, 0) << out.err;
    auto c = nlohmann::json::parse(out.out)[0];
    EXPECT_EQ(c["Name"], "/web");
    EXPECT_EQ(c["State"]["Status"], "created");
    EXPECT_EQ(c["Config"]["Labels"]["k"], "v");
    EXPECT_EQ(c["Config"]["Hostname"], "h1");
    EXPECT_EQ(c["Config"]["WorkingDir"], "/tmp");
    EXPECT_EQ(c["Config"]["StopTimeout"], 7);
    EXPECT_EQ(c["Config"]["Cmd"], nlohmann::json::array({"sleep", "60"}));
    EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "on-failure");
    EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["MaximumRetryCount"], 2);
    EXPECT_EQ(c["HostConfig"]["Memory"], 64 * 1024 * 1024);
    EXPECT_EQ(c["HostConfig"]["NanoCpus"], 1500000000);
    EXPECT_EQ(c["HostConfig"]["CapAdd"], nlohmann::json::array({"NET_ADMIN"}));
    bool has_a = false;
    for (const auto& v : c["Config"]["Env"]) has_a = has_a || v == "A=1";
    EXPECT_TRUE(has_a);

    auto again = e.docker({"create", "--name", "web", "busybox"});
    EXPECT_NE(again.err.find("is already in use"), std::string::npos) << again.err;
    auto bad = e.docker({"create", "--name", "bad name", "busybox"});
    EXPECT_NE(bad.err.find("Invalid container name (bad name)"), std::string::npos) << bad.err;
    auto ps = e.docker({"ps", "-a", "--filter", "name=web", "--format", "{{.Names}} {{.Status}}"});
    EXPECT_EQ(ps.out, "web Created\n") << ps.err;
    EXPECT_EQ(e.docker({"rm", "-f", "web"}).status, 0);
    EXPECT_EQ(e.docker({"ps", "-a", "--filter", "name=web", "-q"}).out, "");
}

}  // namespace
