// `zarv k8s` against a real daemon in a private HOME and network.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "k8s/cluster.hpp"
#include "support/files.hpp"
#include "support/k8s_node.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Exit;
using testing_support::eventually;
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
    // The acting sub-commands are logged with their outcome; status is not.
    std::string cli = read_text(home / ".zarv/logs/cli.log");
    for (std::string_view line : {"Kubernetes set\"", "Kubernetes set done\"", "Kubernetes delete done\"", "Kubernetes stop\""})
        EXPECT_NE(cli.find(line), std::string::npos) << line << "\n" << cli;
    EXPECT_EQ(cli.find("Kubernetes stop done"), std::string::npos) << cli;
    EXPECT_EQ(cli.find("Kubernetes status"), std::string::npos) << cli;
    // The daemon's context thread found no node and said nothing.
    EXPECT_EQ(read_text(e.log()).find("kubectl context"), std::string::npos);
}

// A TCP listener on 127.0.0.1, held while the object lives.
struct Held {
    int fd = -1;
    explicit Held(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // As servers do: connections of a node just stopped may linger in TIME_WAIT on the port.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    ~Held() { ::close(fd); }
};

// A daemon whose hub is the loopback registry holding the stand-in node image, the user's HOME, and the
// host's real kubectl.
struct Cluster {
    std::optional<testing_support::NodeRegistry> reg{std::in_place};
    api_support::Engine e{false, reg->daemon_settings()};
    fs::path home = home_of(e);
    fs::path kubeconfig = home / ".kube/config";

    ~Cluster() {
        (void)e.docker({"rm", "-f", "zarv-k8s"});
        (void)e.docker({"volume", "rm", "zarv-k8s"});
    }
    Exit k8s(std::vector<std::string> args) { return zarv(home, std::move(args)); }
    Exit kubectl(std::vector<std::string> args) {
        args.insert(args.begin(), testing_support::KUBECTL);
        return testing_support::run(args, {{"HOME", home.string()}, {"KUBECONFIG", std::nullopt}}, {}, 60s);
    }
    // The node's STATUS as the host's kubectl sees it through the program's context.
    std::string node_status() {
        Exit r = kubectl({"--context", "zarv", "get", "nodes", "--no-headers"});
        if (r.status != 0) return "error: " + r.err;
        std::istringstream words(r.out);
        std::string name, status;
        words >> name >> status;
        return name + " " + status;
    }
    // Ready as the host's kubectl sees it; asked again for a while, as a loaded machine may time a request out.
    bool ready() {
        std::string last;
        bool ok = eventually([&] { return (last = node_status()) == "zarv Ready"; }, 60s);
        if (!ok) ADD_FAILURE() << last;
        return ok;
    }
    nlohmann::json inspect() {
        Exit r = e.docker({"inspect", "zarv-k8s"});
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        return j.is_array() && !j.empty() ? j[0] : nlohmann::json();
    }
    std::string node_id() { return inspect().value("Id", std::string()); }
};

// The ready line ends the output of every start; its seconds vary.
void expect_started(const Exit& r, const std::string& before, std::uint16_t port, std::string_view moved = "") {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::regex ready(fmt::format(R"(Kubernetes is ready in \d+ s, API on 127\.0\.0\.1:{}{}: kubectl --context zarv get nodes\n)",
                                 port, moved.empty() ? "" : fmt::format(R"( \({} was in use\))", moved)));
    ASSERT_TRUE(r.out.starts_with(before)) << r.out;
    EXPECT_TRUE(std::regex_match(r.out.substr(before.size()), ready)) << r.out;
}

// Lines of `sub` appear in `text` in the same order.
bool in_order(std::string_view sub, std::string_view text) {
    std::size_t at = 0;
    for (auto line : util::lines(sub)) {
        at = text.find(fmt::format("{}\n", line), at);
        if (at == std::string_view::npos) return false;
        at += line.size() + 1;
    }
    return true;
}

constexpr std::string_view THEIRS = R"(apiVersion: v1
# the team's cluster
clusters:
- cluster:
    server: https://10.1.2.3:6443
  name: work
contexts:
- context:
    cluster: work
    user: work
  name: work
current-context: work
kind: Config
preferences: {}
users:
- name: work
  user:
    token: abc
)";

