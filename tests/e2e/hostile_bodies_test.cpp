// Request bodies an attacker sends on the engine socket: JSON nested far deeper than any client
// writes, members of the wrong type, ids the runtime reads as "leave unchanged", and texts with
// control characters that would forge lines of the guest's mount table or a container's files.
// Each is refused with a 400 that says why, the daemon lives, and nothing stored breaks a later
// request.
#include <nlohmann/json.hpp>

#include "api_support.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// What post() makes of an answer. Status 0 means no HTTP/1.1 status line came back. The tests
// expect 400 or 201, so a daemon that died or stayed silent fails the status check instead of
// passing unnoticed.
struct Answer {
    int status = 0;
    // Stays empty unless the body is a JSON object with a string under that key.
    std::string message;  // "message" of a JSON error body
    std::string body;
};

// Writes the request by hand, so the body reaches the daemon byte for byte even where the docker
// client would never produce it. Content-Length is taken from the body, and Connection: close asks
// the server to end the connection after its answer. Chunk framing is not removed from
// Answer::body.
Answer post(Engine& e, const std::string& path, const std::string& body) {
    std::string out = e.raw(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                        path, body.size(), body));
    Answer a;
    // "HTTP/1.1 " fills positions 0 to 8 and the status code positions 9 to 11, so 12 characters
    // are the least that the substr and stoi below can work on.
    if (out.size() < 12 || !out.starts_with("HTTP/1.1 ")) return a;
    a.status = std::stoi(out.substr(9, 3));
    auto head_end = out.find("\r\n\r\n");
    a.body = head_end == std::string::npos ? "" : out.substr(head_end + 4);
    // With exceptions off, a body that is not JSON gives a discarded value. is_object() is then
    // false and the message stays empty, so the caller's comparison fails with its own text
    // instead of a parse exception.
    auto doc = nlohmann::json::parse(a.body, nullptr, false);
    if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) a.message = doc["message"];
    return a;
}

// Every listing a client makes still answers, and shows nothing the refused requests left.
void listings_answer(Engine& e, const std::string& expected_containers) {
    // The -a matters: "kept" is created but not started, and a plain ps would leave it out. The
    // expected text holds one name per line, each ended by a newline.
    auto ps = e.docker({"ps", "-a", "--format", "{{.Names}}"});
    EXPECT_EQ(ps.status, 0) << ps.err;
    EXPECT_EQ(ps.out, expected_containers);
    // A caller must have created "kept" before it calls this helper, or the inspect fails.
    auto inspect = e.docker({"inspect", "kept"});
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    auto vols = e.docker({"volume", "ls", "-q"});
    EXPECT_EQ(vols.status, 0) << vols.err;
    // The volume list must be quite empty, so this helper suits only tests that create no volume
    // themselves. Networks are searched for the one bad name instead, because the engine lists its
    // default networks too.
    EXPECT_EQ(vols.out, "") << "a refused request left a volume";
    auto nets = e.docker({"network", "ls", "--format", "{{.Name}}"});
    EXPECT_EQ(nets.status, 0) << nets.err;
    EXPECT_FALSE(has(nets.out, "evil")) << nets.out;
}

