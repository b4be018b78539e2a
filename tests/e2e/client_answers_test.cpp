// What unchanged Docker clients read in the engine's answers: statuses, the networks of a container
// before its start, inspected host settings, run events, published ports, and the log of a clean
// stop. Through the docker CLI and the Python docker SDK against a real daemon.
#include <ctime>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "support/net.hpp"

namespace {

using api_support::Engine;
using nlohmann::json;

// docker inspect prints an array with one element per name, and the first is returned. Parsing
// runs with exceptions off, so output that isn't JSON becomes a discarded value, fails is_array()
// and gives a null. Chained [] on that null yields more nulls, so a comparison fails as an
// ordinary expectation, while get<std::string>() on it throws.
json inspect(Engine& e, const std::string& name) {
    auto out = e.docker({"inspect", name});
    EXPECT_EQ(out.status, 0) << out.err;
    json doc = json::parse(out.out, nullptr, false);
    return doc.is_array() && !doc.empty() ? doc[0] : json();
}

// Python with the docker SDK pointed at the engine; the script's own output.
testing_support::Exit python(Engine& e, const std::string& script) {
    // The script is appended after a prelude that defines docker, json and c, so its top-level
    // statements have to start at column 0.
    return testing_support::run({"/usr/bin/python3", "-c", "import docker, json\nc = docker.from_env()\n" + script},
                                {{"DOCKER_HOST", "unix://" + e.sock().string()}}, "", std::chrono::seconds(120));
}

// Builds a request by hand for Engine::raw, so a test can read the status line and headers that
// the docker CLI doesn't print. Content-Length counts the bytes of body and is 0 for an empty one.
std::string post(const std::string& path, const std::string& body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       path, body.size(), body);
}

TEST(ClientAnswers, ConnectDisconnectAndTagAnswerWithDockersStatuses) {
    Engine e(true);
    ASSERT_EQ(e.docker({"network", "create", "n1"}).status, 0);
    ASSERT_EQ(e.docker({"create", "--name", "c", "busybox", "true"}).status, 0);
    struct Case {
        std::string path, body, head;
    };
    // The rows run in order on one container: the disconnect needs the connect before it, since c
    // was created without n1.
    const Case cases[] = {
        {"/v1.47/networks/n1/connect", R"({"Container":"c"})", "HTTP/1.1 200 OK\r\n"},
        {"/v1.47/networks/n1/disconnect", R"({"Container":"c"})", "HTTP/1.1 200 OK\r\n"},
        {"/v1.47/images/busybox/tag?repo=copy&tag=1", "", "HTTP/1.1 201 Created\r\n"},
    };
    for (const auto& c : cases) {
        std::string answer = e.raw(post(c.path, c.body));
        EXPECT_TRUE(answer.starts_with(c.head)) << c.path << ": " << answer;
        // The \r\n on both sides ties the match to a whole header line, so neither a longer name
        // nor a longer value passes.
        EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << c.path << ": " << answer;
    }
    // The tag answer has no body, so the new name is proved by looking it up.
    EXPECT_EQ(e.docker({"image", "inspect", "copy:1"}).status, 0);
}

