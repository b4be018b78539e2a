// The parts of the cluster code that need no engine: the node's create request, the settings options,
// what is read from the node's and the engine's answers, and the host ports.
#include "k8s/cluster.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace {

namespace k8s = zarv::k8s;
using nlohmann::json;

// An empty `port` stays unset here, so the code under test decides which port then applies.
k8s::Config make(bool lan, std::vector<std::string> names, std::optional<std::uint16_t> port) {
    k8s::Config c;
    c.lan = lan;
    c.tls_san = std::move(names);
    c.port = port;
    return c;
}

TEST(K8sNode, Fingerprint) {
    // The fingerprint is a JSON array in the order lan, names, port. It holds the port in effect,
    // so a record without one still shows 6443.
    EXPECT_EQ(k8s::made_with({}), "[false,[],6443]");
    EXPECT_EQ(k8s::made_with(make(true, {"a.example", "10.0.0.1"}, 7443)), R"([true,["a.example","10.0.0.1"],7443])");
}

TEST(K8sNode, CreateRequest) {
    // A hand-edited settings file may hold a name that is not one; it is left out of the command line.
    json spec = k8s::node_spec(make(false, {"a.example", "bad_name", "10.0.0.1"}, std::nullopt), 6444);
    EXPECT_EQ(spec["Image"], "rancher/k3s:v1.37.1-k3s1");
    // Fixed arguments come first, then one `--tls-san` pair for each usable name, in the order of
    // the settings.
    EXPECT_EQ(spec["Cmd"], json({"server", "--disable", "traefik", "--tls-san", "127.0.0.1", "--tls-san", "localhost",
                                 "--write-kubeconfig-mode", "644", "--tls-san", "a.example", "--tls-san", "10.0.0.1"}));
    EXPECT_EQ(spec["Hostname"], "zarv");
    // The config label records the settings as they were given, so `bad_name` stays in it although
    // the command line drops it. The two ports differ as well: 6444 is the host port passed as the
    // second argument, while 6443 inside the fingerprint comes from the settings, which name none.
    EXPECT_EQ(spec["Labels"], json({{"dev.zarv.k8s", "1"},
                                    {"dev.zarv.k8s.port", "6444"},
                                    {"dev.zarv.k8s.config", R"([false,["a.example","bad_name","10.0.0.1"],6443])"}}));
    // The port inside the container stays 6443 whatever host port is chosen; only `HostPort` below
    // follows the argument.
    EXPECT_EQ(spec["ExposedPorts"], json::parse(R"({"6443/tcp":{}})"));
    EXPECT_EQ(spec["HostConfig"], json::parse(R"({"Privileged":true,"Tmpfs":{"/run":"","/var/run":""},
        "Binds":["zarv-k8s:/var/lib/rancher/k3s"],
        "PortBindings":{"6443/tcp":[{"HostIp":"127.0.0.1","HostPort":"6444"}]},
        "RestartPolicy":{"Name":"unless-stopped"}})"));
    // With `lan` set the binding moves from loopback to all interfaces, and the container side
    // keeps its 6443 key.
    EXPECT_EQ(k8s::node_spec(make(true, {}, 7443), 7443)["HostConfig"]["PortBindings"],
              json::parse(R"({"6443/tcp":[{"HostIp":"0.0.0.0","HostPort":"7443"}]})"));
}

TEST(K8sNode, Answers) {
    // The answer is read as one JSON value per line. A line that does not parse is skipped rather
    // than ending the search, and the first error wins, so `x` is not reported.
    EXPECT_EQ(k8s::pull_error("{\"status\":\"Pulling\"}\nnot json\n{\"error\":\"manifest unknown\"}\n{\"error\":\"x\"}\n"),
              std::optional<std::string>("manifest unknown"));
    // An `error` that is not a string does not count as one.
    EXPECT_EQ(k8s::pull_error("{\"status\":\"Pulling\",\"error\":1}\n"), std::nullopt);

    // Only a registry that could not be reached at all lets a stored image stand in.
    EXPECT_TRUE(k8s::unreachable("network error: connect to 127.0.0.1:5000: Connection refused"));
    EXPECT_TRUE(k8s::unreachable("network error: failed to look up address of registry-1.docker.io: Name or service "
                                 "not known"));
    // Here the registry did answer, so this is a refusal and not a lost connection.
    EXPECT_FALSE(k8s::unreachable("manifest unknown"));
    // The words "connection refused" are not enough by themselves: an HTTP status in the message
    // shows that a server replied.
    EXPECT_FALSE(k8s::unreachable("https://r.test/v2/rancher/k3s/manifests/v1 returned HTTP 404: connection refused"));
}

