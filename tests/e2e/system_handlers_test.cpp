// The system handlers against an engine with a scripted guest: tables for the readers, and the
// changes of stored state that no container run is needed for.
#include <gtest/gtest.h>

#include "daemon/api/system.hpp"
#include "daemon/ops/ops.hpp"
#include "util/file.hpp"
// The engine tests' fixture, built into this program too.
#include "daemon/engine/engine_support.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

namespace eng = zarv::daemon::engine;
namespace api = zarv::daemon::api;
namespace ops = zarv::daemon::ops;
using nlohmann::json;

// The engine tests' fixture: an engine on a fresh data folder with a scripted guest.
struct Booted : engine_test::Booted {
    // A failed boot only records a test failure here, because gtest's ASSERT macros return from
    // the function and so cannot be used in a constructor. The test body runs on even then.
    Booted() { EXPECT_TRUE(boot()); }

    // add_running makes the entry, then its status is overwritten straight in the engine's map.
    // The temporary from lock() lives until the end of the statement, so the write happens under
    // the lock. Nothing in that last step saves to disk, so a test that needs a stored state has
    // to go through a handler.
    void add(const std::string& id, const std::string& name, eng::Status status, eng::Spec spec = {}) {
        add_running(id, name, std::move(spec));
        engine->lock()->containers[id].status = status;
    }
    // Reads the container file from disk and not the engine's memory, so a test sees what was
    // really stored. If the file cannot be read, the failure is recorded and "[]" is decoded in
    // its place; if it cannot be decoded, the list is empty.
    std::vector<eng::Saved> saved() {
        auto text = util::read_file(engine->containers_path().string());
        EXPECT_TRUE(text);
        auto list = eng::decode_saved(text ? *text : "[]");
        EXPECT_TRUE(list);
        return list ? *list : std::vector<eng::Saved>{};
    }
};

// Goes through api::filters, as a request's query would, with `keys` as the filter names to
// accept. A refusal marks the test as failed and yields empty filters, so the caller can go on.
zarv::daemon::filters::Filters parsed(const std::string& filters_json, std::span<const std::string_view> keys) {
    auto f = api::filters({{"filters", filters_json}}, keys);
    EXPECT_TRUE(f) << filters_json;
    return f ? *f : zarv::daemon::filters::Filters{};
}

TEST(SystemReaders, ChangeRowsAndTopRows) {
    // Kinds are C = 0, A = 1 and D = 2. A row needs one known letter, a space and then the path:
    // "XY /a", "X /b", the blank line and the bare "C" are dropped, while "A " is kept with an
    // empty path. The carriage return after "new file" is cut off, and the space inside the path
    // stays.
    EXPECT_EQ(ops::change_rows("C /etc\nA /etc/new file\r\nD /tmp/old\nXY /a\nX /b\n\nC\nA "),
              json::parse(R"([{"Kind":0,"Path":"/etc"},{"Kind":1,"Path":"/etc/new file"},{"Kind":2,"Path":"/tmp/old"},{"Kind":1,"Path":""}])"));
    // No changes at all gives JSON null and not an empty array.
    EXPECT_TRUE(ops::change_rows("").is_null());
    // Only the first seven tabs split the row, so a tab inside the command stays in the eighth
    // column. A shorter row gives just the fields it has.
    EXPECT_EQ(ops::top_row("0\t1\t0\t0\t10:00\t?\t00:00:00\tsh -c\tsleep 1"),
              (std::vector<std::string>{"0", "1", "0", "0", "10:00", "?", "00:00:00", "sh -c\tsleep 1"}));
    EXPECT_EQ(ops::top_row("a\tb"), (std::vector<std::string>{"a", "b"}));
}