TEST(HostileBodies, DeepJsonAndWrongTypesAreRefusedAndTheDaemonLives) {
    Engine e(true);
    // This container is the target of the exec and update bodies below and the one name the
    // listings must still show afterwards.
    auto kept = e.docker({"create", "--name", "kept", "busybox", "true"});
    ASSERT_EQ(kept.status, 0) << kept.err;

    // 100,000 levels of arrays, and of objects, where a value goes in each body the API reads.
    std::string arrays = std::string(100000, '[') + std::string(100000, ']');
    // Both texts are well-formed JSON, so depth is the one thing to refuse them for. Each object
    // level adds the five characters {"a": and one closing brace around the innermost 1, which
    // makes 600,001 bytes in all; the arrays take 200,000.
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    // Labels 10,000 deep, which would be stored and break every listing that shows them.
    std::string labels = "{\"Image\":\"busybox\",\"Labels\":{\"k\":" + std::string(10000, '[') + std::string(10000, ']') + "}}";
    // The third body is the closest to the limit: 10,000 arrays inside the Labels object inside
    // the outer object make 10,002 levels. The others go past 100,000. The fourth sends bare
    // arrays, so the depth must be noticed before anyone asks whether the top level is an object.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/v1.47/containers/create?name=evil", "{\"Image\":\"busybox\",\"Labels\":" + arrays + "}"},
             {"/v1.47/containers/create?name=evil", "{\"Image\":\"busybox\",\"HostConfig\":" + objects + "}"},
             {"/v1.47/containers/create?name=evil", labels},
             {"/v1.47/containers/create", arrays},
             {"/v1.47/volumes/create", "{\"Name\":\"evil\",\"Labels\":" + objects + "}"},
             {"/v1.47/networks/create", "{\"Name\":\"evil\",\"Options\":" + arrays + "}"},
             {"/v1.47/containers/kept/exec", "{\"Cmd\":" + arrays + "}"},
             {"/v1.47/containers/kept/update", "{\"Memory\":" + objects + "}"},
             {"/v1.47/networks/bridge/connect", "{\"Container\":" + arrays + "}"},
         }) {
        auto a = post(e, path, body);
        // The body is cut to 200 characters so that a failure does not print an answer of unknown
        // length.
        EXPECT_EQ(a.status, 400) << path << ": " << a.body.substr(0, 200);
        EXPECT_TRUE(a.message.starts_with("invalid JSON: exceeded max depth")) << path << ": " << a.message;
        // Asserted inside the loop: the first body that brings the daemon down ends the test with
        // its path, instead of every later request failing for the same reason.
        ASSERT_TRUE(e.alive()) << path;
    }
    listings_answer(e, "kept\n");

    // A member of the wrong type is refused with the decoder's text naming it; before, the text
    // "true" read as false and the root file system stayed writable.
    const std::pair<std::string, std::string> wrong[] = {
        {R"({"Image":"busybox","HostConfig":{"ReadonlyRootfs":"true"}})",
         "invalid JSON: json: cannot unmarshal string into Go struct field HostConfig.HostConfig.ReadonlyRootfs of type bool"},
        {R"({"Image":"busybox","Labels":{"k":{"a":"b"}}})",
         "invalid JSON: json: cannot unmarshal object into Go struct field CreateRequest.Labels of type string"},
        {R"({"Image":"busybox","Labels":["k=v"]})",
         "invalid JSON: json: cannot unmarshal array into Go struct field CreateRequest.Labels of type map[string]string"},
        {R"({"Image":"busybox","Env":"A=1"})",
         "invalid JSON: json: cannot unmarshal string into Go struct field CreateRequest.Env of type []string"},
        {R"({"Image":"busybox","HostConfig":{"ExtraHosts":[5]}})",
         "invalid JSON: json: cannot unmarshal number into Go struct field HostConfig.HostConfig.ExtraHosts of type string"},
        {R"({"Image":"busybox","HostConfig":{"Dns":{"a":"1.1.1.1"}}})",
         "invalid JSON: json: cannot unmarshal object into Go struct field HostConfig.HostConfig.Dns of type []string"},
        {R"({"Image":"busybox","HostConfig":{"Memory":1.5}})",
         "invalid JSON: json: cannot unmarshal number 1.5 into Go struct field HostConfig.HostConfig.Memory of type int64"},
        {R"({"Image":"busybox","HostConfig":{"Mounts":[{"Type":"bind","Source":7,"Target":"/x"}]}})",
         "invalid JSON: json: cannot unmarshal number into Go struct field Mount.HostConfig.Mounts.Source of type string"},
        {R"({"Image":"busybox","NetworkingConfig":{"EndpointsConfig":{"bridge":{"Aliases":"a"}}}})",
         "invalid JSON: json: cannot unmarshal string into Go struct field EndpointSettings.NetworkingConfig.EndpointsConfig.Aliases of type []string"},
    };
    // The texts are compared whole, because they tell which level was wrong. Labels given as an
    // array names map[string]string, the type of the whole member, while an object under the key
    // "k" names string, the type of one value. A fraction for Memory is quoted as "number 1.5",
    // since a number is right there but not this one; a number for ExtraHosts is just "number".
    for (const auto& [body, message] : wrong) {
        auto a = post(e, "/v1.47/containers/create?name=evil", body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.message, message) << body;
    }
    // Networks and volumes have request types of their own, so the refusal is tried on them too:
    // the volume's text names CreateOptions where the network's names CreateRequest.
    auto net = post(e, "/v1.47/networks/create", R"({"Name":"evil","Labels":{"k":1}})");
    EXPECT_EQ(net.status, 400);
    EXPECT_EQ(net.message, "invalid JSON: json: cannot unmarshal number into Go struct field CreateRequest.Labels of type string");
    auto vol = post(e, "/v1.47/volumes/create", R"({"Name":"evil","Labels":["k"]})");
    EXPECT_EQ(vol.status, 400);
    EXPECT_EQ(vol.message,
              "invalid JSON: json: cannot unmarshal array into Go struct field CreateOptions.Labels of type map[string]string");
    ASSERT_TRUE(e.alive());
    listings_answer(e, "kept\n");

    // A well-typed body is taken as before, and what it asked for holds.
    auto ro = post(e, "/v1.47/containers/create?name=ro",
                   R"({"Image":"busybox","Cmd":["touch","/x"],"Labels":{"k":"v"},"HostConfig":{"ReadonlyRootfs":true}})");
    // The counterpart of the refusals: Labels and ReadonlyRootfs again, now with the right types.
    // Without it, a daemon that refused every body would pass the checks above.
    ASSERT_EQ(ro.status, 201) << ro.body;
    // Attached, so that the output of touch comes back. The exit status is not checked, because
    // touch is meant to fail on a read-only root.
    auto run = e.docker({"start", "-a", "ro"});
    EXPECT_TRUE(has(run.out + run.err, "Read-only file system")) << run.out << run.err;
    EXPECT_EQ(e.docker({"inspect", "-f", "{{index .Config.Labels \"k\"}}", "ro"}).out, "v\n");
}

