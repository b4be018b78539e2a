// The container file's records: the exact compact form, and the strict reader.
#include <gtest/gtest.h>

#include "daemon/engine/engine.hpp"

namespace eng = zarv::daemon::engine;

namespace {

// The shared record for the round trip and the full golden test. It mixes values that are easy to
// lose in writing: text that needs escapes, negative numbers, set but empty optionals, and a
// `started_ns` left unset so that it is written as null. Both tests depend on these exact values.
eng::Saved sample() {
    eng::Saved r;
    r.id = std::string(64, 'a');
    r.name = "web";
    r.spec.image = "nginx:latest";
    r.spec.image_id = "sha256:" + std::string(64, 'b');
    r.spec.cmd = {"nginx", "-g", "daemon off;"};
    // The quote and the newline must come out escaped.
    r.spec.env = {"A=\"x\"\n"};
    r.spec.network_mode = "bridge";
    // Parsed with "b" first but written with "a" first, because the JSON library keeps object keys
    // sorted.
    r.spec.labels = nlohmann::json::parse(R"({"b":"1","a":"2"})");
    r.spec.restart = {"always", 0};
    r.spec.ports = {{80, "tcp", "", 8080}};
    r.spec.exposed = {80, 443};
    // A negative timeout is a value of its own, distinct from an unset one, which is written as
    // null.
    r.spec.stop_timeout = -1;
    r.spec.console_size = std::pair<std::uint16_t, std::uint16_t>(24, 80);
    // A healthcheck that is present but has nothing set is written as {}, where an absent one is
    // null.
    r.spec.healthcheck = zarv::daemon::health::Healthcheck{};
    r.spec.log_config.config = {{"max-size", "10m"}};
    r.spec.extra_networks = {{"front", {"w"}, "", "", ""}};
    r.spec.links = {{"c" + std::string(63, '0'), "db", "db"}};
    r.layers = {"sha256:" + std::string(64, 'c')};
    r.created_ns = 1700000000000000000ull;
    r.status = eng::Status::Exited;
    // One nanosecond more than `created_ns`. Numbers of this size are beyond what a double holds
    // exactly, so a reader that went through floating point would lose the difference.
    r.finished_ns = 1700000000000000001ull;
    r.exit_code = -2;
    r.stopped_by_user = true;
    r.restart_count = 3;
    r.health = zarv::daemon::health::Health{"healthy", 1, {{"s", "e", 0, "ok"}}};
    return r;
}

TEST(ContainerFile, EmptyIsTwoBytes) { EXPECT_EQ(eng::encode_saved({}), "[]"); }

TEST(ContainerFile, RoundTripKeepsEveryMember) {
    auto r = sample();
    std::string text = eng::encode_saved({r});
    EXPECT_EQ(text.find(' '), text.find("daemon off") + 6);  // the only space is the command's
    // The environment entry does contain a newline, so this shows that it is written as an escape
    // and not as a raw byte.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"("labels":{"a":"2","b":"1"})"), std::string::npos);
    EXPECT_NE(text.find(R"("started_ns":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("healthcheck":{})"), std::string::npos);
    EXPECT_NE(text.find(R"("stop_signal":null,"stop_timeout":-1)"), std::string::npos);
    EXPECT_NE(text.find(R"("init":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("exit_code":-2)"), std::string::npos);
    auto back = eng::decode_saved(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], r);
    // Writing the decoded record again must give the same bytes, which also catches a change that
    // the record's own comparison might not look at.
    EXPECT_EQ(eng::encode_saved(*back), text);
}

