// The container endpoints against an engine in this process: create's checks in their order,
// inspect and list of container records, and the stream and archive helpers.
#include "daemon/api/api.hpp"
#include "support/guest_setup.hpp"
#include "support/process.hpp"

namespace {

namespace api = zarv::daemon::api;
namespace engine = zarv::daemon::engine;
namespace http = zarv::daemon::http;
using nlohmann::json;
using testing_support::TempDir;

// Boots a fresh engine for each test on a store that holds the busybox image. Tests then go
// through create, or put records into the table with add and read them back through the API.
class ContainersApi : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion inside a helper only returns from that helper. This wrapper also ends
        // SetUp, so boot never dereferences a store that failed to load.
        ASSERT_NO_FATAL_FAILURE(testing_support::load_busybox(dir.path(), bb));
        engine::Engine::Options opts;
        opts.no_threads = true;
        auto booted = engine::Engine::boot(*bb.store, std::move(opts));
        ASSERT_TRUE(booted) << booted.error().text();
        e = *booted;
    }
    engine::Result<json> create(const json& body, http::Pairs query = {}) {
        http::Request r;
        r.method = "POST";
        r.path = "/containers/create";
        r.pairs = std::move(query);
        // A text body is sent as its raw characters. Dumping it would turn the single brace of the
        // broken-JSON row into a valid JSON string, and the parser's refusal would go untested.
        r.body = body.is_string() ? body.get<std::string>() : body.dump();
        return api::create(r, *e);
    }
    // A container record put straight into the table.
    engine::Container& add(const std::string& id, const std::string& name) {
        // The lock ends with this call, so a test can add several records in a row. The returned
        // reference lets the caller fill in what its case needs.
        auto st = e->lock();
        auto& c = st->containers[id];
        c.id = id;
        c.name = name;
        // The spec is changed through a function handed to edit, while reads elsewhere go through
        // the arrow operator.
        c.spec.edit([](engine::Spec& s) {
            s.image = "busybox";
            s.image_id = "sha256:" + std::string(64, 'b');
            s.network_mode = "bridge";
        });
        c.created = engine::Clock::now();
        return c;
    }
    TempDir dir;
    testing_support::LoadedBusybox bb;
    // Members are destroyed in reverse order, so this pointer is dropped before the store the
    // engine was booted on, and the folder goes last.
    std::shared_ptr<engine::Engine> e;
};