TEST(HostileBodies, IdsTheRuntimeReadsAsLeaveUnchangedAreRefused) {
    Engine e(true);
    // 4294967295 is "leave unchanged" to the runtime: the process would stay root with every
    // capability, or keep group 0.
    for (std::string user : {"4294967295", "nobody:4294967295", "0:4294967295", "99999999999"}) {
        // The first three put 4294967295, which is 2^32 - 1, in the place of the user, of the
        // group after a name, and of the group after 0. The last does not fit 32 bits: cut down to
        // them, 99999999999 would become 1215752191, an id within the range, so it must be refused
        // rather than wrapped.
        auto r = e.docker({"run", "--rm", "-u", user, "busybox", "id"});
        EXPECT_NE(r.status, 0) << user << ": " << r.out;
        EXPECT_TRUE(has(r.err, "uids and gids must be in range 0-4294967294")) << user << ": " << r.err;
        // id prints "uid=" as soon as it runs, so its absence shows that the process was never
        // started under some other user.
        EXPECT_FALSE(has(r.out, "uid=")) << user << ": " << r.out;
    }
    // The same ids found by name in the container's own files.
    ASSERT_EQ(e.docker({"run", "-d", "--name", "c", "busybox", "sh", "-c",
                        "printf 'root:x:0:0::/root:/bin/sh\\nnobody:x:65534:65534::/:/bin/sh\\nghost:x:4294967295:0::/:/bin/sh\\n'"
                        " > /etc/passwd; printf 'root:x:0:\\nnobody:x:65534:\\nwide:x:4294967295:\\n' > /etc/group;"
                        " touch /ready; sleep 600"})
                  .status,
              0);
    // The script touches /ready after it has written both files, so once the file exists the two
    // tables are complete. run -d returns earlier, and an exec at that point could still read the
    // image's own tables.
    ASSERT_TRUE(testing_support::eventually([&] { return e.docker({"exec", "c", "test", "-e", "/ready"}).status == 0; }, 30s));
    // "ghost" has the bad number as its user id. "nobody:wide" has a good user id, 65534, and the
    // bad number as its group, so the two names check both lookups.
    for (std::string user : {"ghost", "nobody:wide"}) {
        auto made = post(e, "/v1.47/containers/c/exec", nlohmann::json{{"User", user}, {"Cmd", {"id"}}}.dump());
        // Creating the exec succeeds, because the name is looked up in the container's files
        // later; the start below brings the refusal.
        ASSERT_EQ(made.status, 201) << made.body;
        auto started = post(e, fmt::format("/v1.47/exec/{}/start", nlohmann::json::parse(made.body)["Id"].get<std::string>()),
                            R"({"Detach":false,"Tty":false})");
        // The stream's head goes out before the process starts: the refusal is told in the stream.
        EXPECT_TRUE(has(started.body, "uids and gids must be in range 0-4294967294")) << user << ": " << started.body;
        EXPECT_FALSE(has(started.body, "uid=0")) << user << ": " << started.body;
        // The same user through the docker client, where the refusal must also become an exit
        // status other than 0.
        auto r = e.docker({"exec", "-u", user, "c", "id"});
        EXPECT_NE(r.status, 0) << user << ": " << r.out;
        EXPECT_FALSE(has(r.out, "uid=")) << user << ": " << r.out;
    }
    auto wide = e.docker({"exec", "-u", "4294967295", "c", "id"});
    EXPECT_NE(wide.status, 0);
    EXPECT_TRUE(has(wide.err, "uids and gids must be in range 0-4294967294")) << wide.err;
    // A name from the rewritten passwd file with an id in range still works, so the refusals above
    // come from the number and not from the file.
    auto nobody = e.docker({"exec", "-u", "nobody", "c", "id", "-u"});
    EXPECT_EQ(nobody.out, "65534\n") << nobody.err;
    EXPECT_EQ(e.docker({"rm", "-f", "c"}).status, 0);
    EXPECT_TRUE(e.alive());
}

