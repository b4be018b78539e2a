// Health-check records, host options, bind sources and the volume file.
#include <fstream>
#include <gtest/gtest.h>

#include "daemon/binds/binds.hpp"
#include "daemon/health/health.hpp"
#include "daemon/hostopts/hostopts.hpp"
#include "daemon/volumes/volumes.hpp"
#include "support/process.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace hl = zarv::daemon::health;
namespace ho = zarv::daemon::hostopts;
namespace vo = zarv::daemon::volumes;
using nlohmann::json;
using Strings = std::vector<std::string>;

// The first word of the test picks how the command is built: CMD passes the words after it
// unchanged, and CMD-SHELL appends its text to the given shell, or to /bin/sh -c when that list is
// empty. NONE, an unknown first word, an empty list, and a CMD or CMD-SHELL with nothing after it
// give nullopt, so there is no command to run.
TEST(Health, Probe) {
    struct Case {
        Strings test, shell;
        std::optional<Strings> want;
    };
    const std::vector<Case> table = {
        {{"CMD-SHELL", "curl -f x"}, {}, Strings{"/bin/sh", "-c", "curl -f x"}},
        {{"CMD-SHELL", "curl -f x"}, {"bash", "-lc"}, Strings{"bash", "-lc", "curl -f x"}},
        {{"CMD", "true", "1"}, {}, Strings{"true", "1"}},
        {{"NONE"}, {}, std::nullopt},
        {{"RUN", "x"}, {}, std::nullopt},
        {{"CMD"}, {}, std::nullopt},
        {{"CMD-SHELL"}, {}, std::nullopt},
        {{}, {}, std::nullopt},
    };
    for (const auto& c : table) EXPECT_EQ(hl::Healthcheck::probe(c.test, c.shell), c.want);
}