// Rows with two problems pin the order of the checks. With NetworkMode container:x, a filled Dns
// list gives the 400 conflict, while an empty one gets as far as the lookup and its 404. A check
// moved behind the lookup would therefore change the status of its row.
TEST_F(ContainersApi, CreateChecksInOrder) {
    struct Case {
        json body;
        std::uint16_t status;
        // Left empty for the broken-JSON row, where only the fixed start of the message is
        // compared because the rest depends on the parser.
        std::string message;
    } cases[] = {
        {json::object(), 400, "no image specified"},
        {json("{"), 400, ""},
        {{{"Image", ""}}, 400, "no image specified"},
        {{{"Image", "busybox"}, {"HostConfig", {{"NetworkMode", "container:"}}}}, 400,
         "Invalid network mode: invalid container format container:<name|id>"},
        {{{"Image", "busybox"}, {"HostConfig", {{"NetworkMode", "container:x"}, {"Dns", {"1.1.1.1"}}}}}, 400,
         "conflicting options: dns and the network mode"},
        {{{"Image", "busybox"}, {"HostConfig", {{"NetworkMode", "container:x"}, {"Dns", json::array()}}}}, 404,
         "No such container: x"},
        // What the docker tool sends: empty texts and collections count as not set.
        {{{"Image", "busybox"}, {"Hostname", ""}, {"MacAddress", ""}, {"ExposedPorts", json::object()},
          {"HostConfig", {{"NetworkMode", "container:x"}, {"PortBindings", json::object()}, {"PublishAllPorts", false}}}},
         404, "No such container: x"},
        {{{"Image", "busybox"}, {"Hostname", "h"}, {"HostConfig", {{"NetworkMode", "container:x"}}}}, 400,
         "conflicting options: hostname and the network mode"},
        {{{"Image", "busybox"}, {"HostConfig", {{"NetworkMode", "nonet"}}}}, 404, "network nonet not found"},
        {{{"Image", "busybox"}, {"MacAddress", "aa:bb"}}, 400, "invalid MAC address: aa:bb"},
        {{{"Image", "busybox"}, {"MacAddress", "aa:bb:cc:dd:ee:ff"}, {"HostConfig", {{"NetworkMode", "host"}}}}, 400,
         "conflicting options: mac-address and the network mode"},
        {{{"Image", "busybox"}, {"HostConfig", {{"Links", {"db:"}}}}}, 400, "invalid link: db:"},
        {{{"Image", "busybox"}, {"HostConfig", {{"Links", {"/db:/app/db"}}}}}, 404, "could not get container for db"},
        {{{"Image", "busybox"}, {"StopSignal", "0"}}, 400, "Invalid signal: 0"},
        {{{"Image", "nope"}}, 404, "No such image: nope"},
        {{{"Image", "busybox"}, {"Healthcheck", {{"Interval", 500000}}}}, 400, "Interval in Healthcheck cannot be less than 1ms"},
        {{{"Image", "busybox"}, {"Healthcheck", {{"Timeout", -1}}}}, 400, "Timeout in Healthcheck cannot be less than 1ms"},
        {{{"Image", "busybox"}, {"Healthcheck", {{"Retries", -1}}}}, 400, "Retries in Healthcheck cannot be negative"},
        {{{"Image", "busybox"}, {"HostConfig", {{"Binds", {"nocolon"}}}}}, 400, "invalid volume specification: nocolon"},
        {{{"Image", "busybox"}, {"HostConfig", {{"Binds", {"/a:/b:ro:x"}}}}}, 400, "invalid volume specification: /a:/b:ro:x"},
        {{{"Image", "busybox"}, {"HostConfig", {{"Binds", {"/opt:rel"}}}}}, 400, "invalid mount target rel: must be an absolute path"},
        {{{"Image", "busybox"}, {"HostConfig", {{"Mounts", {{{"Type", "npipe"}, {"Target", "/x"}}}}}}}, 400,
         "Zarv does not support npipe mounts"},
        {{{"Image", "busybox"}, {"HostConfig", {{"PortBindings", {{"80/sctp", json::array()}}}}}}, 400,
         "Zarv forwards TCP and UDP ports, not 80/sctp"},
        {{{"Image", "busybox"}, {"HostConfig", {{"PortBindings", {{"80", {{{"HostPort", "8000-8010"}}}}}}}}}, 400,
         "invalid host port 8000-8010"},
        {{{"Image", "busybox"}, {"HostConfig", {{"NetworkMode", "none"}, {"PortBindings", {{"80", json::array({json::object()})}}}}}},
         400, "a container with --network none cannot publish ports"},
        {{{"Image", "busybox"}, {"HostConfig", {{"RestartPolicy", {{"Name", "sometimes"}}}}}}, 400, "invalid restart policy sometimes"},
        {{{"Image", "busybox"}, {"HostConfig", {{"AutoRemove", true}, {"RestartPolicy", {{"Name", "always"}}}}}}, 400,
         "can't create 'AutoRemove' container with restart policy"},
        {{{"Image", "busybox"}, {"HostConfig", {{"CapAdd", {"FLY"}}}}}, 400, "unknown capability: \"FLY\""},
    };
    for (const auto& c : cases) {
        auto r = create(c.body);
        // Every row must be refused. The body is printed because the rows have no names.
        ASSERT_FALSE(r) << c.body.dump();
        EXPECT_EQ(api::status_of(r.error()), c.status) << c.body.dump();
        if (!c.message.empty()) EXPECT_EQ(r.error().text(), c.message) << c.body.dump();
        else EXPECT_TRUE(r.error().text().starts_with("invalid JSON: ")) << r.error().text();
    }
    // A body that passes every check reaches the engine's create.
    auto ok = create({{"Image", "busybox"}, {"HostConfig", {{"AutoRemove", true}, {"RestartPolicy", {{"Name", "no"}}}}}});
    // Restart policy "no" goes together with AutoRemove, unlike "always" in the table. Past the
    // checks only an Io failure is accepted, so a refusal by any check still fails the test.
    EXPECT_TRUE(ok || ok.error().kind == engine::Error::Kind::Io) << ok.error().text();
}