// compose 1.29 creates a service's container on the project network, then disconnects it and
// connects it again with its aliases before the start.
TEST(ClientAnswers, CreatedContainerLeavesAndRejoinsItsFirstNetwork) {
    Engine e(true);
    ASSERT_EQ(e.docker({"network", "create", "n1"}).status, 0);
    // One container has an alias and the other has none, so both forms of a saved network setting
    // go through the disconnect and the restart.
    ASSERT_EQ(e.docker({"create", "--name", "web", "--network", "n1", "--network-alias", "old", "busybox", "sleep", "60"}).status, 0);
    ASSERT_EQ(e.docker({"create", "--name", "bare", "--network", "n1", "busybox", "sleep", "60"}).status, 0);
    for (const char* c : {"web", "bare"}) {
        auto left = e.docker({"network", "disconnect", "n1", c});
        EXPECT_EQ(left.status, 0) << left.err;
    }
    // After the restart, the empty network list below has to come from what the daemon kept on
    // disk.
    e.restart();
    // Compared with an empty object, so a null or a missing "Networks" fails as well.
    for (const char* c : {"web", "bare"}) EXPECT_EQ(inspect(e, c)["NetworkSettings"]["Networks"], json::object()) << c;
    auto again = e.docker({"network", "disconnect", "n1", "web"});
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.err.find("is not connected to network n1"), std::string::npos) << again.err;

    auto joined = e.docker({"network", "connect", "--alias", "new", "n1", "web"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    // The list must be exactly ["new"]: the alias "old" from the create doesn't come back with the
    // reconnect.
    EXPECT_EQ(inspect(e, "web")["NetworkSettings"]["Networks"]["n1"]["Aliases"], json::array({"new"}));
    auto twice = e.docker({"network", "connect", "n1", "web"});
    EXPECT_NE(twice.status, 0);
    EXPECT_NE(twice.err.find("already exists in network n1"), std::string::npos) << twice.err;

    // A start joins the first network again, whether the container came back to it or not.
    ASSERT_EQ(e.docker({"start", "web", "bare"}).status, 0);
    // Kept for the name lookup below: web is the one that carries the alias "new".
    std::string web_ip;
    for (const char* c : {"web", "bare"}) {
        std::string ip = inspect(e, c)["NetworkSettings"]["Networks"]["n1"]["IPAddress"].get<std::string>();
        EXPECT_FALSE(ip.empty()) << c;
        // The string_view compares characters; == on the two plain pointers would compare
        // addresses.
        if (std::string_view(c) == "web") web_ip = ip;
    }
    // Asked from bare, which was never reconnected by hand, so the answer also shows that its
    // start put it on n1 beside web.
    auto found = e.docker({"exec", "bare", "nslookup", "new"});
    EXPECT_NE(found.out.find(web_ip), std::string::npos) << found.out << found.err;
    // The same command succeeded while web was created but not started; for a running container
    // the first network is fixed.
    auto running = e.docker({"network", "disconnect", "n1", "web"});
    EXPECT_NE(running.status, 0);
    EXPECT_NE(running.err.find("cannot disconnect a container from its first network (n1)"), std::string::npos) << running.err;
    EXPECT_EQ(e.docker({"rm", "-f", "web", "bare"}).status, 0);
}

// Each network keeps its interface in the running container while others come and go.
TEST(ClientAnswers, ExtraNetworksKeepTheirInterfacesWhenAnotherLeaves) {
    Engine e(true);
    for (const char* n : {"x2", "x3", "x4"}) ASSERT_EQ(e.docker({"network", "create", n}).status, 0);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "m", "busybox", "sleep", "60"}).status, 0);
    auto step = [&](const char* verb, const char* n) {
        auto r = e.docker({"network", verb, n, "m"});
        EXPECT_EQ(r.status, 0) << verb << " " << n << ": " << r.err;
    };
    auto address = [&](const char* n) {
        return inspect(e, "m")["NetworkSettings"]["Networks"][n]["IPAddress"].get<std::string>() + "/";
    };
    // The order leaves a gap: x2 goes while x3 stays, and then x4 comes. If interfaces were
    // numbered by how many networks there are, the default, x2 and x3 would hold 0, 1 and 2, and
    // after x2 left x4 would be given 2, which x3 still holds.
    step("connect", "x2");
    step("connect", "x3");
    step("disconnect", "x2");
    step("connect", "x4");
    // Both addresses are read before x3 leaves, because inspect no longer lists x3's afterwards
    // and the last check needs it.
    std::string x3 = address("x3"), x4 = address("x4");
    std::string shown = e.docker({"exec", "m", "ip", "-o", "-4", "addr"}).out;
    EXPECT_NE(shown.find(x3), std::string::npos) << shown;
    EXPECT_NE(shown.find(x4), std::string::npos) << shown;
    step("disconnect", "x3");
    shown = e.docker({"exec", "m", "ip", "-o", "-4", "addr"}).out;
    EXPECT_EQ(shown.find(x3), std::string::npos) << shown;
    EXPECT_NE(shown.find(x4), std::string::npos) << shown;
    EXPECT_EQ(e.docker({"rm", "-f", "m"}).status, 0);
}