// Input is in nanoseconds. 3'725'500'000'000 is 3725.5 s, which splits into 1 h, 2 min and 5.5 s.
// Once hours appear, zero minutes and seconds are still printed, as in 1h0m0s. Below a second one
// smaller unit is used with a fraction, so 1'000'001 ns becomes 1.000001ms, with no trailing
// zeros.
TEST(Health, GoDuration) {
    const std::vector<std::pair<std::int64_t, std::string>> table = {
        {0, "0s"},
        {30'000'000'000, "30s"},
        {1'500'000'000, "1.5s"},
        {90'000'000'000, "1m30s"},
        {3'600'000'000'000, "1h0m0s"},
        {250'000'000, "250ms"},
        {1'500, "1.5µs"},
        {999, "999ns"},
        {1'000'001, "1.000001ms"},
        {3'725'500'000'000, "1h2m5.5s"},
    };
    for (const auto& [ns, want] : table) EXPECT_EQ(hl::go_duration(ns), want) << ns;
}

TEST(Health, ContainerFileForms) {
    hl::Healthcheck empty;
    std::string out;
    empty.write(out);
    EXPECT_EQ(out, "{}");
    EXPECT_EQ(hl::Healthcheck::read(out), empty);

    // The values are given by position. The third number is zero and is missing from the written
    // object, between Timeout and StartInterval, while the negative Timeout is kept: zero is what
    // counts as unset, not every value below one.
    hl::Healthcheck full{{"CMD", "true"}, 5, -1, 0, 7, 2};
    out.clear();
    full.write(out);
    EXPECT_EQ(out, R"({"Test":["CMD","true"],"Interval":5,"Timeout":-1,"StartInterval":7,"Retries":2})");
    EXPECT_EQ(hl::Healthcheck::read(out), full);
    // The same record is also accepted as an array. There the members are known by position alone,
    // so the zero that the object form leaves out has to be present.
    EXPECT_EQ(hl::Healthcheck::read(R"([["CMD","true"],5,-1,0,7,2])"), full);
    EXPECT_EQ(hl::Healthcheck::read(R"({"Test":[],"Color":1})"), empty);
    auto five = hl::Healthcheck::read("5");
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().kind, util::Kind::invalid_data);
    // The column is that of the last character read when the error is noticed, here the single
    // digit. In the same way, the missing FailingStreak below is reported at column 21, the
    // closing brace of that text.
    EXPECT_EQ(five.error().message, "invalid type: integer `5`, expected struct Healthcheck at line 1 column 1");
    // This goes to the generic reader with the field table of the health check, without passing
    // through Healthcheck::read. The message it gives carries no line and column.
    auto dup = util::json_reader::read(R"({"Retries":1,"Retries":2})", util::json_reader::Shape::of(hl::HEALTHCHECK));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `Retries`");

    hl::Health h;
    h.status = "healthy";
    h.failing_streak = 1;
    // Seven results go in and the log keeps the newest five, so s0 and s1 fall out at the front
    // and s2 becomes the oldest. The log therefore stays in time order, with the latest probe at
    // the back.
    for (int i = 0; i < 7; ++i) h.record({"s" + std::to_string(i), "e", i, "out\n"});
    ASSERT_EQ(h.log.size(), 5u);
    EXPECT_EQ(h.log.front().start, "s2");
    out.clear();
    h.write(out);
    EXPECT_EQ(hl::Health::read(out), h);
    EXPECT_EQ(h.to_json(), json::parse(out));  // the API form has the same members
    EXPECT_EQ(hl::Health::from_json(h.to_json()), h);
    // Log may be absent and then reads as an empty list, but Status alone is not enough: the next
    // check shows that FailingStreak is required.
    auto no_log = hl::Health::read(R"({"Status":"starting","FailingStreak":0})");
    ASSERT_TRUE(no_log);
    EXPECT_TRUE(no_log->log.empty());
    EXPECT_EQ(hl::Health::read(R"({"Status":"starting"})").error().message,
              "missing field `FailingStreak` at line 1 column 21");
    EXPECT_EQ(hl::Health::read(R"(["starting"])").error().message,
              "invalid length 1, expected struct Health with 3 elements at line 1 column 12");
    EXPECT_EQ(hl::Health::read(R"({"Status":"x","FailingStreak":0,"Log":{}})").error().message,
              "invalid type: map, expected a sequence at line 1 column 40");
    EXPECT_EQ(hl::Probe::read(R"({"Start":"a","End":"b","ExitCode":0})").error().message,
              "missing field `Output` at line 1 column 36");
}

TEST(Health, ApiForm) {
    // The API form is read leniently where the container file is strict. The 5 inside Test is
    // dropped, and the fractional Interval becomes 0, which to_json then leaves out like any unset
    // member. A value that is not an object at all is still refused.
    auto h = hl::Healthcheck::from_json(json::parse(R"({"Test":["CMD",5,"x"],"Interval":1.5,"Timeout":-3,"Retries":2})"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->test, (Strings{"CMD", "x"}));
    EXPECT_EQ(h->interval, 0);
    EXPECT_EQ(h->timeout, -3);
    EXPECT_EQ(h->retries, 2);
    EXPECT_EQ(h->to_json(), json::parse(R"({"Test":["CMD","x"],"Timeout":-3,"Retries":2})"));
    EXPECT_FALSE(hl::Healthcheck::from_json(json::parse("[]")));
    // The count is narrowed to 32 bits by clamping, so 99999999999 gives 4294967295 and does not
    // wrap around to a small number. A count of zero means unset and gives 3.
    EXPECT_EQ(hl::retries_or_default({{}, 0, 0, 0, 0, 99999999999}), 4294967295u);
    EXPECT_EQ(hl::retries_or_default({}), 3u);
}

TEST(HostOpts, GuestLines) {
    struct Case {
        std::string opts;
        bool host_net;
        Strings lines;
        // An empty string marks a row that must succeed. Otherwise lines is ignored and the error
        // text has to match exactly.
        std::string error;
    };
    // This line is added when the options set no nofile limit of their own. The row for core
    // therefore has two rlimit lines, while the row that sets nofile has just its own.
    const std::string nofile = "rlimit\t7\t1048576\t1048576";
    // A Hard limit of -1 turns into the largest unsigned 64-bit value. A sysctl name whose first
    // separator is a slash keeps its dots, which is how eth0.100 stays one path part. JSON object
    // keys are held sorted, so kernel.domainname comes out before kernel.shmmax. A device number
    // of 4294967296 is one past 32 bits and is refused. Members of the wrong JSON type count as
    // absent.
    const std::vector<Case> table = {
        {"null", false, {nofile}, ""},
        {R"({"Ulimits":[{"Name":"nofile","Soft":1024,"Hard":2048}]})", false, {"rlimit\t7\t1024\t2048"}, ""},
        {R"({"Ulimits":[{"Name":"core","Soft":0,"Hard":-1}]})", false, {"rlimit\t4\t0\t18446744073709551615", nofile}, ""},
        {R"({"Ulimits":[{"Name":"nofile","Soft":2048,"Hard":1024}]})", false, {},
         "ulimit soft limit must be less than or equal to hard limit: 2048 > 1024"},
        {R"({"Ulimits":[{"Name":"NOFILE"}]})", false, {}, "invalid ulimit type: NOFILE"},
        {R"({"Sysctls":{"net.ipv4.ip_forward":"1"}})", false, {nofile, "sysctl\tnet\tnet/ipv4/ip_forward\t1"}, ""},
        {R"({"Sysctls":{"net.ipv4.ip_forward":"1"}})", true, {},
         "sysctl \"net.ipv4.ip_forward\" not allowed in host network namespace"},
        {R"({"Sysctls":{"net/ipv4/conf/eth0.100/forwarding":1}})", false,
         {nofile, "sysctl\tnet\tnet/ipv4/conf/eth0.100/forwarding\t1"}, ""},
        {R"({"Sysctls":{"kernel.shmmax":"1","kernel.domainname":"x"}})", false,
         {nofile, "sysctl\tuts\tkernel/domainname\tx", "sysctl\tipc\tkernel/shmmax\t1"}, ""},
        {R"({"Sysctls":{"vm.swappiness":"1"}})", false, {}, "sysctl \"vm.swappiness\" is not in a separate kernel namespace"},
        {R"({"Sysctls":{"kernel.hostname":"1"}})", false, {},
         "sysctl \"kernel.hostname\" is not allowed as it conflicts with the OCI \"hostname\" field"},
        {R"({"Sysctls":{"net..x":"1"}})", false, {}, "invalid sysctl \"net..x\""},
        {R"({"Sysctls":{"net.x":"a\tb"}})", false, {}, "invalid value for sysctl \"net.x\""},
        {R"({"Devices":[{"PathOnHost":"/dev/fuse"}]})", false, {nofile, "device\t/dev/fuse\t/dev/fuse\trwm"}, ""},
        {R"({"Devices":[{"PathOnHost":"/dev/fuse","CgroupPermissions":""}]})", false,
         {nofile, "device\t/dev/fuse\t/dev/fuse\trwm"}, ""},
        {R"({"Devices":[{"PathOnHost":"/dev/fuse","CgroupPermissions":"rwmx"}]})", false, {}, "invalid device mode: rwmx"},
        {R"({"Devices":[{"PathOnHost":"dev/fuse"}]})", false, {}, "dev/fuse is not an absolute path"},
        {R"({"Devices":[{"PathOnHost":"/dev/../etc/x"}]})", false, {}, "invalid device path \"/dev/../etc/x\""},
        {R"({"DeviceCgroupRules":["c 10:200 rwm"]})", false, {nofile, "devrule\tc\t10\t200\trwm"}, ""},
        {R"({"DeviceCgroupRules":["c *:* m"]})", false, {nofile, "devrule\tc\t*\t*\tm"}, ""},
        {R"({"DeviceCgroupRules":["c 10:200  rwm"]})", false, {}, "invalid device cgroup format 'c 10:200  rwm'"},
        {R"({"DeviceCgroupRules":["d *:* rwm"]})", false, {}, "invalid device cgroup format 'd *:* rwm'"},
        {R"({"DeviceCgroupRules":["c 10 rwm"]})", false, {}, "invalid device cgroup format 'c 10 rwm'"},
        {R"({"DeviceCgroupRules":["c 4294967296:1 rwm"]})", false, {}, "invalid device cgroup format 'c 4294967296:1 rwm'"},
        {R"({"GroupAdd":"audio"})", false, {nofile, "group\taudio"}, ""},
        {R"({"GroupAdd":["audio",5,"1000"]})", false, {nofile, "group\taudio", "group\t1000"}, ""},
        {R"({"GroupAdd":["a:b"]})", false, {}, "invalid group \"a:b\""},
        {R"({"Ulimits":"x","Sysctls":[],"Devices":{}})", false, {nofile}, ""},
    };
    for (const auto& c : table) {
        auto r = ho::guest_lines(json::parse(c.opts), c.host_net);
        if (c.error.empty()) {
            // The error text is streamed only when the assertion fails, so error() is not asked of
            // a result that holds a value.
            ASSERT_TRUE(r) << c.opts << ": " << r.error().text();
            EXPECT_EQ(*r, c.lines) << c.opts;
        } else {
            ASSERT_FALSE(r) << c.opts;
            EXPECT_EQ(r.error().text(), c.error);
            EXPECT_EQ(r.error().kind, util::Kind::invalid_input) << c.opts;
        }
    }
}

TEST(HostOpts, DeviceRequestsAndInspect) {
    EXPECT_FALSE(ho::check_device_requests(json::parse(R"({"DeviceRequests":[]})")));
    EXPECT_FALSE(ho::check_device_requests(json::parse(R"({})")));
    // The result is an optional message: nothing means that no device was requested, whether the
    // list is empty or absent. The driver and the capabilities are quoted back from the request,
    // and an empty request falls back to an empty driver name and an empty list.
    EXPECT_EQ(ho::check_device_requests(json::parse(R"({"DeviceRequests":[{"Driver":"nvidia","Capabilities":[["gpu"]]}]})")),
              "could not select device driver \"nvidia\" with capabilities: [[\"gpu\"]]: Zarv does not support GPUs "
              "or other device requests");
    EXPECT_EQ(ho::check_device_requests(json::parse(R"({"DeviceRequests":[{}]})")),
              "could not select device driver \"\" with capabilities: []: Zarv does not support GPUs or other device "
              "requests");
    EXPECT_EQ(ho::inspect(nullptr, "Ulimits"), json::array());
    // A member that is present but null is handed back as null, whereas the absent Ulimits above
    // takes its default, an empty list.
    EXPECT_EQ(ho::inspect(json::parse(R"({"Sysctls":null})"), "Sysctls"), nullptr);
    EXPECT_EQ(ho::inspect(json::parse(R"({"GroupAdd":["a"]})"), "GroupAdd"), json::parse(R"(["a"])"));
    // Repeated letters pass, but four letters do not, even when each of them is permitted. The
    // empty string is refused here, although guest_lines takes an empty CgroupPermissions as rwm.
    EXPECT_TRUE(ho::valid_perms("rrm"));
    EXPECT_FALSE(ho::valid_perms(""));
    EXPECT_FALSE(ho::valid_perms("rwmr"));
}

TEST(Binds, Clean) {
    // An absolute path cannot climb above its root, so leading parent steps vanish. A relative one
    // has to keep them: in "../a/../../b" the first step stays, the second cancels "a", and the
    // third has nothing left to cancel, giving "../../b". Empty input stays empty, while "./"
    // becomes ".".
    const std::vector<std::pair<std::string, std::string>> table = {
        {"//var///run/docker.sock/", "/var/run/docker.sock"},
        {"/", "/"},
        {"///", "/"},
        {"", ""},
        {"a//b", "a/b"},
        // "." and ".." are resolved by the text, so a source names the folder it reaches.
        {"/a/../b", "/b"},
        {"/Users/../etc", "/etc"},
        {"/Users/me/./src/", "/Users/me/src"},
        {"/../../x", "/x"},
        {"../a/../../b", "../../b"},
        {"./", "."},
        {"/Users/ü/ß", "/Users/ü/ß"},
    };
    for (const auto& [in, want] : table) EXPECT_EQ(zarv::daemon::binds::clean(in), want) << in;
}

TEST(Volumes, Names) {
    for (std::string ok : {"data", "my_vol.1", "0abc"}) EXPECT_TRUE(vo::valid_name(ok)) << ok;
    testing_support::TempDir tmp;
    vo::Volumes t{{}, tmp / "volumes.json"};
    for (std::string bad : {"_data", ".hidden", "a b", ""}) {
        auto r = t.ensure_with(bad, nullptr, false, {});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "invalid volume name " + util::debug_quote(bad) + ": only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed");
        EXPECT_EQ(r.error().kind, util::Kind::invalid_input);
    }
    // A refused name must leave no trace: the check comes before the volume file is written, so
    // the file does not exist even after four attempts.
    EXPECT_FALSE(std::filesystem::exists(t.path));
}

TEST(Volumes, TheVolumeFile) {
    testing_support::TempDir tmp;
    vo::Volumes t{{}, tmp / "volumes.json"};
    auto a = t.ensure_with("a", json::parse(R"({"k":"v"})"), false, {});
    ASSERT_TRUE(a);
    // The options are passed in the order type, device, o and are written sorted by key, which
    // makes the file's text predictable. Volume a has no options, and for it the member is left
    // out altogether.
    auto b = t.ensure_with("b", nullptr, true, {{"type", "nfs"}, {"device", ":/export"}, {"o", "addr=x"}});
    ASSERT_TRUE(b);
    // The creation times come from the running call, so the expected text is built from the
    // returned volumes. Doubled braces are fmt's way to write a single one.
    auto text = testing_support::read_text(t.path);
    EXPECT_EQ(text, fmt::format(R"([{{"name":"a","created_ns":{},"labels":{{"k":"v"}},"anonymous":false}},)"
                                R"({{"name":"b","created_ns":{},"labels":null,"anonymous":true,)"
                                R"("options":{{"device":":/export","o":"addr=x","type":"nfs"}}}}])",
                                a->created_ns, b->created_ns));
    // Asking again returns the stored volume and writes nothing.
    std::filesystem::remove(t.path);
    // The name alone decides. Different labels and a different anonymous flag do not alter the
    // stored volume, and the file that was just removed is not written again, which proves that
    // this path skips the save.
    auto again = t.ensure_with("a", json::parse(R"({"other":"x"})"), true, {});
    EXPECT_EQ(*again, *a);
    EXPECT_FALSE(std::filesystem::exists(t.path));
    t.save();
    auto loaded = vo::decode(testing_support::read_text(t.path));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, t.list);
    EXPECT_TRUE((*loaded)[0].options.empty());
}

TEST(Volumes, Reading) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Unknown members are skipped with their values, and name and created_ns are required. A
    // missing field is reported at the brace that closes the object, column 13 in the second row,
    // and a repeated one at the end of its second key, column 19 in the third.
    const std::vector<Case> table = {
        {R"([{"name":"a","created_ns":1,"extra":[1,2]}])", ""},
        {R"([{"name":"a"}])", "missing field `created_ns` at line 1 column 13"},
        {R"([{"name":"a","name":"b","created_ns":1}])", "duplicate field `name` at line 1 column 19"},
        {R"([{"name":"a","created_ns":1,"anonymous":"yes"}])", "invalid type: string \"yes\", expected a boolean"},
        {R"([{"name":"a","created_ns":1,"options":{"o":1}}])", "invalid type: integer `1`, expected a string"},
        {R"({})", "invalid type: map, expected a sequence at line 1 column 2"},
        // Labels an older version let through, nested far deeper than a request may be: the file
        // still reads, so no volume is lost for one of them.
        {R"([{"name":"a","created_ns":1,"labels":{"k":)" + std::string(5000, '[') + std::string(5000, ']') + "}}]", ""},
    };
    for (const auto& c : table) {
        auto r = vo::decode(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(Volumes, LocalOptions) {
    struct Case {
        std::string opts;
        std::string error;
    };
    // An unknown option or a size is reported ahead of a missing type, as the rows with a single
    // size or color show. For CIFS a colon after the host counts as a port, but the colons within
    // a bracketed IPv6 address do not. JSON that is not an object is accepted.
    const std::vector<Case> table = {
        {R"({"type":"nfs","o":"addr=nas.local,rw","device":":/export"})", ""},
        {R"({"type":"nfs","o":"addr=nas.local,rw"})", "missing required option: \"device\""},
        {R"({"device":"/dev/x"})", "missing required option: \"type\""},
        {R"({"o":"rw","device":"x"})", "missing required option: \"type\""},
        {R"({"size":"1g"})", "quota size requested but no quota support"},
        {R"({"color":"x"})", "invalid option: \"color\""},
        {R"({"type":"a\tb","device":"x"})", "invalid value for option \"type\""},
        {R"({"type":"cifs","device":"//server:445/share"})", "port not allowed in CIFS device URL, include 'port' in 'o='"},
        {R"({"type":"cifs","device":"//server/share"})", ""},
        {R"({"type":"cifs","device":"//[fe80::1]/share"})", ""},
        {R"("not an object")", ""},
    };
    for (const auto& c : table) {
        auto r = vo::local_options(json::parse(c.opts));
        if (c.error.empty())
            EXPECT_TRUE(r) << c.opts << ": " << r.error().text();
        else
            EXPECT_EQ(r.error().text(), c.error) << c.opts;
    }
    // A value that is not a string is stored as an empty one under its key. The key still counts
    // as given, so no missing option is reported.
    EXPECT_EQ(vo::local_options(json::parse(R"({"type":5,"device":"d"})"))->at("type"), "");
}

TEST(Volumes, GuestMountFields) {
    auto resolve = [](std::string_view host) -> std::optional<std::string> {
        if (host == "nas.local") return "192.168.1.5";
        return std::nullopt;
    };
    EXPECT_EQ(vo::guest_mount_fields("addr=nas.local,rw", resolve), "addr=192.168.1.5,rw");
    // This resolver fails the test when it is called, because an address that is already numeric
    // must pass through without a lookup.
    EXPECT_EQ(vo::guest_mount_fields("addr=10.0.0.2,rw", [](std::string_view) -> std::optional<std::string> {
                  ADD_FAILURE() << "resolved a literal address";
                  return std::nullopt;
              }),
              "addr=10.0.0.2,rw");
    // The addr field is found at any place in the list, and a name that does not resolve leaves
    // the text unchanged.
    EXPECT_EQ(vo::guest_mount_fields("rw,addr=unknown", resolve), "rw,addr=unknown");
}