// Inspects a record that was never started, so most of the expected values are the defaults the
// API fills in for fields the record leaves alone.
TEST_F(ContainersApi, InspectOfACreatedContainer) {
    std::string id(64, 'a');
    {
        auto& c = add(id, "web");
        c.spec.edit([](engine::Spec& s) {
            s.cmd = {"sh"};
            s.limits.cpu_weight = 1;
            s.limits.cpu_quota = 50000;
            s.limits.cpu_period = 100000;
            // A link holds the other container's id, its name and the alias. Inspect shows the
            // last two around this container's own name, as /db:/web/database, and leaves the id
            // out.
            s.links = {{std::string(64, 'c'), "db", "database"}};
        });
    }
    auto o = api::container_inspect(*e, "web");
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ((*o)["State"]["Status"], "created");
    EXPECT_EQ((*o)["State"]["Running"], false);
    // A container that has not started reports the zero time rather than null or an empty text.
    EXPECT_EQ((*o)["State"]["StartedAt"], "0001-01-01T00:00:00Z");
    EXPECT_EQ((*o)["Path"], "sh");
    // The command's first word becomes Path and the rest Args. With one word Args is an empty
    // list, not null, while an entrypoint that is not set is null.
    EXPECT_EQ((*o)["Args"], json::array());
    EXPECT_TRUE((*o)["Config"]["Entrypoint"].is_null());
    // With no hostname in the spec, the first 12 characters of the id are shown.
    EXPECT_EQ((*o)["Config"]["Hostname"], id.substr(0, 12));
    // The weight is turned back into Docker's share scale, where the lowest weight, 1, matches the
    // lowest share count, 2.
    EXPECT_EQ((*o)["HostConfig"]["CpuShares"], 2);
    // Quota over period gives the CPUs in billionths: 50000 / 100000 is half a CPU, or 500000000.
    EXPECT_EQ((*o)["HostConfig"]["NanoCpus"], 500000000);
    // The record sets no size, so the default of 64 MiB is shown: 64 * 1024 * 1024 = 67108864.
    EXPECT_EQ((*o)["HostConfig"]["ShmSize"], 67108864);
    EXPECT_TRUE((*o)["HostConfig"]["PidsLimit"].is_null());
    EXPECT_EQ((*o)["HostConfig"]["Links"], json::array({"/db:/web/database"}));
    EXPECT_EQ((*o)["Name"], "/web");
    EXPECT_EQ((*o)["NetworkSettings"]["Ports"], json::object());
    EXPECT_TRUE((*o)["NetworkSettings"]["Networks"]["bridge"]["IPAMConfig"].is_null());
    auto missing = api::container_inspect(*e, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such container: nope");
}

TEST_F(ContainersApi, ListFiltersAndStatus) {
    // Taken before the records are added, so the real age at listing time is slightly above the 61
    // seconds set below. The text stays at one minute until 120 seconds have passed.
    auto now = engine::Clock::now();
    {
        auto& up = add(std::string(64, '1'), "web-1");
        up.status = engine::Status::Running;
        up.started = now - std::chrono::seconds(61);
        up.spec.edit([](engine::Spec& s) { s.labels = {{"a", "1"}}; });
        auto& down = add(std::string(64, '2'), "db");
        down.status = engine::Status::Exited;
        // No finish time is set, which is why the status text further down ends in "Less than a
        // second ago".
        down.exit_code = 3;
        auto& paused = add(std::string(64, '3'), "cache");
        paused.status = engine::Status::Running;
        // Pausing is a flag beside the status, which stays Running. The default list therefore
        // shows this container, but the status filter counts it as paused and not as running.
        paused.paused = true;
    }
    auto names = [&](http::Pairs q) {
        auto rows = api::list(q, *e);
        EXPECT_TRUE(rows) << rows.error().text();
        std::vector<std::string> out;
        for (const auto& r : *rows) out.push_back(r["Names"][0]);
        // Sorted so that the comparisons don't depend on the order in which the list returns its
        // rows.
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names({}), (V{"/cache", "/web-1"}));
    EXPECT_EQ(names({{"all", "1"}}), (V{"/cache", "/db", "/web-1"}));
    // The text TRUE does not switch the option on, so the exited container stays hidden.
    EXPECT_EQ(names({{"all", "TRUE"}}), (V{"/cache", "/web-1"}));
    // Asking for exited containers by status or by exit code finds them without the all option.
    EXPECT_EQ(names({{"filters", R"({"status":["exited"]})"}}), (V{"/db"}));
    EXPECT_EQ(names({{"filters", R"({"exited":["3"]})"}}), (V{"/db"}));
    // An exit code that is not a number matches nothing and is no error, unlike the unknown health
    // value below.
    EXPECT_EQ(names({{"filters", R"({"exited":["abc"]})"}}), V{});
    EXPECT_EQ(names({{"filters", R"({"status":["paused"]})"}}), (V{"/cache"}));
    EXPECT_EQ(names({{"filters", R"({"status":["running"]})"}}), (V{"/web-1"}));
    // The pattern is anchored, yet it matches, so the name is also tried without the leading slash
    // it is listed with.
    EXPECT_EQ(names({{"filters", R"({"name":["^web"]})"}}), (V{"/web-1"}));
    EXPECT_EQ(names({{"filters", R"({"label":["a=1"]})"}}), (V{"/web-1"}));
    // The records store the image as plain busybox, so the missing tag has to count as latest for
    // this to match.
    EXPECT_EQ(names({{"all", "1"}, {"filters", R"({"ancestor":["busybox:latest"]})"}}), (V{"/cache", "/db", "/web-1"}));
    // Containers without a health check count as none. This filter does not bring in exited ones,
    // so db is absent.
    EXPECT_EQ(names({{"filters", R"({"health":["none"]})"}}), (V{"/cache", "/web-1"}));
    auto bad = api::list({{"filters", R"({"health":["bogus"]})"}}, *e);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Unrecognised filter value for health: bogus");
    EXPECT_EQ(api::list({{"filters", R"({"foo":["x"]})"}}, *e).error().text(), "invalid filter 'foo'");
    auto rows = *api::list({{"all", "1"}}, *e);
    for (const auto& r : rows) {
        std::string name = r["Names"][0], status = r["Status"];
        if (name == "/web-1") {
            // 61 / 60 is cut to 1, and the unit keeps its plural form.
            EXPECT_EQ(status, "Up 1 minutes");
        } else if (name == "/db") {
            EXPECT_EQ(status, "Exited (3) Less than a second ago");
        } else {
            EXPECT_TRUE(status.ends_with("(Paused)")) << status;
        }
    }
}

TEST_F(ContainersApi, SetEnvironment) {
    std::string id(64, 'e');
    // The old entry shows that a successful call replaces the whole list: OLD=1 must be gone
    // afterwards.
    add(id, "web").spec.edit([](engine::Spec& s) { s.env = {"OLD=1"}; });
    struct Case {
        std::string body;
        std::string message;
    } bad[] = {
        {"{", ""},
        {R"({"env":7})", "env must be a list of NAME=value"},
        {R"({})", "env must be a list of NAME=value"},
        {R"({"env":["=x"]})", "\"=x\" is not NAME=value"},
        {R"({"env":["NOVALUE"]})", "\"NOVALUE\" is not NAME=value"},
        {R"({"env":["A B=1"]})", "\"A B=1\" is not NAME=value"},
    };
    for (const auto& c : bad) {
        auto r = api::set_env(c.body, *e, id);
        ASSERT_FALSE(r) << c.body;
        // All of these refusals are client errors, and the record must still be found by its id
        // for them to be about the body.
        EXPECT_EQ(api::status_of(r.error()), 400);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().text(), c.message);
        }
    }
    EXPECT_EQ(api::set_env(R"({"env":["A=1"]})", *e, "nope").error().text(), "No such container: nope");
    // The name ends at the first equals sign, so A== sets A to "=" and B= sets B to an empty
    // value. The number is skipped without an error.
    ASSERT_TRUE(api::set_env(R"({"env":["A==",7,"B="]})", *e, "web"));
    // The lock taken here lasts only to the end of the statement, so the next call finds it free.
    EXPECT_EQ(e->lock()->containers.at(id).spec->env, (std::vector<std::string>{"A==", "B="}));
    // A single text is taken as a list of one.
    ASSERT_TRUE(api::set_env(R"({"env":"C=3"})", *e, id));
    EXPECT_EQ(e->lock()->containers.at(id).spec->env, (std::vector<std::string>{"C=3"}));
}