// Shapes as Debian's dockerd 20.10 shows them for the same requests: null, [] and {} differ.
TEST(ClientAnswers, InspectShowsHostSettingsAsDockerDoes) {
    Engine e(true);
    const std::vector<std::string> keys = {"PortBindings", "Binds", "ExtraHosts", "Dns", "Tmpfs", "Memory", "MemorySwap",
                                           "StopSignal", "ExposedPorts"};
    // Cuts an inspected container down to the listed keys, so that a row can be compared whole and
    // other settings don't matter.
    auto shown = [&](const json& c) {
        json out = json::object();
        for (const auto& k : keys) {
            // These two keys are part of the container's Config; the others belong to HostConfig.
            const json& from = k == "StopSignal" || k == "ExposedPorts" ? c["Config"] : c["HostConfig"];
            // from is const, and [] on a missing key of a const object is undefined, so contains
            // comes first. The marker string keeps a missing key apart from one that holds null.
            out[k] = from.contains(k) ? from[k] : json("<absent>");
        }
        return out;
    };
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // Sizes come back in bytes: 64m is 64 * 1024 * 1024 = 67108864. With a memory limit and no
    // swap limit, MemorySwap is twice that, 134217728; a given 100m shows as 104857600, and -1
    // stays -1. A published port is also listed as exposed, and a port without a protocol is tcp.
    const Case cli[] = {
        {{},
         R"({"PortBindings":{},"Binds":null,"ExtraHosts":null,"Dns":[],"Tmpfs":"<absent>","Memory":0,"MemorySwap":0,)"
         R"("StopSignal":"<absent>","ExposedPorts":"<absent>"})"},
        {{"-p", "80", "-p", "127.0.0.1:8080:81/udp", "-v", "/tmp:/t", "--add-host", "x:1.2.3.4", "--dns", "9.9.9.9", "--tmpfs",
          "/run:size=1m", "-m", "64m", "--stop-signal", "SIGINT", "--expose", "90"},
         R"({"PortBindings":{"80/tcp":[{"HostIp":"","HostPort":""}],"81/udp":[{"HostIp":"127.0.0.1","HostPort":"8080"}]},)"
         R"("Binds":["/tmp:/t"],"ExtraHosts":["x:1.2.3.4"],"Dns":["9.9.9.9"],"Tmpfs":{"/run":"size=1m"},"Memory":67108864,)"
         R"("MemorySwap":134217728,"StopSignal":"SIGINT","ExposedPorts":{"80/tcp":{},"81/udp":{},"90/tcp":{}}})"},
        {{"-m", "64m", "--memory-swap", "100m", "--stop-signal", "9"},
         R"({"PortBindings":{},"Binds":null,"ExtraHosts":null,"Dns":[],"Tmpfs":"<absent>","Memory":67108864,)"
         R"("MemorySwap":104857600,"StopSignal":"9","ExposedPorts":"<absent>"})"},
        {{"-m", "64m", "--memory-swap", "-1", "--tmpfs", "/x"},
         R"({"PortBindings":{},"Binds":null,"ExtraHosts":null,"Dns":[],"Tmpfs":{"/x":""},"Memory":67108864,)"
         R"("MemorySwap":-1,"StopSignal":"<absent>","ExposedPorts":"<absent>"})"},
    };
    int n = 0;
    // The containers are created and never started, so what inspect shows is the request as the
    // engine stored it.
    for (const auto& c : cli) {
        std::string name = fmt::format("c{}", n++);
        std::vector<std::string> args = {"create", "--name", name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"busybox", "true"});
        auto made = e.docker(args);
        ASSERT_EQ(made.status, 0) << made.err;
        // The order of keys in an object doesn't count in this comparison; the order of elements
        // in an array does.
        EXPECT_EQ(shown(inspect(e, name)), json::parse(c.want)) << fmt::format("{}", fmt::join(c.args, " "));
    }
    // The SDK sends only what it is given: what it leaves out is null.
    auto py = python(e, R"(
for kw in [{}, {'ports': {'80/tcp': None}, 'mem_limit': '64m', 'extra_hosts': {'x': '1.2.3.4'}}]:
    d = c.api.inspect_container(c.containers.create('busybox', 'true', **kw).id)
    print(json.dumps({**d['HostConfig'], **{k: d['Config'].get(k, '<absent>') for k in ['StopSignal', 'ExposedPorts']}}))
)");
    // The script prints one line per container, with HostConfig and the two Config keys merged
    // into one object, so the rows below need no choice between the two.
    ASSERT_EQ(py.status, 0) << py.err;
    // In the order of the script's loop. Unlike the CLI rows, PortBindings and Dns are null when
    // not given, where the CLI sends {} and [].
    const char* sdk[] = {
        R"({"PortBindings":null,"Binds":null,"ExtraHosts":null,"Dns":null,"Tmpfs":"<absent>","Memory":0,"MemorySwap":0,)"
        R"("StopSignal":"<absent>","ExposedPorts":"<absent>"})",
        R"({"PortBindings":{"80/tcp":[{"HostIp":"","HostPort":""}]},"Binds":null,"ExtraHosts":["x:1.2.3.4"],"Dns":null,)"
        R"("Tmpfs":"<absent>","Memory":67108864,"MemorySwap":134217728,"StopSignal":"<absent>","ExposedPorts":{"80/tcp":{}}})",
    };
    std::istringstream lines(py.out);
    std::string line;
    for (const char* want : sdk) {
        ASSERT_TRUE(std::getline(lines, line)) << py.out;
        json got = json::parse(line), row = json::object();
        // The line holds the whole HostConfig, so it is cut to the same keys before the
        // comparison.
        for (const auto& k : keys) row[k] = got.contains(k) ? got[k] : json("<absent>");
        EXPECT_EQ(row, json::parse(want));
    }
    // The swap limit covers memory and swap together, so 32m is below the 64m of memory and the
    // create is refused.
    auto refused = e.docker({"create", "-m", "64m", "--memory-swap", "32m", "busybox", "true"});
    EXPECT_NE(refused.err.find("Minimum memoryswap limit should be larger than memory limit, see usage"), std::string::npos)
        << refused.err;
}

