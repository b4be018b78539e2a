// Networks, volumes, info, disk usage and events through the real docker CLI and a real daemon.
#include <chrono>
#include <csignal>

#include <nlohmann/json.hpp>

#include "api_support.hpp"

namespace {

// The wall clock's second plus `delta`, from the precise clock: time() reads a clock that lags by
// up to a tick, so an event just past a second's turn could fall after an "until" made from it.
std::string wall_seconds(int delta) {
    // The cast drops the fraction, so 100.9 with a delta of 1 gives "101". A bound meant to take
    // in the present moment needs that extra second.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(now.count() + delta);
}

using api_support::Engine;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::EnvChanges;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(SystemCli, NetworksCreateListInspectRemoveAndPrune) {
    Engine e;
    auto made = e.docker({"network", "create", "--subnet", "10.77.0.0/16", "--label", "team=a", "front"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto overlap = e.docker({"network", "create", "--subnet", "10.77.3.0/24", "inner"});
    EXPECT_NE(overlap.status, 0);
    EXPECT_TRUE(has(overlap.err, "invalid pool request: Pool overlaps with other one on this address space")) << overlap.err;
    auto bad = e.docker({"network", "create", "--subnet", "10.1.2.3/24", "x"});
    EXPECT_TRUE(has(bad.err, "invalid subnet 10.1.2.3/24: it should be 10.1.2.0/24")) << bad.err;
    ASSERT_EQ(e.docker({"network", "create", "back"}).status, 0);

    auto ls = e.docker({"network", "ls", "--format", "{{.Name}}"});
    EXPECT_EQ(ls.out, "back\nbridge\nfront\nhost\nnone\n");  // the CLI sorts by name
    // Both filters must hold: "back" is custom too but has no label, and the built-in networks are
    // not custom.
    auto custom = e.docker({"network", "ls", "-f", "type=custom", "-f", "label=team=a", "--format", "{{.Name}}"});
    EXPECT_EQ(custom.out, "front\n");

    auto inspect = e.docker({"network", "inspect", "front", "back", "bridge"});
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    auto nets = nlohmann::json::parse(inspect.out);
    // No gateway was given, so the first address of the subnet is used. The entries follow the
    // order of the names on the command line.
    EXPECT_EQ(nets[0]["IPAM"]["Config"][0], (nlohmann::json{{"Gateway", "10.77.0.1"}, {"Subnet", "10.77.0.0/16"}}));
    EXPECT_EQ(nets[0]["Labels"]["team"], "a");
    EXPECT_EQ(nets[1]["IPAM"]["Config"][0]["Subnet"], "172.18.0.0/16");
    EXPECT_EQ(nets[2]["Name"], "bridge");

    auto builtin = e.docker({"network", "rm", "bridge"});
    EXPECT_TRUE(has(builtin.err, "bridge is a pre-defined network and cannot be removed")) << builtin.err;
    ASSERT_EQ(e.docker({"network", "rm", "front"}).status, 0);
    auto missing = e.docker({"network", "inspect", "front"});
    EXPECT_NE(missing.status, 0);
    auto pruned = e.docker({"network", "prune", "-f"});
    EXPECT_TRUE(has(pruned.out, "back")) << pruned.out;
    // Only bridge, host and none are left. Each line is a 12-character short id and a newline, so
    // 3 * 13 = 39 bytes.
    EXPECT_EQ(e.docker({"network", "ls", "-q"}).out.size(), 3 * 13u);
}

TEST(SystemCli, VolumesInfoDiskUsageAndEvents) {
    Engine e;
    // One second early, so that the later --since takes in all that this test does.
    auto before = wall_seconds(-1);
    // A live stream sees what happens after it starts.
    testing_support::TempDir logs;
    // The empty config folder keeps the docker settings of whoever runs the test out of the child.
    EnvChanges env{{"DOCKER_HOST", "unix://" + e.sock().string()}, {"DOCKER_CONTEXT", std::nullopt}, {"DOCKER_CONFIG", logs.path().string()}};
    Child live({"/usr/bin/env", "docker", "events", "--filter", "type=volume", "--format", "{{.Action}} {{.Actor.ID}}"}, env, logs.path());
    // Until the stream is subscribed each new volume may go unseen, so every try makes another.
    int tries = 0;
    // Holds the name of the last volume made, which is removed by name further down.
    std::string probe;
    ASSERT_TRUE(testing_support::eventually([&] {
        probe = "probe" + std::to_string(++tries);
        return e.docker({"volume", "create", probe}).status == 0 && has(live.out(), "create " + probe);
    }, 30s)) << live.err();

    ASSERT_EQ(e.docker({"volume", "create", "--label", "k=v", "data"}).status, 0);
    auto bad = e.docker({"volume", "create", "-d", "nfs", "x"});
    EXPECT_TRUE(has(bad.err, "Zarv supports only local volumes, not nfs")) << bad.err;
    // The probes are unused as well, but they lack the label, so only "data" is listed.
    auto ls = e.docker({"volume", "ls", "-q", "-f", "dangling=true", "-f", "label=k=v"});
    EXPECT_EQ(ls.out, "data\n");

    auto info = e.docker({"info", "--format", "{{json .}}"});
    ASSERT_EQ(info.status, 0) << info.err;
    auto i = nlohmann::json::parse(info.out);
    EXPECT_EQ(i["OperatingSystem"], "Zarv");
    EXPECT_EQ(i["Containers"], 0);
    // Asked over the raw socket to read the daemon's own field. Volume work up to here must not
    // have started the virtual machine.
    auto raw = e.raw("GET /info HTTP/1.1\r\n\r\n", true, 5s);
    EXPECT_TRUE(has(raw, "\"ZarvVmAwake\":false")) << raw;

    auto df = e.docker({"system", "df", "-v", "--format", "{{json .}}"});
    ASSERT_EQ(df.status, 0) << df.err;
    auto usage = nlohmann::json::parse(df.out);
    // Each try above left one probe volume, and "data" makes one more. They are listed as created:
    // sorting by name would put "data" first.
    ASSERT_EQ(usage["Volumes"].size(), tries + 1u);
    EXPECT_EQ(usage["Volumes"][0]["Name"], "probe1");
    EXPECT_EQ(usage["Volumes"].back()["Name"], "data");

    auto one = e.docker({"volume", "inspect", "data"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(nlohmann::json::parse(one.out)[0]["Mountpoint"], "/var/lib/zarv/volumes/data/_data");
    EXPECT_TRUE(has(e.docker({"volume", "inspect", "nope"}).err, "get nope: no such volume"));
    ASSERT_EQ(e.docker({"volume", "rm", probe}).status, 0);
    // Without -a the CLI prunes only anonymous volumes, and "data" has a name.
    auto pruned = e.docker({"volume", "prune", "-af"});
    EXPECT_TRUE(has(pruned.out, "data")) << pruned.out;
    auto after = wall_seconds(1);
    // The end bound is up to a second ahead, so the command replays the past events, waits for
    // that moment and then exits by itself.
    auto past = e.docker({"events", "--since", before, "--until", after, "--filter", "volume=data", "--format", "{{.Action}}"});
    ASSERT_EQ(past.status, 0) << past.err;
    EXPECT_EQ(past.out, "create\ndestroy\n");
    EXPECT_TRUE(testing_support::eventually([&] { return has(live.out(), "destroy data"); }, 10s)) << live.out();
    // This stream has no end bound, so the client runs until it is told to stop.
    live.signal(SIGTERM);
    live.wait(10s);
}

TEST(SystemRaw, EventStreamBoundsAndFilters) {
    Engine e;
    ASSERT_EQ(e.docker({"volume", "create", "seen"}).status, 0);
    auto until = wall_seconds(1);
    // Both bounds: the backlog between them, then the end of the stream on the same connection.
    std::string both = e.raw("GET /events?since=0&until=" + until + " HTTP/1.1\r\n\r\nGET /_ping HTTP/1.1\r\n\r\n", false, 10s);
    EXPECT_TRUE(has(both, "Transfer-Encoding: chunked\r\n")) << both;
    EXPECT_TRUE(has(both, "\"Action\":\"create\"")) << both;
    // The zero-length chunk closes the event stream, and the ping's "OK" has to come after it.
    EXPECT_LT(both.find("0\r\n\r\n"), both.find("\r\n\r\nOK")) << both;
    // A date that is no number counts as absent: nothing is replayed.
    std::string dated = e.raw("GET /events?since=2020-01-01T00:00:00Z&until=1 HTTP/1.1\r\n\r\n", true, 10s);
    EXPECT_TRUE(has(dated, "200 OK")) << dated;
    EXPECT_FALSE(has(dated, "create")) << dated;
    EXPECT_TRUE(dated.ends_with("0\r\n\r\n")) << dated;
    // The query decodes to {"status":["x"]}. Events have no such filter, so the request is refused
    // before any stream begins.
    std::string bad = e.raw("GET /events?filters=%7B%22status%22%3A%5B%22x%22%5D%7D HTTP/1.1\r\n\r\n", true, 10s);
    EXPECT_TRUE(has(bad, "HTTP/1.1 400")) << bad;
}

}  // namespace
