// The cluster's node as the engine shows it and the settings its LoadBalancer thread reads, with a
// busybox container standing in for the node (its `kubectl` lists one LoadBalancer port).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "k8s/config/config.hpp"
#include "support/files.hpp"
#include "support/net.hpp"

namespace {

namespace fs = std::filesystem;
namespace k8s = zarv::k8s;
using namespace std::chrono_literals;
using testing_support::eventually;

nlohmann::json inspect(api_support::Engine& e, const std::string& name) {
    auto out = e.docker({"inspect", name});
    EXPECT_EQ(out.status, 0) << out.err;
    auto j = nlohmann::json::parse(out.out, nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : nlohmann::json();
}

// The listening address of a TCP port on the host, as ss shows it ("127.0.0.1:8080"), or empty.
std::string listener(std::uint16_t port) {
    auto out = testing_support::run({"/usr/bin/ss", "-ltnH"}).out;
    std::string suffix = fmt::format(":{}", port);
    std::size_t at = 0;
    while ((at = out.find(suffix + " ", at)) != std::string::npos) {
        auto start = out.rfind(' ', at);
        std::string addr = out.substr(start + 1, at + suffix.size() - start - 1);
        if (addr.starts_with("127.0.0.1:") || addr.starts_with("0.0.0.0:")) return addr;
        at += suffix.size();
    }
    return {};
}

TEST(K8sNode, BoundPortFromTheEnginesInspectAnswer) {
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    api_support::Engine e(true);
    // Created, not started: no bindings yet, so the port label is the answer.
    ASSERT_EQ(e.docker({"create", "--name", "zarv-k8s", "-p", "127.0.0.1::6443", "--label", "dev.zarv.k8s.port=6500",
                        "busybox", "sleep", "600"})
                  .status,
              0);
    EXPECT_EQ(k8s::bound_port(inspect(e, "zarv-k8s")), std::optional<std::uint16_t>(6500));
    // Running: the port the engine chose and published.
    ASSERT_EQ(e.docker({"start", "zarv-k8s"}).status, 0);
    auto shown = e.docker({"port", "zarv-k8s", "6443/tcp"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto colon = shown.out.find(':');
    ASSERT_NE(colon, std::string::npos) << shown.out;
    auto published = static_cast<std::uint16_t>(std::stoul(shown.out.substr(colon + 1)));
    EXPECT_EQ(k8s::bound_port(inspect(e, "zarv-k8s")), std::optional<std::uint16_t>(published));
    EXPECT_EQ(e.docker({"rm", "-f", "zarv-k8s"}).status, 0);
}

// The load-balancer thread follows "lan" in the settings file, and falls back to loopback when the file is torn.
TEST(K8sNode, LoadBalancerPortsFollowTheLanSetting) {
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    api_support::Engine e(true);
    const fs::path state = e.sock().parent_path().parent_path();
    const std::uint16_t port = testing_support::free_port();
    // A node whose kubectl lists one LoadBalancer service port.
    std::string script = fmt::format(
        "printf '#!/bin/sh\\necho {}/TCP\\n' > /bin/kubectl && chmod +x /bin/kubectl && exec httpd -f -p {}", port, port);
    auto run = e.docker({"run", "-d", "--name", "node", "--label", "dev.zarv.k8s=1", "busybox", "sh", "-c", script});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string at;
    EXPECT_TRUE(eventually([&] { return (at = listener(port)) == fmt::format("127.0.0.1:{}", port); }, 60s)) << at;

    testing_support::write_file(state / "k8s.json", R"({"lan":true,"tls_san":[]})");
    EXPECT_TRUE(eventually([&] { return (at = listener(port)) == fmt::format("0.0.0.0:{}", port); }, 60s)) << at;

    testing_support::write_file(state / "k8s.json", R"({"lan":true,"tls_sa)");
    EXPECT_TRUE(eventually([&] { return (at = listener(port)) == fmt::format("127.0.0.1:{}", port); }, 60s)) << at;
    EXPECT_NE(testing_support::read_text(e.log()).find("cluster settings file unreadable or torn"), std::string::npos);

    EXPECT_EQ(e.docker({"rm", "-f", "node"}).status, 0);
    EXPECT_TRUE(eventually([&] { return listener(port).empty(); }, 30s));
}

}  // namespace