// Pins the member order and the form of each default: unset optionals are null, empty lists are
// [], and the log type is "json-file". `left_first` and `as_given` do not appear at all while they
// hold their defaults; the full record below shows them written.
TEST(ContainerFile, GoldenMinimalRecord) {
    eng::Saved r;
    r.id = "x";
    r.name = "n";
    // A default JSON value is null, so the empty object has to be set for the text to read
    // "labels":{}.
    r.spec.labels = nlohmann::json::object();
    std::string text = eng::encode_saved({r});
    EXPECT_EQ(text,
              R"([{"id":"x","name":"n","spec":{"image":"","image_id":"","entrypoint":[],"cmd":[],"env":[],"cwd":"","user":"",)"
              R"("auto_remove":false,"network_mode":"","labels":{},"tty":false,"open_stdin":false,"stdin_once":false,)"
              R"("restart":{"name":"","max_retries":0},"console_size":null,"aliases":[],"extra_hosts":[],"ports":[],)"
              R"("exposed":[],"mounts":[],"mount_info":[],"volumes":[],"anon_volumes":[],"privileged":false,)"
              R"("limits":{"memory_max":0,"cpu_quota":0,"cpu_period":0,"cpu_weight":0,"pids_max":0,"shm_size":0},"caps":0,)"
              R"("cap_add":[],"cap_drop":[],"security_opt":[],"readonly_rootfs":false,"hostname":"","stop_signal":null,)"
              R"("stop_timeout":null,"healthcheck":null,"shell":[],"init":null,"extra_networks":[],)"
              R"("log_config":{"type":"json-file","config":{}},"ipv4_address":"","ipv6_address":"","mac_address":"",)"
              R"("dns":[],"dns_search":[],"dns_options":[],"domainname":"","links":[],"host_opts":null},"layers":[],)"
              R"("created_ns":0,"status":"created","started_ns":null,"finished_ns":null,"exit_code":0,"oom_killed":false,)"
              R"("vm_stopped":false,"stopped_by_user":false,"restart_count":0,"health":null}])");
}

// Every member set to something other than its default: the exact bytes, and back to the same record.
TEST(ContainerFile, GoldenFullRecord) {
    // Starts from the sample and overrides or adds to it, so a change to sample() also changes the
    // expected text below.
    eng::Saved r = sample();
    auto& s = r.spec;
    s.entrypoint = {"/init"};
    s.cwd = "/srv";
    s.user = "1:2";
    s.auto_remove = true;
    s.tty = s.open_stdin = s.stdin_once = true;
    s.restart = {"on-failure", 5};
    s.aliases = {"w1"};
    s.extra_hosts = {"h:1.2.3.4"};
    // Added after the sample's port 80, and the list keeps that order. A host port of 0 is written
    // as a plain number.
    s.ports.push_back({53, "udp", "127.0.0.1", 0});
    s.mounts = {"bind\t/a\t/b"};
    // A null entry stays in the list as null, so the entries keep their positions. The object's
    // keys come out sorted, RW before Type.
    s.mount_info = {nlohmann::json::parse(R"({"Type":"bind","RW":true})"), nullptr};
    s.volumes = {"v"};
    s.anon_volumes = {"anon"};
    s.privileged = true;
    // Six different numbers, so two limits swapped in the writer or the reader would show:
    // memory_max is 1 and shm_size is 6.
    s.limits = {1, 2, 3, 4, 5, 6};
    // Forty set bits, 1099511627775 in decimal, which a 32-bit member or conversion would cut
    // short.
    s.caps = 0xffffffffffull;
    s.cap_add = {"NET_ADMIN"};
    s.cap_drop = {"ALL"};
    s.security_opt = {"no-new-privileges"};
    s.readonly_rootfs = true;
    s.hostname = "h\u00e9";
    s.stop_signal = 15;
    // In order: Interval 1, Timeout 2, StartPeriod 3, StartInterval 4, Retries 5. The distinct
    // values show any mix-up of names.
    s.healthcheck = zarv::daemon::health::Healthcheck{{"CMD", "true"}, 1, 2, 3, 4, 5};
    s.shell = {"/bin/bash", "-c"};
    // False is not the same as unset: it is written as false, while the minimal record has null.
    s.init = false;
    s.log_config.type = "local";
    s.ipv4_address = "10.0.0.2";
    s.ipv6_address = "fd00::2";
    s.mac_address = "02:42:ac:11:00:02";
    s.dns = {"1.1.1.1"};
    s.dns_search = {"lan"};
    s.dns_options = {"ndots:2"};
    s.domainname = "example";
    s.host_opts = nlohmann::json::parse(R"({"Ulimits":[{"Name":"nofile","Soft":1,"Hard":2}]})");
    s.left_first = true;
    // The empty list and the null inside must both survive as they are, since the two are
    // different values here.
    s.as_given = nlohmann::json::parse(R"({"Dns":[],"Tmpfs":null})");
    r.started_ns = 1700000000000000000ull;
    r.status = eng::Status::Running;
    r.oom_killed = r.vm_stopped = true;
    std::string text = eng::encode_saved({r});
    EXPECT_EQ(text,
              R"([{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"web",)"
              R"("spec":{"image":"nginx:latest",)"
              R"("image_id":"sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","entrypoint":["/init"],)"
              R"("cmd":["nginx","-g","daemon off;"],"env":["A=\"x\"\n"],"cwd":"/srv","user":"1:2","auto_remove":true,)"
              R"("network_mode":"bridge","labels":{"a":"2","b":"1"},"tty":true,"open_stdin":true,"stdin_once":true,)"
              R"("restart":{"name":"on-failure","max_retries":5},"console_size":[24,80],"aliases":["w1"],)"
              R"("extra_hosts":["h:1.2.3.4"],"ports":[{"container_port":80,"proto":"tcp","host_ip":"","host_port":8080},)"
              R"({"container_port":53,"proto":"udp","host_ip":"127.0.0.1","host_port":0}],"exposed":[80,443],)"
              R"("mounts":["bind\t/a\t/b"],"mount_info":[{"RW":true,"Type":"bind"},null],"volumes":["v"],)"
              R"("anon_volumes":["anon"],"privileged":true,"limits":{"memory_max":1,"cpu_quota":2,"cpu_period":3,)"
              R"("cpu_weight":4,"pids_max":5,"shm_size":6},"caps":1099511627775,"cap_add":["NET_ADMIN"],"cap_drop":["ALL"],)"
              R"("security_opt":["no-new-privileges"],"readonly_rootfs":true,"hostname":"hé","stop_signal":15,)"
              R"("stop_timeout":-1,"healthcheck":{"Test":["CMD","true"],"Interval":1,"Timeout":2,"StartPeriod":3,)"
              R"("StartInterval":4,"Retries":5},"shell":["/bin/bash","-c"],"init":false,"extra_networks":[{"name":"front",)"
              R"("aliases":["w"],"ipv4_address":"","ipv6_address":"","mac_address":""}],"log_config":{"type":"local",)"
              R"("config":{"max-size":"10m"}},"ipv4_address":"10.0.0.2","ipv6_address":"fd00::2",)"
              R"("mac_address":"02:42:ac:11:00:02","dns":["1.1.1.1"],"dns_search":["lan"],"dns_options":["ndots:2"],)"
              R"("domainname":"example","links":[{"id":"c000000000000000000000000000000000000000000000000000000000000000",)"
              R"("name":"db","alias":"db"}],"host_opts":{"Ulimits":[{"Hard":2,"Name":"nofile","Soft":1}]},"left_first":true,)"
              R"("as_given":{"Dns":[],"Tmpfs":null}},)"
              R"("layers":["sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"],)"
              R"("created_ns":1700000000000000000,"status":"running","started_ns":1700000000000000000,)"
              R"("finished_ns":1700000000000000001,"exit_code":-2,"oom_killed":true,"vm_stopped":true,"stopped_by_user":true,)"
              R"("restart_count":3,"health":{"Status":"healthy","FailingStreak":1,"Log":[{"Start":"s","End":"e","ExitCode":0,)"
              R"("Output":"ok"}]}}])");
    auto back = eng::decode_saved(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], r);
}