TEST(SystemReaders, EventFilters) {
    constexpr std::array<std::string_view, 10> keys{"container", "daemon", "event", "image", "label", "label!", "network", "scope", "type", "volume"};
    // The action carries the command after a colon, yet the filter "exec_start" has to match it.
    // The attribute a=b stands for a container label, which is what the label filters look at.
    json exec = {{"Type", "container"}, {"Action", "exec_start: sh"}, {"Actor", {{"ID", "abc123"}, {"Attributes", {{"name", "web"}, {"image", "busybox"}, {"a", "b"}}}}}};
    // This event names abc123 in its "container" attribute, but the container filter is expected
    // to pass only the container's own event.
    json netev = {{"Type", "network"}, {"Action", "connect"}, {"Actor", {{"ID", "n1"}, {"Attributes", {{"container", "abc123"}, {"name", "front"}}}}}};
    json image = {{"Type", "image"}, {"Action", "pull"}, {"Actor", {{"ID", "busybox"}, {"Attributes", {{"name", "busybox"}}}}}};
    struct Case {
        const char* filters;
        // The expected answers for the three events above, in that order. A container matches by
        // the start of its id ("abc" for abc123) or by its name, and several values under one key
        // are alternatives. Events without labels pass "label!" and fail "label". The scope and
        // daemon filters are accepted but exclude nothing.
        bool exec, net, image;
    } cases[] = {
        {R"({"container":["abc"]})", true, false, false},
        {R"({"container":["web"]})", true, false, false},
        {R"({"event":["exec_start"]})", true, false, false},
        {R"({"image":["busybox"]})", true, false, true},
        {R"({"network":["front"]})", false, true, false},
        {R"({"type":["network","image"]})", false, true, true},
        {R"({"label":["a=b"]})", true, false, false},
        {R"({"label!":["a"]})", false, true, true},
        {R"({"scope":["swarm"],"daemon":["x"]})", true, true, true},
    };
    for (const auto& c : cases) {
        auto f = parsed(c.filters, keys);
        EXPECT_EQ(ops::event_matches(f, exec), c.exec) << c.filters;
        EXPECT_EQ(ops::event_matches(f, netev), c.net) << c.filters;
        EXPECT_EQ(ops::event_matches(f, image), c.image) << c.filters;
    }
}

TEST(SystemReaders, CommitChangeCommands) {
    struct Case {
        const char* changes;
        const char* member;
        // nlohmann reads a braced list as an object only when each element is a pair that starts
        // with a string. So {"echo", "hi"} is an array, while {{"a", "b"}} is the object
        // {"a":"b"}.
        json want;
    } cases[] = {
        {"ENV A=1", "Env", {"PATH=/bin", "A=1"}},
        {"ENV A B C", "Env", {"PATH=/bin", "A=B C"}},
        {"ENV X", "Env", {"A=0", "PATH=/bin", "X="}},
        {"cmd echo hi", "Cmd", {"/bin/sh", "-c", "echo hi"}},
        {R"(CMD ["echo","hi"])", "Cmd", {"echo", "hi"}},
        {"EXPOSE 80 53/udp", "ExposedPorts", {{"53/udp", json::object()}, {"80/tcp", json::object()}}},
        {"VOLUME /a /b", "Volumes", {{"/a", json::object()}, {"/b", json::object()}}},
        {R"(VOLUME ["/a","/b"])", "Volumes", {{"/a", json::object()}, {"/b", json::object()}}},
        {"LABEL a=\"b\"", "Labels", {{"a", "b"}}},
        {"  WORKDIR /srv  \r\nUSER nobody", "WorkingDir", "/srv"},
    };
    // Each case starts from a fresh config, as apply_changes edits it in place. Setting A again
    // drops the old A=0 and appends the new entry, which is why PATH comes first in the result.
    // "ENV A B C" takes all after the first space as the value, a plain CMD is wrapped in /bin/sh
    // -c, and a port without a protocol becomes tcp.
    for (const auto& c : cases) {
        json config = {{"Env", {"A=0", "PATH=/bin"}}};
        ASSERT_TRUE(ops::apply_changes(config, c.changes)) << c.changes;
        EXPECT_EQ(config[c.member], c.want) << c.changes;
    }
    json config = json::object();
    auto from = ops::apply_changes(config, "FROM busybox");
    ASSERT_FALSE(from);
    EXPECT_EQ(from.error().text(), "FROM is not a valid change command");
}