// The current time is passed in, so each age is exact and no text depends on how long the test
// runs.
TEST(ContainerHelpers, StatusTexts) {
    auto now = engine::Clock::now();
    auto ago = [&](int s) { return api::status_text(now - std::chrono::seconds(s), now); };
    EXPECT_EQ(api::status_text(std::nullopt, now), "Less than a second");
    // A start time in the future must not give a negative age.
    EXPECT_EQ(api::status_text(now + std::chrono::seconds(5), now), "Less than a second");
    EXPECT_EQ(ago(1), "Less than a second");
    EXPECT_EQ(ago(2), "2 seconds");
    EXPECT_EQ(ago(61), "1 minutes");
    // Units are cut, not rounded: 90 minutes is 1 hours.
    EXPECT_EQ(ago(90 * 60), "1 hours");
    EXPECT_EQ(ago(3 * 86400), "3 days");
}

TEST(ContainerHelpers, FramesAndPaths) {
    // A header has 8 bytes: the stream number, three zeros, then the length with its high byte
    // first. 300 is 0x012c, so it ends in 01 2c. The explicit size keeps the zero bytes in the
    // expected text.
    EXPECT_EQ(api::frame_header(1, 5), std::string("\x01\0\0\0\0\0\0\x05", 8));
    EXPECT_EQ(api::frame_header(2, 300), std::string("\x02\0\0\0\0\0\x01\x2c", 8));
    // Going up stops at the root, and inner dots and doubled slashes disappear. A final slash or
    // "/." is kept, so a caller can still tell /dir/. from /dir.
    struct P {
        const char* in;
        const char* out;
    } paths[] = {{"/", "/"},         {"", "/"},           {"/etc/passwd", "/etc/passwd"}, {"../../etc", "/etc"},
                 {"/a/../../b", "/b"}, {"/a/./b/", "/a/b/"}, {"/dir/.", "/dir/."},           {"a//b", "/a/b"},
                 {"/.", "/."},       {"/a/../.", "/."}};
    for (const auto& p : paths) EXPECT_EQ(api::container_path(p.in).value(), p.out) << p.in;
    // The length is given because a plain literal would end at the NUL, and the path would pass as
    // /a.
    EXPECT_FALSE(api::container_path(std::string_view("/a\0b", 4)));
    // The guest's error prefix picks the status and is cut from the text. An error without a known
    // prefix is a 400, unless its wording says there is no such container.
    EXPECT_EQ(api::status_of(engine::guest_error("notfound: no such file")), 404);
    EXPECT_EQ(engine::guest_error("notfound: no such file").text(), "no such file");
    EXPECT_EQ(api::status_of(engine::guest_error("notdir: x")), 400);
    EXPECT_EQ(api::status_of(engine::guest_error("guest says no such container here")), 404);
    EXPECT_EQ(api::status_of(engine::guest_error("other")), 400);
}