// A record in its smallest accepted form, with `spec` and the tail given by the caller.
std::string record(std::string_view spec, std::string_view tail = R"("stopped_by_user":false,"restart_count":0)") {
    return fmt::format(R"([{{"id":"x","name":"n","spec":{},"layers":[],"created_ns":1,"status":"exited","exit_code":0,{}}}])",
                       spec, tail);
}
// The closing brace is left off on purpose of use: callers append further members, each with a
// leading comma, and then close the object themselves. Labels may be null here.
constexpr std::string_view MIN_SPEC =
    R"({"image":"i","image_id":"d","entrypoint":[],"cmd":[],"env":[],"cwd":"","user":"","auto_remove":false,"network_mode":"","labels":null)";

TEST(ContainerFile, DefaultsOfAbsentMembers) {
    // "color" is a member the reader does not know. It must be skipped whole, nested array and
    // object included, without an error.
    auto back = eng::decode_saved(record(std::string(MIN_SPEC) + R"(,"color":[1,{"x":2}]})"));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    const auto& s = (*back)[0].spec;
    // An absent log_config gives the same type as a default record, not an empty string.
    EXPECT_EQ(s.log_config.type, "json-file");
    EXPECT_TRUE(s.log_config.config.empty());
    EXPECT_TRUE(s.host_opts.is_null());
    EXPECT_FALSE(s.init.has_value());
    EXPECT_EQ(s.restart.name, "");
    EXPECT_FALSE((*back)[0].oom_killed);
}