TEST(HostileBodies, ControlCharactersCannotForgeMountLinesOrFileLines) {
    Engine e(true);
    auto kept = e.docker({"create", "--name", "kept", "busybox", "true"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    // A tab would end the target's field: the rest would choose the mount's type and device.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"HostConfig":{"Binds":["v1:/t\tcreate\text4\t/dev/vda\t0\t"]}})", "the target \"/t\\tcreate\\text4\\t/dev/vda\\t0\\t\" holds a control character"},
        {R"({"HostConfig":{"Binds":["/tmp/a\n/etc:/t"]}})", "the source \"/tmp/a\\n/etc\" holds a control character"},
        {R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/tmp","Target":"/t\u0000x"}]}})", "holds a control character"},
        {R"({"HostConfig":{"Mounts":[{"Type":"tmpfs","Target":"/t","TmpfsOptions":{"Options":[["mode","1777\tx"]]}}]}})", "the options"},
        {R"({"HostConfig":{"Tmpfs":{"/t":"size=1m\tro"}}})", "the options \"size=1m\\tro\" holds a control character"},
        {R"({"Volumes":{"/a\tb":{}}})", "the target \"/a\\tb\" holds a control character"},
        // Lines of /etc/hosts and resolv.conf, and an environment entry a NUL would cut.
        {R"({"HostConfig":{"ExtraHosts":["db:10.0.0.1\n6.6.6.6 evil"]}})", "invalid IP address in add-host: \"10.0.0.1\\n6.6.6.6 evil\""},
        {R"({"HostConfig":{"ExtraHosts":["evil\n6.6.6.6 db:10.0.0.1"]}})", "bad format for add-host: \"evil\\n6.6.6.6 db:10.0.0.1\""},
        {R"({"HostConfig":{"ExtraHosts":["nocolon"]}})", "bad format for add-host: \"nocolon\""},
        {R"({"HostConfig":{"Dns":["1.1.1.1\nnameserver 6.6.6.6"]}})", "invalid IP address in dns: \"1.1.1.1\\nnameserver 6.6.6.6\""},
        {R"({"HostConfig":{"Dns":["resolver.example"]}})", "invalid IP address in dns: \"resolver.example\""},
        {R"({"HostConfig":{"DnsSearch":["a.example\nnameserver 6.6.6.6"]}})", "invalid domain in dns-search"},
        {R"({"HostConfig":{"DnsOptions":["ndots:1\nnameserver 6.6.6.6"]}})", "invalid dns-option"},
        {R"({"Hostname":"h\n6.6.6.6 evil"})", "invalid Hostname: \"h\\n6.6.6.6 evil\""},
        {R"({"Env":["A=1\u0000B=2"]})", "invalid environment variable: \"A=1\\0B=2\""},
        {R"({"User":"4294967295"})", "invalid user \"4294967295\": uids and gids must be in range 0-4294967294"},
    };
    for (const auto& [members, message] : refused) {
        // Puts the image in front of the entry's own members by dropping their opening brace:
        // {"User":"x"} becomes {"Image":"busybox","User":"x"}. An entry of {} would leave a
        // trailing comma and test the parser instead.
        std::string body = "{\"Image\":\"busybox\"," + members.substr(1);
        auto a = post(e, "/v1.47/containers/create?name=evil", body);
        EXPECT_EQ(a.status, 400) << body << ": " << a.body;
        // Searched, not compared, since some entries give just a part of the text, such as "the
        // options".
        EXPECT_TRUE(has(a.message, message)) << body << ": " << a.message;
    }
    // An exec brings an environment of its own, so a NUL in it has to be refused on this path as
    // well.
    auto env = post(e, "/v1.47/containers/kept/exec", R"({"Cmd":["true"],"Env":["A=1\u0000B"]})");
    EXPECT_EQ(env.status, 400);
    EXPECT_TRUE(has(env.message, "invalid environment variable")) << env.message;
    ASSERT_TRUE(e.alive());
    // The first refused bind names the volume v1. The empty volume list here shows that the
    // refusal came before the volume was made.
    listings_answer(e, "kept\n");

    // What clients do send still works, in each form Docker takes.
    auto r = e.docker({"run", "--rm", "--add-host", "db:10.1.2.3", "--add-host", "v6=[fd00::5]", "--add-host",
                       "gw:host-gateway", "--dns", "10.0.0.53", "--dns-search", "corp.example", "--dns-option", "ndots:2",
                       "-e", "A=x y=z", "busybox", "sh", "-c", "cat /etc/hosts /etc/resolv.conf; echo \"A=$A\""});
    ASSERT_EQ(r.status, 0) << r.err;
    // Follows the values into the files: v6=[fd00::5] is split at the equals sign and loses its
    // brackets, and A=x y=z is split at its first equals sign, so the rest stays in the value.
    // host-gateway must be accepted, but its address is not checked.
    for (const char* line : {"10.1.2.3\tdb\n", "fd00::5\tv6\n", "nameserver 10.0.0.53\n", "corp.example", "ndots:2",
                             "A=x y=z\n"})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    // That address appears in refused requests alone, so finding it here would mean one of them
    // had left something behind.
    EXPECT_FALSE(has(r.out, "6.6.6.6")) << r.out;
}

}  // namespace
