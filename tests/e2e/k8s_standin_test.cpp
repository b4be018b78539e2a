// The stand-in k3s node image as the cluster tests use it: pulled by our daemon from the loopback
// registry under its pinned name, run as the node container, and reached by the host's kubectl.
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "support/files.hpp"
#include "support/k8s_node.hpp"
#include "support/net.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Exit;

struct Node {
    testing_support::NodeRegistry reg;
    api_support::Engine e{false, reg.daemon_settings()};
    testing_support::TempDir home;
    std::uint16_t port = testing_support::free_port();

    Node() { EXPECT_EQ(e.docker({"pull", testing_support::NODE_IMAGE}).status, 0); }
    ~Node() {
        (void)e.docker({"rm", "-f", "zarv-k8s"});
        (void)e.docker({"volume", "rm", "zarv-k8s"});
    }

    // The node container as the cluster makes it, with extra certificate names.
    Exit run(const std::vector<std::string>& sans = {}) {
        std::vector<std::string> args{"run", "-d", "--name", "zarv-k8s", "--hostname", "zarv", "--privileged",
                                      "--tmpfs", "/run", "--tmpfs", "/var/run", "-v", "zarv-k8s:/var/lib/rancher/k3s",
                                      "-p", fmt::format("127.0.0.1:{}:6443", port), testing_support::NODE_IMAGE,
                                      "server", "--disable", "traefik", "--tls-san", "127.0.0.1", "--tls-san", "localhost",
                                      "--write-kubeconfig-mode", "644"};
        for (const auto& s : sans) args.insert(args.end(), {"--tls-san", s});
        return e.docker(args);
    }
    Exit exec(std::vector<std::string> cmd) {
        cmd.insert(cmd.begin(), {"exec", "zarv-k8s"});
        return e.docker(cmd);
    }
    // k3s's kubeconfig pointed at the host port, in a file of the test's own.
    fs::path kubeconfig() {
        Exit cat;
        EXPECT_TRUE(eventually([&] {
            cat = exec({"cat", "/etc/rancher/k3s/k3s.yaml"});
            return cat.status == 0 && cat.out.find("server:") != std::string::npos;
        }, 30s)) << cat.err;
        std::string text = cat.out;
        const std::string inside = "https://127.0.0.1:6443";
        if (auto at = text.find(inside); at != std::string::npos)
            text.replace(at, inside.size(), fmt::format("https://127.0.0.1:{}", port));
        fs::path file = home / "config";
        testing_support::write_file(file, text, 0600);
        return file;
    }
    // The STATUS of `kubectl get nodes` on the host, or its error.
    std::string host_status(const fs::path& config) {
        Exit out = testing_support::run({testing_support::KUBECTL, "--kubeconfig", config.string(), "get", "nodes", "--no-headers"},
                                        {{"HOME", home.path().string()}}, {}, 30s);
        if (out.status != 0) return "error: " + out.err;
        std::istringstream words(out.out);
        std::string name, status;
        words >> name >> status;
        return name + " " + status;
    }
    std::string node_status() {
        Exit out = exec({"timeout", "-s", "KILL", "20", "kubectl", "get", "nodes", "--no-headers"});
        std::istringstream words(out.out);
        std::string name, status;
        words >> name >> status;
        return out.status == 0 ? status : "error: " + out.err;
    }
};

TEST(K8sStandin, HostKubectlSeesTheNodeGoReadyAndARecreatedNodeKeepsItsKeysAndObjects) {
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    Node n;
    // Held NotReady from its start by a file the stand-in looks for in the volume.
    Exit held = n.e.docker({"run", "--rm", "-v", "zarv-k8s:/var/lib/rancher/k3s", "--entrypoint", "/bin/touch",
                            testing_support::NODE_IMAGE, "/var/lib/rancher/k3s/standin-not-ready"});
    ASSERT_EQ(held.status, 0) << held.err;
    Exit started = n.run();
    ASSERT_EQ(started.status, 0) << started.err;
    fs::path config = n.kubeconfig();
    EXPECT_EQ(n.exec({"stat", "-c", "%a", "/etc/rancher/k3s/k3s.yaml"}).out, "644\n");
    std::string status;
    EXPECT_TRUE(eventually([&] { return (status = n.host_status(config)) == "zarv NotReady"; }, 30s)) << status;
    EXPECT_EQ(n.node_status(), "NotReady");
    ASSERT_EQ(n.exec({"rm", "/var/lib/rancher/k3s/standin-not-ready"}).status, 0);
    EXPECT_TRUE(eventually([&] { return (status = n.host_status(config)) == "zarv Ready"; }, 90s)) << status;
    EXPECT_EQ(n.node_status(), "Ready");
    Exit made = n.exec({"kubectl", "create", "configmap", "keep", "--from-literal=a=b"});
    EXPECT_EQ(made.out, "configmap/keep created\n") << made.err;

    // Re-created on the same volume with another name: the same CA and client keys, so the kubeconfig
    // written before still works, and the config map is still there.
    std::string before = testing_support::read_text(config);
    ASSERT_EQ(n.e.docker({"rm", "-f", "zarv-k8s"}).status, 0);
    started = n.run({"a.example"});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(testing_support::read_text(n.kubeconfig()), before);
    EXPECT_TRUE(eventually([&] { return (status = n.host_status(config)) == "zarv Ready"; }, 90s)) << status;
    EXPECT_EQ(n.exec({"kubectl", "get", "configmap", "keep", "-o", "name"}).out, "configmap/keep\n");
    Exit calls = n.exec({"cat", "/var/lib/rancher/k3s/calls"});
    EXPECT_NE(calls.out.find("k3s server --disable traefik --tls-san 127.0.0.1 --tls-san localhost "
                             "--write-kubeconfig-mode 644 --tls-san a.example\n"),
              std::string::npos)
        << calls.out;
    // The serving certificate names the new extra name.
    Exit san = testing_support::run({"/bin/sh", "-c", fmt::format("echo | openssl s_client -connect 127.0.0.1:{} 2>/dev/null | "
                                                                 "openssl x509 -noout -ext subjectAltName", n.port)});
    EXPECT_NE(san.out.find("DNS:a.example"), std::string::npos) << san.out << san.err;
}