// Each case is a text with one thing wrong and the beginning of the message it must give. Only the
// beginning is compared, and the position that follows is checked just for its presence, so the
// column numbers are not pinned.
TEST(ContainerFile, StrictReaderMessages) {
    struct Case {
        std::string text;
        std::string starts;
    };
    std::string spec(MIN_SPEC);
    // Some cases show more than their message says. The limits without `pids_max` also lack
    // `shm_size`, yet only the former is reported, as the latter is optional. 70000 is a valid
    // integer but above 65535, so it is an invalid value and not an invalid type. A restart policy
    // given as a list is accepted in kind and fails only on its length, because structs may also
    // be written as lists of their members in order.
    Case cases[] = {
        {record(R"({"image_id":"d","entrypoint":[],"cmd":[],"env":[],"cwd":"","user":"","auto_remove":false,"network_mode":"","labels":null})"),
         "missing field `image`"},
        {record(spec + R"(,"tty":true,"tty":false})"), "duplicate field `tty`"},
        {record(spec + "}", R"("restart_count":0)"), "missing field `stopped_by_user`"},
        {record(spec + R"(,"limits":{"memory_max":0,"cpu_quota":0,"cpu_period":0,"cpu_weight":0}})"), "missing field `pids_max`"},
        {record(spec + R"(,"links":[{"id":"a","name":"b"}]})"), "missing field `alias`"},
        {record(spec + R"(,"exposed":[70000]})"), "invalid value: integer `70000`, expected u16"},
        {record(spec + R"(,"tty":1})"), "invalid type: integer `1`, expected a boolean"},
        {record(spec + R"(,"restart":"no"})"), "invalid type: string \"no\", expected struct RestartPolicy"},
        {record(spec + R"(,"restart":["always"]})"), "invalid length 1, expected struct RestartPolicy with 2 elements"},
        {record(spec + "}", R"("stopped_by_user":false,"restart_count":-1)"), "invalid value: integer `-1`, expected u32"},
        {R"([{"id":"x","name":"n","spec":)" + spec + R"(},"layers":[],"created_ns":1,"status":"paused","exit_code":0,"stopped_by_user":false,"restart_count":0}])",
         "unknown variant `paused`, expected one of `created`, `running`, `exited`"},
        {"[[\"x\"]]", "invalid length 1, expected struct Saved with 14 elements"},
    };
    for (const auto& c : cases) {
        auto r = eng::decode_saved(c.text);
        // Must be an assertion that stops the test, since the lines below read the error, which
        // exists only when decoding failed.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error().text();
        EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
    }
}

// Records and specs may be lists, with members matched by position. The spec here has eleven
// values, so the last `true` lands on `tty`, and the members after it take their defaults. The
// record has thirteen of its fourteen values: the trailing health is left out, and the `true`
// before the final 0 is `stopped_by_user`.
TEST(ContainerFile, PositionalFormReads) {
    std::string text = R"([["x","n",["i","d",[],[],[],"","",false,"",null,true],[],1,"running",null,null,0,false,false,true,0]])";
    auto r = eng::decode_saved(text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE((*r)[0].spec.tty);
    EXPECT_TRUE((*r)[0].stopped_by_user);
    EXPECT_EQ((*r)[0].status, eng::Status::Running);
}

TEST(ContainerFile, OptionalExtraNetworkMembers) {
    // A network needs only its name here, and `limits` may stop after `pids_max`, in which case
    // `shm_size` reads as 0.
    auto r = eng::decode_saved(record(std::string(MIN_SPEC) + R"(,"extra_networks":[{"name":"a"}],"limits":{"memory_max":1,"cpu_quota":0,"cpu_period":0,"cpu_weight":0,"pids_max":0}})"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ((*r)[0].spec.extra_networks[0].name, "a");
    EXPECT_TRUE((*r)[0].spec.extra_networks[0].aliases.empty());
    EXPECT_EQ((*r)[0].spec.limits.shm_size, 0u);
}

TEST(EngineError, StructuredForm) {
    EXPECT_EQ(eng::Error::not_found("No such container: web").debug(), "NotFound(\"No such container: web\")");
    EXPECT_EQ(eng::Error::conflict("a\"b\\").debug(), "Conflict(\"a\\\"b\\\\\")");
    // An error built from a util::Error is shown as Io with the kind and the text inside; the code
    // 0 given here does not appear in the output.
    EXPECT_EQ(eng::Error(util::Error{util::Kind::other, 0, "x"}).debug(), "Io(Custom { kind: Other, error: \"x\" })");
}

}  // namespace