TEST(K8sNode, HostNamesManifest) {
    // The text is compared whole because indentation carries meaning in YAML: the lines below
    // `zarv-host.server: |` are one literal value, which ends at the first line indented less.
    EXPECT_EQ(k8s::host_manifest(),
              "# Written by Zarv at each `zarv k8s start`: pods resolve the host's names, as containers do.\n"
              "apiVersion: v1\n"
              "kind: ConfigMap\n"
              "metadata:\n"
              "  name: coredns-custom\n"
              "  namespace: kube-system\n"
              "data:\n"
              "  zarv-host.server: |\n"
              "    host.docker.internal:53 host.zarv.internal:53 gateway.zarv.internal:53 {\n"
              "        hosts {\n"
              "            198.19.248.254 host.docker.internal host.zarv.internal gateway.zarv.internal\n"
              "        }\n"
              "    }\n");
}

// The script really writes only on a change and says so; run here by the host's sh in a temporary folder.
TEST(K8sNode, HostNamesScript) {
    // `mkdtemp` overwrites the X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char dir[] = "/tmp/zarv-hostnames-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // The subfolder `m` does not exist yet, so the first run succeeds only if the script makes its
    // own folder.
    std::string script = util::replace_all(k8s::host_names_script(), std::string(k8s::node_image::MANIFESTS_DIR),
                                                 std::string(dir) + "/m");
    auto run = [&](const std::string& text) {
        // After `sh -c` the next word becomes `$0`, here `sh`, and the text becomes `$1`. Quotes
        // inside the script are rewritten as `'\''` to survive the outer quoting; the text is not
        // treated this way, so it must hold no single quote.
        std::string cmd = fmt::format("sh -c '{}' sh '{}'", util::replace_all(script, "'", "'\\''"), text);
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[256];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        // `pclose` gives the wait status, which is 0 only for a normal exit with code 0; a failed
        // `popen` is turned into -1 and fails the same check.
        EXPECT_EQ(p ? ::pclose(p) : -1, 0);
        return out;
    };
    EXPECT_EQ(run("one\n"), "written\n");
    EXPECT_EQ(run("one\n"), "");
    EXPECT_EQ(run("two\n"), "written\n");
    std::filesystem::remove_all(dir);
}