// The actions of the container's events, oldest first.
std::vector<std::string> actions(Engine& e, const std::string& name) {
    // With an end time the command returns instead of following new events. Times are whole
    // seconds, so the end is set one second ahead to take in events of the current second.
    auto out = e.docker({"events", "--since", "0", "--until", std::to_string(std::time(nullptr) + 1), "--filter",
                         "container=" + name, "--format", "{{.Action}}"});
    EXPECT_EQ(out.status, 0) << out.err;
    std::vector<std::string> v;
    std::istringstream lines(out.out);
    for (std::string l; std::getline(lines, l);) v.push_back(l);
    return v;
}

TEST(ClientAnswers, EachRunHasItsOwnExitCodeAndEventsInOrder) {
    Engine e(true);
    // The first run exits 3 at once; the next ones sleep.
    auto made = e.docker({"run", "-d", "--name", "again", "busybox", "sh", "-c", "test -f /ran && exec sleep 60; touch /ran; exit 3"});
    // /ran is in the container's own filesystem, which outlasts a stop: the first run doesn't find
    // it, creates it and exits 3; the second finds it and becomes the sleep.
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(testing_support::eventually([&] { return inspect(e, "again")["State"]["Status"] == "exited"; },
                                            std::chrono::seconds(30)));
    EXPECT_EQ(inspect(e, "again")["State"]["ExitCode"], 3);
    ASSERT_EQ(e.docker({"start", "again"}).status, 0);
    // Read once, so status and exit code belong to the same moment. The 3 of the first run must be
    // gone as soon as the second is running.
    json state = inspect(e, "again")["State"];
    EXPECT_EQ(state["Status"], "running");
    EXPECT_EQ(state["ExitCode"], 0);
    EXPECT_EQ(e.docker({"rm", "-f", "again"}).status, 0);

    // Runs that end at once, started again and again, and one the CLI attaches to.
    ASSERT_EQ(e.docker({"create", "--name", "quick", "busybox", "true"}).status, 0);
    // With -a the CLI waits for the container to end and passes on its exit code, so the five runs
    // don't overlap.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(e.docker({"start", "-a", "quick"}).status, 0);
    // One create and five times three events, 16 in all. The CLI attaches before it asks for the
    // start, so that no output is lost, and attach therefore comes first.
    std::vector<std::string> want = {"create"};
    for (int i = 0; i < 5; ++i) want.insert(want.end(), {"attach", "start", "die"});
    // Polled, as the last die may be listed after the CLI has returned. The whole list is
    // compared, so an extra, doubled or swapped event fails too.
    EXPECT_TRUE(testing_support::eventually([&] { return actions(e, "quick") == want; }, std::chrono::seconds(10)))
        << fmt::format("{}", fmt::join(actions(e, "quick"), " "));
}