TEST(ContainerHelpers, PortsLimitsAndEndpoints) {
    json body = {{"ExposedPorts", {{"443/tcp", json::object()}, {"80/tcp", json::object()}, {"53/udp", json::object()}}},
                 {"HostConfig",
                  {{"PublishAllPorts", true},
                   {"PortBindings", {{"80/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "8080"}}}}, {"53/udp", {{}, {{"HostPort", ""}}}}}}}}};
    json image = {{"config", {{"ExposedPorts", {{"8080", json::object()}, {"bad/x", json::object()}}}}}};
    auto b = api::port_bindings(body, image);
    ASSERT_TRUE(b) << b.error().text();
    // Two for 53/udp, one for 80, then 443 and 8080, which have no binding and are added by
    // PublishAllPorts. The image's malformed key is skipped. The result is ordered by container
    // port, and host port 0 means none was chosen.
    ASSERT_EQ(b->size(), 5u);
    EXPECT_EQ((*b)[0], (zarv::daemon::ports::Binding{53, "udp", "", 0}));
    EXPECT_EQ((*b)[2], (zarv::daemon::ports::Binding{80, "tcp", "127.0.0.1", 8080}));
    EXPECT_EQ((*b)[3], (zarv::daemon::ports::Binding{443, "tcp", "", 0}));
    EXPECT_EQ((*b)[4], (zarv::daemon::ports::Binding{8080, "tcp", "", 0}));
    // The request's and the image's ports are merged, sorted and freed of duplicates. UDP ports
    // are left out.
    EXPECT_EQ(api::exposed_ports({{"ExposedPorts", {{"8080/tcp", {}}, {"53/udp", {}}}}}, {{"config", {{"ExposedPorts", {{"80/tcp", {}}, {"8080", {}}}}}}}),
              (std::vector<std::uint16_t>{80, 8080}));

    // 1.5 CPUs over the default period of 100000 give a quota of 150000. Shares from 2 to 262144
    // are scaled to weights from 1 to 10000: 1 + 1022 * 9999 / 262142 is cut to 39. A memory limit
    // of 0 and a process limit of -1 both come out as 0.
    auto l = api::limits_from({{"NanoCpus", 1500000000}, {"CpuShares", 1024}, {"Memory", 0}, {"PidsLimit", -1}}, {});
    EXPECT_EQ(l.cpu_quota, 150000u);
    EXPECT_EQ(l.cpu_period, 100000u);
    EXPECT_EQ(l.cpu_weight, 39u);
    EXPECT_EQ(l.memory_max, 0u);
    EXPECT_EQ(l.pids_max, 0u);
    // An explicit quota and period win over NanoCpus.
    l = api::limits_from({{"NanoCpus", 1500000000}, {"CpuQuota", 50000}, {"CpuPeriod", 200000}, {"CpuShares", 262144}}, {});
    EXPECT_EQ(l.cpu_quota, 50000u);
    EXPECT_EQ(l.cpu_period, 200000u);
    EXPECT_EQ(l.cpu_weight, 10000u);

    // The health check is merged field by field: the retries come from the request, the test and
    // interval from the image.
    auto h = api::healthcheck_from({{"Healthcheck", {{"Retries", 5}}}},
                                   {{"config", {{"Healthcheck", {{"Test", {"CMD", "true"}}, {"Interval", 2000000000}}}}}});
    // Two questions: whether reading succeeded, and whether there is a health check at all.
    ASSERT_TRUE(h && *h);
    EXPECT_EQ((*h)->test, (std::vector<std::string>{"CMD", "true"}));
    EXPECT_EQ((*h)->interval, 2000000000);
    EXPECT_EQ((*h)->retries, 5);

    EXPECT_EQ(api::endpoint_address({{"IPAMConfig", {{"IPv4Address", "10.0.0.300"}}}}).error().text(), "invalid IPv4 address: 10.0.0.300");
    // Leading zeros are refused, though the number itself would be in range.
    EXPECT_EQ(api::endpoint_address({{"IPAMConfig", {{"IPv4Address", "10.0.0.01"}}}}).error().text(), "invalid IPv4 address: 10.0.0.01");
    // An empty address counts as not set.
    EXPECT_TRUE(api::endpoint_address({{"IPAMConfig", {{"IPv6Address", ""}}}}));
    EXPECT_EQ(api::endpoint_address({{"MacAddress", "aa:bb:cc:dd:ee"}}).error().text(), "invalid MAC address: aa:bb:cc:dd:ee");
}

TEST(ContainerHelpers, ExecInspect) {
    engine::Exec x;
    x.id = "e1";
    x.container_id = "c1";
    x.config.cmd = {"sh", "-c", "true"};
    x.running = true;
    json o = api::exec_inspect(x);
    // There is no exit code while the process runs, so null is shown instead of a misleading 0.
    EXPECT_TRUE(o["ExitCode"].is_null());
    EXPECT_EQ(o["Running"], true);
    EXPECT_EQ(o["ProcessConfig"]["entrypoint"], "sh");
    EXPECT_EQ(o["ProcessConfig"]["arguments"], json::array({"-c", "true"}));
    // With no command there is no first word to take, and the entrypoint must become null.
    x.config.cmd.clear();
    EXPECT_TRUE(api::exec_inspect(x)["ProcessConfig"]["entrypoint"].is_null());
}

}  // namespace