// CPU time arrives in microseconds and leaves in nanoseconds: 1500 becomes 1,500,000. System time
// arrives in ticks of 10 ms, so 3 ticks become 30,000,000 ns.
TEST(SystemReaders, StatsJson) {
    zarv_proto::ContainerStats s;
    s.cpu_usage_usec = 1500;
    s.system_ticks = 3;
    // With no previous sample the earlier read time is the zero date, which tells a client that
    // there is nothing to compare with yet.
    auto first = ops::stats_json("id", "web", s, nullptr, 1 << 30);
    EXPECT_EQ(first["cpu_stats"]["cpu_usage"]["total_usage"], 1500000);
    EXPECT_EQ(first["cpu_stats"]["system_cpu_usage"], 30000000);
    EXPECT_EQ(first["memory_stats"]["limit"], 1 << 30);
    EXPECT_EQ(first["preread"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(first["name"], "/web");
    // The same sample serves as both current and previous, so the two halves must agree in times
    // and counters. A mix-up between them would show as a difference.
    auto next = ops::stats_json("id", "web", s, &s, 1 << 30);
    EXPECT_EQ(next["preread"], next["read"]);
    EXPECT_EQ(next["precpu_stats"], next["cpu_stats"]);
}

TEST(SystemHandlers, NetworkCreateChecks) {
    Booted b;
    constexpr auto BAD = eng::Error::Kind::BadRequest, TAKEN = eng::Error::Kind::Conflict;
    struct Case {
        const char* body;
        const char* error;  // empty: accepted
        eng::Error::Kind kind = BAD;
    } cases[] = {
        {R"({})", "invalid network name \"\""},
        {R"({"Name":"a b"})", "invalid network name \"a b\""},
        // A refused name is the request's fault whatever words it holds.
        {R"({"Name":"x already exists"})", "invalid network name \"x already exists\""},
        {R"({"Name":"x not found"})", "invalid network name \"x not found\""},
        {R"({"Name":"x","Driver":"overlay"})", "Zarv supports only bridge networks, not overlay"},
        {R"({"Name":"x","IPAM":{"Config":[{"Subnet":"10.0.0.0/31"}]}})", "invalid subnet 10.0.0.0/31: Zarv supports prefixes from /8 to /30"},
        {R"({"Name":"x","IPAM":{"Config":[{"Subnet":"fd00::/127"}]}})", "invalid subnet fd00::/127: Zarv supports IPv6 prefixes from /1 to /126"},
        {R"({"Name":"x","IPAM":{"Config":[{"Subnet":"10.9.0.0/16"},{"Subnet":"junk"}]}})", "Zarv supports one IPv4 subnet per network"},
        {R"({"Name":"x","IPAM":{"Config":[{"Subnet":"10.9.0.1/16"}]}})", "invalid subnet 10.9.0.1/16: it should be 10.9.0.0/16"},
        {R"({"Name":"x","IPAM":{"Config":[{"Subnet":"10.9.0.0/16","IPRange":"10.9/8"}]}})",
         "invalid ip-range 10.9/8: invalid CIDR block notation"},
        {R"({"Name":"x","IPAM":{"Config":[{"Gateway":"10.0.0.1"}]}})", "invalid network config: an IP range or gateway needs a subnet"},
        {R"({"Name":"x","IPAM":{"Config":[{"Subnet":"10.9.0.0/16","Gateway":"10.8.0.1"}]}})",
         "invalid gateway 10.8.0.1: parent subnet 10.9.0.0/16 does not contain ip address 10.8.0.1"},
        {R"({"Name":"x","IPAM":{"Config":[{"Subnet":"172.16.0.0/12"}]}})", "invalid pool request: Pool overlaps with other one on this address space", TAKEN},
        {R"({"Name":"x","EnableIPv4":false})", "invalid network config: IPv4 or IPv6 must be enabled"},
        {R"({"Name":"first","Driver":"","IPAM":{"Driver":""}})", ""},
        {R"({"Name":"first"})", "network with name first already exists", TAKEN},
        {R"({"Name":"six","EnableIPv4":false,"EnableIPv6":true})", ""},
    };
    for (const auto& c : cases) {
        auto r = api::network_create(*b.engine, c.body);
        if (*c.error) {
            // This has to stop the test when the request was accepted, because the lines after it
            // read the error.
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().text(), c.error) << c.body;
            EXPECT_EQ(r.error().kind, c.kind) << c.body;
        } else {
            // gtest evaluates the streamed message only when the assertion fails, so error() is
            // not touched on success.
            ASSERT_TRUE(r) << c.body << ": " << r.error().text();
        }
    }
    auto first = api::network_inspect(*b.engine, "first");
    ASSERT_TRUE(first);
    // No subnet was asked for, so the engine chose this one. The refused requests before it must
    // not have used up a range.
    EXPECT_EQ((*first)["IPAM"]["Config"][0]["Subnet"], "172.18.0.0/16");
    auto six = api::network_inspect(*b.engine, "six");
    ASSERT_TRUE(six);
    EXPECT_EQ((*six)["EnableIPv4"], false);
    // With IPv4 off there is a single entry, the IPv6 one. Its subnet is picked by the engine from
    // the unique local range, so only the leading "fd" is compared.
    ASSERT_EQ((*six)["IPAM"]["Config"].size(), 1u);
    EXPECT_EQ((*six)["IPAM"]["Config"][0]["Subnet"].get<std::string>().substr(0, 2), "fd");
    EXPECT_EQ(api::network_inspect(*b.engine, "nope").error().text(), "network nope not found");
}

TEST(SystemHandlers, ConnectWhoseAttachFailsLeavesNothingOnDisk) {
    Booted b;
    ASSERT_TRUE(api::network_create(*b.engine, R"({"Name":"front","IPAM":{"Config":[{"Subnet":"10.9.0.0/16"}]}})"));
    std::string a(64, 'a'), c(64, 'c'), s(64, 'e');
    b.add(a, "one", eng::Status::Running);
    b.add(c, "two", eng::Status::Running);
    b.add(s, "off", eng::Status::Exited);
    // Subscribed before the first connect, so that the queue holds every event checked at the end.
    auto sub = b.engine->subscribe();
    // The %s is only a marker: body() copies the text and replaces those two characters with the
    // container's name, leaving the template intact for the next call.
    std::string ip = R"({"Container":"%s","EndpointConfig":{"IPAMConfig":{"IPv4Address":"10.9.0.5"}}})";
    auto body = [&](const std::string& who) {
        std::string t = ip;
        return t.replace(t.find("%s"), 2, who);
    };
    ASSERT_TRUE(ops::connect(*b.engine, body("one"), "front"));
    // The second asks for the address the first holds: the guest is never told, and the entry
    // is gone from memory and from the container file.
    auto clash = ops::connect(*b.engine, body("two"), "front");
    ASSERT_FALSE(clash);
    // Checked in the file and not in memory: the first container keeps its one extra network, and
    // the refused one must have none.
    for (const auto& rec : b.saved()) {
        if (rec.id == a) {
            EXPECT_EQ(rec.spec.extra_networks.size(), 1u);
        }
        if (rec.id == c) {
            EXPECT_TRUE(rec.spec.extra_networks.empty());
        }
    }
    // Connecting twice is a conflict, even though this request asks for no address.
    auto again = ops::connect(*b.engine, R"({"Container":"one"})", "front");
    EXPECT_EQ(again.error().kind, eng::Error::Kind::Conflict);
    // A stopped container is connected without the guest.
    int boots = b.guest.boots();
    ASSERT_TRUE(ops::connect(*b.engine, R"({"Container":"off"})", "front"));
    EXPECT_EQ(b.guest.boots(), boots);
    auto elsewhere = ops::disconnect(*b.engine, R"({"Container":"off"})", "host");
    ASSERT_FALSE(elsewhere);
    // The message shows the first 12 characters of the 64-character id.
    EXPECT_EQ(elsewhere.error().text(), "container eeeeeeeeeeee is not connected to network host");
    ASSERT_TRUE(ops::disconnect(*b.engine, R"({"Container":"off"})", "front"));
    // Just the three successful calls made events: "one" and "off" connecting, then "off" leaving.
    // Had the clash or the repeated connect sent one, the third would not be the disconnect.
    // try_recv does not wait, so each event must be queued by the time its call returns.
    EXPECT_EQ((*sub.queue->try_recv())["Action"], "connect");
    EXPECT_EQ((*sub.queue->try_recv())["Action"], "connect");
    EXPECT_EQ((*sub.queue->try_recv())["Action"], "disconnect");
}

TEST(SystemHandlers, UpdateChecksRestartPoliciesAndPruneCandidates) {
    Booted b;
    std::string id(64, 'b');
    eng::Spec auto_rm;
    auto_rm.auto_remove = true;
    b.add(id, "stopped", eng::Status::Exited);
    b.add(std::string(64, 'd'), "gone-soon", eng::Status::Exited, auto_rm);
    auto bad = ops::update(R"({"RestartPolicy":{"Name":"sometimes"}})", *b.engine, "stopped");
    EXPECT_EQ(bad.error().text(), "invalid restart policy sometimes");
    // A container that is removed on exit cannot also be restarted, so the two settings exclude
    // each other. The check looks at the stored spec, as the request itself holds only the policy.
    auto rm = ops::update(R"({"RestartPolicy":{"Name":"always"}})", *b.engine, "gone-soon");
    EXPECT_EQ(rm.error().text(), "can't create 'AutoRemove' container with restart policy");
    ASSERT_TRUE(ops::update(R"({"Memory":67108864,"RestartPolicy":{"Name":"on-failure","MaximumRetryCount":3}})", *b.engine, "stopped"));
    // An empty policy name means no change. The stored record below must still hold on-failure
    // with 3 retries, and the 64 MiB memory limit (67108864 bytes) that this request leaves out.
    ASSERT_TRUE(ops::update(R"({"RestartPolicy":{"Name":""},"PidsLimit":-1})", *b.engine, "stopped"));
    EXPECT_EQ(b.guest.boots(), 0);  // a stopped container's update never needs the guest
    for (const auto& rec : b.saved())
        if (rec.id == id) {
            EXPECT_EQ(rec.spec.restart, (eng::RestartPolicy{"on-failure", 3}));
            EXPECT_EQ(rec.spec.limits.memory_max, 67108864u);
        }
    EXPECT_EQ(ops::update("{", *b.engine, "stopped").error().kind, eng::Error::Kind::BadRequest);

    constexpr std::array<std::string_view, 3> keys{"label", "label!", "until"};
    // One fixed time serves both the ages and the cutoffs, so the results do not depend on how
    // long the test takes. From here on the candidates come from a plain list and no engine is
    // involved.
    auto now = eng::Clock::now();
    eng::Spec labelled;
    labelled.labels = {{"a", "b"}};
    std::vector<eng::ContainerCopy> st;
    // The id is one character repeated 64 times, so its first character is enough to tell the
    // containers apart in the results.
    auto put = [&](char c, eng::Status s, std::chrono::hours age, eng::Spec spec = {}) {
        eng::ContainerCopy x;
        x.id = std::string(64, c);
        x.status = s;
        x.created = now - age;
        x.spec = std::move(spec);
        st.push_back(std::move(x));
    };
    put('1', eng::Status::Exited, std::chrono::hours(25), labelled);
    put('2', eng::Status::Created, std::chrono::hours(1));
    // The oldest of the three, but running, so no filter may ever choose it.
    put('3', eng::Status::Running, std::chrono::hours(48));
    // A cutoff as Unix seconds, two hours back: container 1 at 25 hours is older and is chosen,
    // container 2 at one hour is not.
    auto old_secs = std::to_string(eng::to_ns(now - std::chrono::hours(2)) / 1'000'000'000);
    struct Case {
        std::string filters;
        // "1h30m" and "1d" are expected to choose nothing, although container 1 is 25 hours old. A
        // cutoff that is not understood must not turn into one that matches everything, since the
        // chosen containers get removed.
        std::string want;  // first characters of the chosen ids, sorted
    } cases[] = {
        {"{}", "12"},
        {R"({"until":["24h"]})", "1"},
        {R"({"until":[")" + old_secs + R"("]})", "1"},
        {R"({"until":["1h30m"]})", ""},
        {R"({"until":["1d"]})", ""},
        {R"({"label":["a=b"]})", "1"},
        {R"({"label!":["a"]})", "2"},
    };
    for (const auto& c : cases) {
        auto ids = ops::prune_candidates(st, parsed(c.filters, keys), now);
        std::string got;
        for (const auto& x : ids) got += x[0];
        // Sorted because the order of the candidates is not part of what is tested.
        std::ranges::sort(got);
        EXPECT_EQ(got, c.want) << c.filters;
    }
    // The status key is not among those prune accepts, and the whole request is refused. Ignoring
    // the key would prune more than was asked for.
    EXPECT_FALSE(ops::container_prune({{"filters", R"({"status":["exited"]})"}}, *b.engine));
}

TEST(SystemHandlers, CommitRefusesABadNameBeforeStoringAnything) {
    Booted b;
    b.add(std::string(64, 'f'), "box", eng::Status::Exited);
    zarv::daemon::http::Request r;
    // Spaces and capital letters are not allowed in a repository name, so the reference is refused
    // although the container exists.
    r.pairs = {{"container", "box"}, {"repo", "Not A Repo"}};
    auto c = ops::commit(r, *b.engine);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, eng::Error::Kind::BadRequest);
    EXPECT_TRUE(c.error().text().starts_with("invalid reference format: ")) << c.error().text();
    EXPECT_TRUE(b.engine->store().images()->empty());
    // The blob folder may be missing or present but empty; either way no layer or config was
    // written before the refusal.
    EXPECT_FALSE(std::filesystem::exists(b.data.path() / "blobs/sha256") &&
                 !std::filesystem::is_empty(b.data.path() / "blobs/sha256"));
    r.pairs = {{"container", "nobody"}};
    EXPECT_EQ(ops::commit(r, *b.engine).error().text(), "No such container: nobody");
}

TEST(SystemHandlers, SettingsRefusalsNeverShowAProxyPassword) {
    Booted b;
    auto p = api::set_proxy(R"({"mode":"custom","http":"  ht!tp://user:s3cret@proxy:3128  "})");
    ASSERT_FALSE(p);
    // The message may quote the address only without its password, since such errors end up in
    // front of users and in logs.
    EXPECT_EQ(p.error().text().find("s3cret"), std::string::npos) << p.error().text();
    EXPECT_TRUE(p.error().text().starts_with("http proxy: not a proxy address: ")) << p.error().text();
    EXPECT_EQ(api::set_proxy(R"({"mode":"auto"})").error().text(), "mode must be system, custom or none");
    // The address is trimmed and kept even though the mode is system. "containers" is the string
    // "true" and not a boolean, so it counts as false.
    auto saved = api::set_proxy(R"({"mode":"system","http":"  odd text  ","containers":"true"})");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ((*saved)["settings"]["http"], "odd text");
    EXPECT_EQ((*saved)["settings"]["containers"], false);

    // Only the text before the upper limit is compared, so the test does not depend on what that
    // limit is. Zero and the fraction 2.5 get the same refusal.
    EXPECT_TRUE(api::set_resources(R"({"cpus":0,"memory_mib":2048})").error().text().starts_with("cpus must be 1 to "));
    EXPECT_TRUE(api::set_resources(R"({"cpus":2.5,"memory_mib":2048})").error().text().starts_with("cpus must be 1 to "));
    // One below the minimum of 1024; the next call shows that the minimum itself is accepted.
    EXPECT_TRUE(api::set_resources(R"({"cpus":1,"memory_mib":1023})").error().text().starts_with("memory_mib must be 1024 to "));
    ASSERT_TRUE(api::set_resources(R"({"cpus":1,"memory_mib":1024})"));
    EXPECT_EQ(api::resources(*b.engine)["overridden"], true);
    // Ports end at 65535. The address must be a literal IPv4 one, so a host name is refused and
    // not looked up.
    EXPECT_EQ(api::k8s_forward(*b.engine, R"({"ip":"10.43.0.10","port":70000})").error().text(), "port must be a port number");
    EXPECT_EQ(api::k8s_forward(*b.engine, R"({"ip":"kube.local","port":80})").error().text(), "ip must be an IPv4 address");
}

}  // namespace