TEST(ClientAnswers, PublishedPortsShowOncePerAddressFamily) {
    // Comes before the engine so that the daemon starts inside the private network. The macro is
    // needed because a fatal failure in a helper leaves just the helper, not the test.
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    Engine e(true);
    auto run = e.docker({"run", "-d", "--name", "web", "-p", "80", "-p", "127.0.0.1::81", "busybox", "sleep", "60"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto ports = inspect(e, "web")["NetworkSettings"]["Ports"];
    // A port published without a host address has one entry for IPv4 and one for IPv6. Fatal,
    // since the next line indexes the list.
    ASSERT_EQ(ports["80/tcp"].size(), 2u) << ports;
    // The engine chose both host ports, so the expected texts are built from what inspect shows.
    // {0} stands in the IPv4 and the IPv6 entry, so both families must share one port.
    std::string any = ports["80/tcp"][0]["HostPort"], local = ports["81/tcp"][0]["HostPort"];
    EXPECT_EQ(e.docker({"port", "web"}).out,
              fmt::format("80/tcp -> 0.0.0.0:{0}\n80/tcp -> [::]:{0}\n81/tcp -> 127.0.0.1:{1}\n", any, local));
    EXPECT_EQ(e.docker({"ps", "--format", "{{.Ports}}"}).out,
              fmt::format("0.0.0.0:{0}->80/tcp, [::]:{0}->80/tcp, 127.0.0.1:{1}->81/tcp\n", any, local));
    EXPECT_EQ(e.docker({"rm", "-f", "web"}).status, 0);
}

// A power-off the engine asks for is no surprise in the log: shutdown, the user's Stop, idle sleep.
TEST(ClientAnswers, PlannedPowerOffsAreNotLoggedAsUnexpected) {
    // The short idle time lets the VM fall asleep within the wait below, once the --rm container
    // is gone.
    Engine e(true, {{"ZARV_IDLE_SECS", "1"}});
    ASSERT_EQ(e.docker({"run", "--rm", "busybox", "true"}).status, 0);
    ASSERT_TRUE(testing_support::eventually(
        [&] { return testing_support::read_text(e.log()).find("VM asleep") != std::string::npos; }, std::chrono::seconds(30)));
    // Gives the restart a VM in use to power off; the run after it does the same for the stop
    // request.
    ASSERT_EQ(e.docker({"run", "-d", "busybox", "sleep", "60"}).status, 0);
    e.restart();
    ASSERT_EQ(e.docker({"run", "-d", "busybox", "sleep", "60"}).status, 0);
    EXPECT_TRUE(e.raw(post("/zarv/stop", "")).starts_with("HTTP/1.1 204")) << "stop";
    // Read once at the end, so one search covers all three power-offs. Finding the shutdown line
    // first shows that the log still holds the time before the restart, so the absence of the
    // other text means something.
    std::string log = testing_support::read_text(e.log());
    EXPECT_NE(log.find("VM stopping for shutdown"), std::string::npos);
    EXPECT_EQ(log.find("stopped unexpectedly"), std::string::npos) << log;
}

}  // namespace