// A fresh start with 6443 taken moves to 6444; the host's kubectl reaches the node through the program's
// context, which is merged into the user's kubeconfig and taken out again byte for byte; `--use` makes it
// current; a context removed by hand comes back when the daemon restarts.
TEST(K8sCli, StartMovesOffATakenPortAndKeepsTheKubeconfigInStep) {
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    Cluster c;
    testing_support::write_file(c.kubeconfig, std::string(THEIRS), 0644);
    std::string written = fmt::format("kubectl context `zarv` written to {}\n", c.kubeconfig.string());
    {
        Held taken(6443);
        Exit r = c.k8s({"start"});
        expect_started(r,
                       "port 6443 is in use; the API server takes 6444\npulling rancher/k3s:v1.37.1-k3s1…\n"
                       "waiting for the node…\n" + written,
                       6444, "6443");
        EXPECT_TRUE(c.ready());
        EXPECT_EQ(testing_support::mode_of(c.kubeconfig), 0600u);
        EXPECT_EQ(testing_support::mode_of(c.home / ".zarv/kubeconfig"), 0600u);
        EXPECT_EQ(testing_support::mode_of(c.home / ".kube/config.bak.zarv"), 0600u);
        EXPECT_EQ(read_text(c.home / ".kube/config.bak.zarv"), THEIRS);
        std::string now = read_text(c.kubeconfig);
        EXPECT_TRUE(in_order(THEIRS, now)) << now;
        EXPECT_EQ(c.kubectl({"config", "current-context"}).out, "work\n");
        EXPECT_EQ(c.kubectl({"config", "get-contexts", "-o", "name"}).out, "work\nzarv\n");
        // The private copy is the program's context alone.
        EXPECT_EQ(read_text(c.home / ".zarv/kubeconfig").find("work"), std::string::npos);
        EXPECT_EQ(c.inspect()["Config"]["Labels"]["dev.zarv.k8s.config"], "[false,[],6443]");

        Exit status = c.k8s({"status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_TRUE(status.out.starts_with("Kubernetes: running, API on 127.0.0.1:6444 (6443 was in use)\nNAME"))
            << status.out;
        EXPECT_NE(status.out.find("\nzarv "), std::string::npos) << status.out;
    }

    Exit del = c.k8s({"delete"});
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(del.out, fmt::format("removed kubectl context `zarv` from {}\nKubernetes deleted, with its state\n",
                                   c.kubeconfig.string()));
    EXPECT_EQ(read_text(c.kubeconfig), THEIRS);
    EXPECT_FALSE(fs::exists(c.home / ".zarv/kubeconfig"));
    EXPECT_NE(c.e.docker({"volume", "inspect", "zarv-k8s"}).status, 0);
    EXPECT_NE(c.e.docker({"inspect", "zarv-k8s"}).status, 0);

    // A fresh cluster on the free 6443, made the current context.
    Exit r = c.k8s({"start", "--use"});
    expect_started(r, "pulling rancher/k3s:v1.37.1-k3s1…\nwaiting for the node…\n" + written, 6443);
    EXPECT_EQ(c.kubectl({"config", "current-context"}).out, "zarv\n");
    EXPECT_TRUE(c.ready());
    // Started again while running: kept as it is, nothing to write.
    std::string id = c.node_id();
    r = c.k8s({"start"});
    expect_started(r, "waiting for the node…\n", 6443);
    EXPECT_EQ(c.node_id(), id);

    // The context taken out by hand is written back by the daemon's next start, which restarts the node.
    ASSERT_EQ(c.kubectl({"config", "delete-context", "zarv"}).status, 0);
    EXPECT_EQ(c.kubectl({"config", "get-contexts", "-o", "name"}).out, "work\n");
    c.e.restart();
    std::string log;
    EXPECT_TRUE(eventually([&] { return (log = read_text(c.e.log())).find("kubectl context `zarv` written") != std::string::npos; },
                           120s))
        << log;
    EXPECT_EQ(c.kubectl({"config", "get-contexts", "-o", "name"}).out, "work\nzarv\n");
    EXPECT_TRUE(c.ready());

    // With everything in place the next daemon start has nothing to write, and says nothing.
    std::string config = read_text(c.kubeconfig);
    c.e.restart();
    EXPECT_TRUE(c.ready());
    Exit status = c.k8s({"status"});
    EXPECT_TRUE(status.out.starts_with("Kubernetes: running, API on 127.0.0.1:6443\nNAME")) << status.out << status.err;
    EXPECT_EQ(read_text(c.kubeconfig), config);
    log = read_text(c.e.log());
    auto first = log.find("kubectl context `zarv` written");
    EXPECT_EQ(log.find("kubectl context", first + 1), std::string::npos) << log;

    // Without k3s's kubeconfig in the node, status still shows the cluster and says what it could not do.
    ASSERT_EQ(c.e.docker({"exec", "zarv-k8s", "rm", "/etc/rancher/k3s/k3s.yaml"}).status, 0);
    status = c.k8s({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("Kubernetes: running, API on 127.0.0.1:6443\n"
                                       "kubectl context `zarv` not written: the cluster's kubeconfig was not there in time\n"
                                       "NAME"))
        << status.out;
}

// `set` re-creates a running node with its new settings on the same volume; a pull that fails leaves the
// running node alone, and a registry that cannot be reached at all lets the stored image stand in.
TEST(K8sCli, SetRecreatesTheNodeOnlyWhenTheNewOneCanBeMade) {
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    Cluster c;
    std::string written = fmt::format("kubectl context `zarv` written to {}\n", c.kubeconfig.string());
    Exit r = c.k8s({"start"});
    expect_started(r, "pulling rancher/k3s:v1.37.1-k3s1…\nwaiting for the node…\n" + written, 6443);
    // Pods resolve the Mac's names: the manifest is in place and k3s made CoreDNS's ConfigMap from it.
    EXPECT_EQ(c.e.docker({"exec", "zarv-k8s", "cat", "/var/lib/rancher/k3s/server/manifests/zarv-host-names.yaml"}).out,
              zarv::k8s::host_manifest());
    EXPECT_EQ(c.e.docker({"exec", "zarv-k8s", "kubectl", "-n", "kube-system", "get", "configmap", "coredns-custom", "-o",
                          "name"})
                  .out,
              "configmap/coredns-custom\n");
    Exit made = c.e.docker({"exec", "zarv-k8s", "kubectl", "create", "configmap", "keep", "--from-literal=a=b"});
    ASSERT_EQ(made.status, 0) << made.err;

    r = c.k8s({"set", "--port", "7443", "--tls-san", "a.example"});
    expect_started(r,
                   "API server on 127.0.0.1:7443; extra certificate names: a.example\n"
                   "recreating the node with them (the cluster's state is kept)…\n"
                   "pulling rancher/k3s:v1.37.1-k3s1…\nwaiting for the node…\n" + written,
                   7443);
    EXPECT_EQ(read_text(c.home / ".zarv/k8s.json"), R"({"lan":false,"tls_san":["a.example"],"port":7443})");
    EXPECT_TRUE(c.ready());
    EXPECT_EQ(c.e.docker({"exec", "zarv-k8s", "kubectl", "get", "configmap", "keep", "-o", "name"}).out, "configmap/keep\n");
    nlohmann::json node = c.inspect();
    EXPECT_EQ(node["Config"]["Labels"]["dev.zarv.k8s.config"], R"([false,["a.example"],7443])");
    EXPECT_EQ(node["Config"]["Cmd"].back(), "a.example");
    Exit status = c.k8s({"status"});
    EXPECT_TRUE(status.out.starts_with("Kubernetes: running, API on 127.0.0.1:7443\n")) << status.out;

    // The registry no longer has the image: the set fails and the running node is the one it was.
    std::string id = c.node_id();
    c.reg->remove_image();
    r = c.k8s({"set", "--tls-san", "b.example"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("manifest unknown"), std::string::npos) << r.err;
    EXPECT_EQ(r.out,
              "API server on 127.0.0.1:7443; extra certificate names: b.example\n"
              "recreating the node with them (the cluster's state is kept)…\n"
              "pulling rancher/k3s:v1.37.1-k3s1…\n");
    EXPECT_EQ(c.node_id(), id);
    EXPECT_EQ(c.inspect()["State"]["Running"], true);
    EXPECT_TRUE(c.ready());

    // No registry at all: the stored image makes the new node.
    std::string gone = c.reg->host();
    c.reg.reset();
    r = c.k8s({"set", "--tls-san", "c.example"});
    expect_started(r,
                   "API server on 127.0.0.1:7443; extra certificate names: c.example\n"
                   "recreating the node with them (the cluster's state is kept)…\n"
                   "pulling rancher/k3s:v1.37.1-k3s1…\n"
                   "the registry cannot be reached (network error: connect to " + gone +
                       ": Connection refused); using the stored rancher/k3s:v1.37.1-k3s1\n"
                       "waiting for the node…\n",
                   7443);
    EXPECT_NE(c.node_id(), id);
    EXPECT_EQ(c.inspect()["Config"]["Labels"]["dev.zarv.k8s.config"], R"([false,["c.example"],7443])");
    EXPECT_EQ(c.e.docker({"exec", "zarv-k8s", "kubectl", "get", "configmap", "keep", "-o", "name"}).out, "configmap/keep\n");

    // Stopped, the node keeps its settings until the next start applies the new ones.
    Exit stopped = c.k8s({"stop"});
    EXPECT_EQ(stopped.out, "Kubernetes stopped (its state is kept; `zarv k8s start` resumes it)\n") << stopped.err;
    status = c.k8s({"status"});
    EXPECT_EQ(status.out, "Kubernetes: exited, API on 127.0.0.1:7443\n") << status.err;
    r = c.k8s({"set", "--port", "6443", "--tls-san", ""});
    EXPECT_EQ(r.out, "API server on 127.0.0.1:6443; extra certificate names: none\nthey apply when the cluster next starts\n")
        << r.err;
    EXPECT_EQ(read_text(c.home / ".zarv/k8s.json"), R"({"lan":false,"tls_san":[]})");
    r = c.k8s({"start"});
    expect_started(r,
                   "applying the changed settings (the cluster's state is kept)…\n"
                   "pulling rancher/k3s:v1.37.1-k3s1…\n"
                   "the registry cannot be reached (network error: connect to " + gone +
                       ": Connection refused); using the stored rancher/k3s:v1.37.1-k3s1\n"
                       "waiting for the node…\n" + written,
                   6443);
    EXPECT_EQ(c.inspect()["Config"]["Labels"]["dev.zarv.k8s.config"], "[false,[],6443]");
    EXPECT_TRUE(c.ready());

    // A stopped node whose port was taken meanwhile moves to the next free one.
    ASSERT_EQ(c.k8s({"stop"}).status, 0);
    Held taken(6443);
    r = c.k8s({"start"});
    expect_started(r,
                   "port 6443 is in use now; moving the API server to 6444…\n"
                   "port 6443 is in use; the API server takes 6444\n"
                   "pulling rancher/k3s:v1.37.1-k3s1…\n"
                   "the registry cannot be reached (network error: connect to " + gone +
                       ": Connection refused); using the stored rancher/k3s:v1.37.1-k3s1\n"
                       "waiting for the node…\n" + written,
                   6444, "6443");
    EXPECT_EQ(c.inspect()["Config"]["Labels"]["dev.zarv.k8s.port"], "6444");
    EXPECT_TRUE(c.ready());
}

}  // namespace
