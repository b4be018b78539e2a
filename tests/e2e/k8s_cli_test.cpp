// `zarv k8s` against a real daemon in a private HOME and network.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "api_support.hpp"
#include "support/files.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Exit;
using testing_support::read_text;

// The program as the user runs it, with the daemon's HOME.
Exit zarv(const fs::path& home, std::vector<std::string> args) {
    args.insert(args.begin(), {testing_support::zarv_bin(), "k8s"});
    return testing_support::run(args,
                                {{"HOME", home.string()}, {"KUBECONFIG", std::nullopt}, {"ZARV_SOCKET", std::nullopt},
                                 {"DOCKER_HOST", std::nullopt}, {"DOCKER_CONTEXT", std::nullopt}},
                                {}, 300s);
}

fs::path home_of(const api_support::Engine& e) { return e.sock().parent_path().parent_path().parent_path(); }

constexpr std::string_view USAGE =
    "zarv: usage: zarv k8s start [--use] | stop | status | delete | set [--lan on|off] [--tls-san NAME,…] [--port N]\n";
constexpr std::string_view NO_DAEMON = "zarv: zarv daemon is not running: open Zarv.app or run `zarv daemon`\n";

// What fails before the cluster is touched, with and without a daemon: the texts and exit status 1.
TEST(K8sCli, RefusalsAndNoDaemon) {
    testing_support::TempDir home;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, std::string(USAGE)},
        {{"restart"}, std::string(USAGE)},
        {{"Start"}, std::string(USAGE)},
        {{"set", "--port", "1023"}, "zarv: the API server port must be a number from 1024 to 65535, not `1023`\n"},
        {{"set", "--tls-san", "bad_name"}, "zarv: not an IP address or domain name: bad_name\n"},
        {{"set", "--use"}, "zarv: usage: zarv k8s set [--lan on|off] [--tls-san NAME,…] [--port N]\n"},
        {{"start"}, std::string(NO_DAEMON)},
        {{"start", "--use"}, std::string(NO_DAEMON)},
        {{"stop"}, std::string(NO_DAEMON)},
        {{"status"}, std::string(NO_DAEMON)},
        {{"delete"}, std::string(NO_DAEMON)},
        {{"set", "--port", "7443"}, std::string(NO_DAEMON)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("zarv k8s {}", fmt::join(c.args, " ")));
        Exit r = zarv(home.path(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Nothing was stored by the refused settings.
    EXPECT_FALSE(fs::exists(home / ".zarv/k8s.json"));
}

// Without a node: status says so, stop passes on the engine's error, set only writes the settings, and
// a delete that cannot remove the cluster's volume says so instead of reporting it deleted.
TEST(K8sCli, WithoutANode) {
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    api_support::Engine e(true);
    fs::path home = home_of(e);

    Exit status = zarv(home, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "Kubernetes: not created (zarv k8s start)\n");

    Exit stop = zarv(home, {"stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.err, "zarv: No such container: zarv-k8s\n");

    Exit set = zarv(home, {"set", "--port", "7443", "--tls-san", " a.example , ,10.0.0.1 ", "--lan", "on"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "API server on every interface:7443; extra certificate names: a.example, 10.0.0.1\n");
    EXPECT_EQ(read_text(home / ".zarv/k8s.json"), R"({"lan":true,"tls_san":["a.example","10.0.0.1"],"port":7443})");
    set = zarv(home, {"set", "--port", "6443", "--lan"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "API server on 127.0.0.1:6443; extra certificate names: a.example, 10.0.0.1\n");
    EXPECT_EQ(read_text(home / ".zarv/k8s.json"), R"({"lan":false,"tls_san":["a.example","10.0.0.1"]})");

    // Nothing to delete is fine.
    Exit del = zarv(home, {"delete"});
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(del.out, "Kubernetes deleted, with its state\n");

    // The cluster's volume held by another container cannot go: that is an error, not "deleted".
    ASSERT_EQ(e.docker({"create", "--name", "holder", "-v", "zarv-k8s:/data", "busybox", "true"}).status, 0);
    del = zarv(home, {"delete"});
    EXPECT_EQ(del.status, 1);
    EXPECT_EQ(del.err, "zarv: remove zarv-k8s: volume is in use - [holder]\n");
    EXPECT_EQ(del.out, "");
    EXPECT_EQ(e.docker({"volume", "inspect", "zarv-k8s"}).status, 0);
    EXPECT_EQ(e.docker({"rm", "-f", "holder"}).status, 0);
    del = zarv(home, {"delete"});
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_NE(e.docker({"volume", "inspect", "zarv-k8s"}).status, 0);
    // The settings outlive the cluster.
    EXPECT_TRUE(fs::exists(home / ".zarv/k8s.json"));
    // The daemon's context thread found no node and said nothing.
    EXPECT_EQ(read_text(e.log()).find("kubectl context"), std::string::npos);
}

}  // namespace