TEST(K8sCommand, SetOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string result;  // the settings file's text, or "!" and the error
    };
    // When an option is repeated the last one counts, also when its value is missing: `--lan 1
    // --lan` ends as off. `yes` is read as off too. Port 6443 is stored as no port at all, so it
    // removes an earlier 7443. Names are split at commas, trimmed, and dropped when empty; a later
    // `--tls-san` replaces the list, and an empty one clears it. Of several bad names the first is
    // reported.
    const Case cases[] = {
        {{}, R"({"lan":false,"tls_san":[]})"},
        {{"--port", "7443"}, R"({"lan":false,"tls_san":[],"port":7443})"},
        {{"--port", "7443", "--port", "6443"}, R"({"lan":false,"tls_san":[]})"},
        {{"--port", "+7443"}, R"({"lan":false,"tls_san":[],"port":7443})"},
        {{"--port", "1024"}, R"({"lan":false,"tls_san":[],"port":1024})"},
        {{"--port", "1023"}, "!the API server port must be a number from 1024 to 65535, not `1023`"},
        {{"--port", "65536"}, "!the API server port must be a number from 1024 to 65535, not `65536`"},
        {{"--port", "-1"}, "!the API server port must be a number from 1024 to 65535, not `-1`"},
        {{"--port", "+"}, "!the API server port must be a number from 1024 to 65535, not `+`"},
        {{"--port", " 7443"}, "!the API server port must be a number from 1024 to 65535, not ` 7443`"},
        {{"--port"}, "!the API server port must be a number from 1024 to 65535, not ``"},
        {{"--lan", "on"}, R"({"lan":true,"tls_san":[]})"},
        {{"--lan", "true", "--lan", "yes"}, R"({"lan":false,"tls_san":[]})"},
        {{"--lan", "1", "--lan"}, R"({"lan":false,"tls_san":[]})"},
        {{"--tls-san", " a.example , ,10.0.0.1 "}, R"({"lan":false,"tls_san":["a.example","10.0.0.1"]})"},
        {{"--tls-san", "a.example", "--tls-san", ""}, R"({"lan":false,"tls_san":[]})"},
        {{"--tls-san", "ok.example,bad_name,x_y"}, "!not an IP address or domain name: bad_name"},
        // A value is taken as it is, even one that looks like an option.
        {{"--tls-san", "--port", "7443"}, "!not an IP address or domain name: --port"},
        {{"--use"}, "!usage: zarv k8s set [--lan on|off] [--tls-san NAME,…] [--port N]"},
    };
    for (const auto& c : cases) {
        // All cases fail at the same few lines, so the trace says which arguments were being
        // tried.
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        auto r = k8s::apply_set({}, c.args);
        if (c.result.starts_with('!')) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.result.substr(1));
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(k8s::config_text(*r), c.result);
        }
    }
    // Options change only what they name.
    auto kept = k8s::apply_set(make(true, {"a.example"}, 7443), std::vector<std::string>{"--lan", "off"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, make(false, {"a.example"}, 7443));
}

// A TCP listener on loopback, held while the object lives.
struct Held {
    // Stays -1 unless the socket is both bound and listening, which is how a test sees that the
    // port was not obtained.
    int fd = -1;
    std::uint16_t port = 0;
    // A `want` of 0 lets the kernel pick a free port.
    explicit Held(const char* ip = "127.0.0.1", std::uint16_t want = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(want);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            // Resetting the descriptor keeps the destructor from closing it a second time.
            fd = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // The port is read back from the socket, since with `want` 0 only the kernel knows it.
        port = ntohs(a.sin_port);
    }
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(K8sNode, Ports) {
    Held held;
    ASSERT_GE(held.fd, 0);
    EXPECT_FALSE(k8s::port_free(held.port, false));
    // A listener on loopback alone also blocks the port for a node that is to be open to the LAN.
    EXPECT_FALSE(k8s::port_free(held.port, true));
    // The node about to be removed holds its own port; it counts as free for its successor.
    auto same = k8s::pick_port(held.port, false, held.port);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, held.port);
    auto next = k8s::pick_port(held.port, false);
    ASSERT_TRUE(next);
    // Only "greater" can be expected, because the port right after the held one may be in use by
    // another process.
    EXPECT_GT(*next, held.port);
    EXPECT_TRUE(k8s::port_free(*next, false));

    // The search ends at 65535; with every port held the message names the first and the last tried.
    std::vector<std::unique_ptr<Held>> top;
    // The counter is 16 bits wide, so 65535 + 1 wraps to 0 and ends the loop after the six ports
    // 65530 to 65535. A test for `p <= 65535` would never become false.
    for (std::uint16_t p = 65530; p != 0; ++p) {
        // The objects sit behind pointers because a growing vector would otherwise copy them and
        // destroy the originals, closing the sockets and giving up the ports.
        top.push_back(std::make_unique<Held>("0.0.0.0", p));
        // The skip leaves the test at once, and `top` releases the ports taken so far.
        if (top.back()->fd < 0) GTEST_SKIP() << "port " << p << " is busy here";
    }
    auto none = k8s::pick_port(65530, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "ports 65530–65535 are all in use on this Mac, so the cluster's API server has none to take. Choose "
              "another in Settings → Kubernetes (or `zarv k8s set --port N`), or stop what holds them, such as "
              "another Zarv's Kubernetes");
}

}  // namespace