// What the Kubernetes page and the cluster code ask of kubectl inside the node.
TEST(K8sStandin, KubectlInTheNodeAnswersForPodsServicesLogsAndCoreDns) {
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    Node n;
    Exit started = n.run();
    ASSERT_EQ(started.status, 0) << started.err;
    (void)n.kubeconfig();
    auto list = [&] {
        Exit out = n.exec({"timeout", "-s", "KILL", "30", "kubectl", "get", "pods,services", "--all-namespaces", "-o", "json",
                           "--request-timeout=20s"});
        EXPECT_EQ(out.status, 0) << out.err;
        return nlohmann::json::parse(out.out, nullptr, false);
    };
    auto find = [](const nlohmann::json& l, const std::string& name) {
        for (const auto& it : l["items"])
            if (it["metadata"]["name"] == name) return it;
        return nlohmann::json();
    };
    nlohmann::json l = list();
    ASSERT_TRUE(l.is_object());
    EXPECT_EQ(find(l, "web-5d8f7b9c4-crash")["status"]["containerStatuses"][0]["state"]["waiting"]["reason"], "CrashLoopBackOff");
    EXPECT_EQ(find(l, "api-7c9d6f5b8-init")["status"]["initContainerStatuses"].size(), 2u);
    EXPECT_TRUE(find(l, "worker-old")["metadata"]["deletionTimestamp"].is_string());
    EXPECT_EQ(find(l, "web")["spec"]["type"], "LoadBalancer");

    Exit logs = n.exec({"sh", "-c", "echo $$; exec kubectl logs \"$@\"", "logs", "--previous", "--tail=2000", "-n", "default",
                        "web-5d8f7b9c4-crash", "-c", "web"});
    EXPECT_NE(logs.out.find("(previous run)"), std::string::npos) << logs.out << logs.err;
    Exit deleted = n.exec({"kubectl", "delete", "pod", "-n", "default", "worker-old", "--wait=false"});
    EXPECT_EQ(deleted.out, "pod \"worker-old\" deleted\n") << deleted.err;
    EXPECT_TRUE(find(list(), "worker-old").is_null());
    Exit again = n.exec({"kubectl", "delete", "pod", "-n", "default", "worker-old", "--wait=false"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("pods \"worker-old\" not found"), std::string::npos) << again.err;

    // The CoreDNS ConfigMap appears once a manifest defines it; then the deployment restarts.
    auto custom = [&] { return n.exec({"kubectl", "-n", "kube-system", "get", "configmap", "coredns-custom", "-o", "name"}); };
    EXPECT_EQ(custom().status, 1);
    ASSERT_EQ(n.exec({"sh", "-c", "mkdir -p /var/lib/rancher/k3s/server/manifests && printf 'apiVersion: v1\\nkind: ConfigMap\\n"
                                  "metadata:\\n  name: coredns-custom\\n  namespace: kube-system\\n' "
                                  "> /var/lib/rancher/k3s/server/manifests/x.yaml"})
                  .status,
              0);
    EXPECT_EQ(custom().out, "configmap/coredns-custom\n");
    EXPECT_EQ(n.exec({"kubectl", "-n", "kube-system", "rollout", "restart", "deployment", "coredns"}).out,
              "deployment.apps/coredns restarted\n");

    // The registry's two faults for the pulls of the cluster code: the tag gone, and no registry at all.
    n.reg.remove_image();
    Exit gone = n.e.docker({"pull", testing_support::NODE_IMAGE});
    EXPECT_NE(gone.status, 0);
    EXPECT_NE(gone.err.find("manifest unknown"), std::string::npos) << gone.err;
    n.reg.stop();
    Exit refused = n.e.docker({"pull", testing_support::NODE_IMAGE});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
}

}  // namespace
