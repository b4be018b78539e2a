// The import's pure parts: listings read into an inventory, the names it accepts, the create request
// made of a container's description, and the pipe between two runs.
#include <gtest/gtest.h>

#include "import/copy.hpp"
#include "import/inventory.hpp"
#include "import/tool.hpp"

namespace {

namespace imp = zarv::import;
using nlohmann::json;

TEST(ImportInventory, ReadsOneJsonValuePerLineAndSkipsTheRest) {
    // A line counts when the whole of it is JSON after trimming: the carriage return and the
    // blanks around an object are dropped, but text before an object spoils its line. An array
    // counts as well, and a byte that is not UTF-8 is skipped without throwing.
    auto values = imp::parse_lines("WARNING: something\n{\"a\":1}\r\n\n  {\"b\":2}  \nnot {\"c\":3}\n[1]\n\xff\n");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], json({{"a", 1}}));
    EXPECT_EQ(values[1], json({{"b", 2}}));
    EXPECT_EQ(values[2], json::array({1}));
    EXPECT_TRUE(imp::parse_lines("").empty());
}

TEST(ImportInventory, AnonymousVolumesAreSixtyFourHexDigits) {
    const std::string hex64(64, 'a');
    // The length is tried one below and one above 64, and g is the first letter past the
    // hexadecimal ones. Upper case digits are accepted.
    struct Case {
        std::string name;
        bool anonymous;
    } cases[] = {{hex64, true},
                 {std::string(32, 'A') + std::string(32, '9'), true},
                 {std::string(63, 'a'), false},
                 {std::string(65, 'a'), false},
                 {std::string(63, 'a') + "g", false},
                 {"data", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(imp::anonymous(c.name), c.anonymous) << c.name;
}

TEST(ImportInventory, SourcesAreFoundByTheirContextNameOnly) {
    // The lookup goes by the context name; the label is what people see, and looking up OrbStack
    // by its label fails below.
    EXPECT_EQ(imp::find_source("desktop-linux")->label, "Docker Desktop");
    EXPECT_EQ(imp::find_source("orbstack")->label, "OrbStack");
    for (auto bad : {"colima", "OrbStack", "Orbstack", ""})
        EXPECT_EQ(imp::find_source(bad).error().message, std::string("unknown source ") + bad);
}

TEST(ImportInventory, EntriesAreMarkedByExactNames) {
    // Entries with missing or mistyped members: an image without a tag keeps its colon and an
    // empty tag, while a volume without a name and a container whose name is a number are left
    // out.
    auto here = imp::present_from({json{{"Repository", "nginx"}, {"Tag", "latest"}}, json{{"Repository", "busybox"}}},
                                  {json{{"Name", "data"}}, json{{"Driver", "local"}}},
                                  {json{{"Names", "web"}}, json{{"Names", 7}}});
    EXPECT_EQ(here.images, (std::vector<std::string>{"nginx:latest", "busybox:"}));
    EXPECT_EQ(here.volumes, std::vector<std::string>{"data"});
    EXPECT_EQ(here.containers, std::vector<std::string>{"web"});

    auto inv = imp::inventory_from(
        "desktop-linux", here,
        {json{{"Repository", "nginx"}, {"Tag", "latest"}, {"Size", "187MB"}}, json{{"Repository", "<none>"}, {"Tag", "x"}},
         json{{"Repository", "app"}, {"Tag", "<none>"}}, json{{"Repository", "docker.io/library/nginx"}, {"Tag", "latest"}},
         json{{"Repository", "nginx"}}},
        {json{{"Name", std::string(64, 'f')}}, json{{"Name", "data"}}, json{{"Name", 3}}, json{{"Name", "other"}}},
        {json{{"Names", "web"}, {"Image", "nginx"}, {"State", "exited"}}, json{{"Names", "db"}}});
    EXPECT_EQ(inv["source"], "desktop-linux");
    // The match is on the exact text: docker.io/library/nginx:latest is marked as not present
    // although nginx:latest is. A missing size becomes null, so the member is there in each entry.
    EXPECT_EQ(inv["images"], json::parse(R"([
        {"name":"nginx:latest","size":"187MB","have":true},
        {"name":"docker.io/library/nginx:latest","size":null,"have":false},
        {"name":"nginx:","size":null,"have":false}])"));
    // The anonymous volume stays in the list and is just flagged; the one whose name is a number
    // is dropped.
    EXPECT_EQ(inv["volumes"], json::parse(R"([
        {"name":")" + std::string(64, 'f') + R"(","anonymous":true,"have":false},
        {"name":"data","anonymous":false,"have":true},
        {"name":"other","anonymous":false,"have":false}])"));
    EXPECT_EQ(inv["containers"], json::parse(R"([
        {"name":"web","image":"nginx","state":"exited","have":true},
        {"name":"db","image":null,"state":null,"have":false}])"));

    // Empty listings give empty arrays, not null, so a reader can loop over them without a check.
    auto empty = imp::inventory_from("orbstack", {}, {}, {}, {});
    EXPECT_EQ(empty, json::parse(R"({"source":"orbstack","images":[],"volumes":[],"containers":[]})"));
}

TEST(ImportCopy, VolumeNamesFollowDockersRule) {
    // A name starts with a letter or digit and has at least two characters; dots, underscores and
    // dashes may follow.
    for (auto good : {"data", "ab", "a.b_c-d", "9lives", "0123456789abcdef"}) EXPECT_TRUE(imp::check_volume_name(good)) << good;
    // Docker reads a volume argument with a leading slash as a host path and splits it at colons,
    // so /x or x:ro would mean something other than a volume's name.
    for (auto bad : {"/x", "../x", "./x", "x/y", "a", "", "-x", ".x", "_x", "a b", "x:ro", "~/x"}) {
        auto r = imp::check_volume_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message.find("invalid characters for a local volume name"), std::string::npos);
    }
}

TEST(ImportCopy, CreateRequestCarriesTheListedMembersOnly) {
    auto desc = json::parse(R"({
      "Id": "0123456789abcdef0123",
      "Name": "/web",
      "Config": {"Image": "busybox", "Cmd": ["sleep", "9"], "Env": ["A=1"], "Labels": {"k": "v"}, "Tty": false,
                 "Hostname": "h", "Domainname": "dropped", "Volumes": {"/anon": {}}},
      "HostConfig": {"Binds": ["/h:/c"], "Memory": 0, "Tmpfs": null, "RestartPolicy": {"Name": "always"},
                     "NetworkMode": "appnet", "Dns": ["1.1.1.1"], "PortBindings": {"80/tcp": [{"HostIp": "", "HostPort": "8080"}]}},
      "NetworkSettings": {"Networks": {
        "appnet": {"Aliases": ["web-alias", "0123456789ab", "second"], "IPAddress": "172.18.0.2"},
        "bridge": {"Aliases": null}}}
    })");
    // Listed Config members that are absent are sent as null, while a null in HostConfig, here
    // Tmpfs, is left out; Memory stays, as 0 is a value. Dns, Domainname, Volumes and the address
    // are not carried. The alias 0123456789ab is the first 12 characters of the container's Id, so
    // it is dropped: the copy gets an Id of its own.
    auto body = imp::create_body(desc);
    EXPECT_EQ(body, json::parse(R"({
      "Image": "busybox", "Cmd": ["sleep", "9"], "Entrypoint": null, "Env": ["A=1"], "Labels": {"k": "v"},
      "WorkingDir": null, "User": null, "ExposedPorts": null, "Tty": false, "OpenStdin": null, "StopSignal": null,
      "Hostname": "h",
      "HostConfig": {"Binds": ["/h:/c"], "Memory": 0, "RestartPolicy": {"Name": "always"}, "NetworkMode": "appnet",
                     "PortBindings": {"80/tcp": [{"HostIp": "", "HostPort": "8080"}]}},
      "NetworkingConfig": {"EndpointsConfig": {"appnet": {"Aliases": ["web-alias", "second"]}, "bridge": {"Aliases": []}}}
    })")) << body.dump(2);

    // The smallest description: an image that is not a string becomes empty, a missing network
    // mode becomes default, and an Id shorter than 12 characters must not upset the alias check.
    auto bare = imp::create_body(json::parse(R"({"Config": {"Image": 5}, "Id": "short"})"));
    EXPECT_EQ(bare["Image"], "");
    EXPECT_EQ(bare["HostConfig"], json::parse(R"({"NetworkMode": "default"})"));
    EXPECT_EQ(bare["NetworkingConfig"], json::parse(R"({"EndpointsConfig": {}})"));
}

// Wraps a shell line as the argument list that stream takes, so the tests can play both sides with
// small scripts.
std::vector<std::string> sh(const std::string& line) { return {"/bin/sh", "-c", line}; }

TEST(ImportCopy, StreamReadsBothErrorsWhileTheDataFlows) {
    // Each side writes far more than a pipe holds to its standard error before the data moves.
    auto s = imp::stream(sh("head -c 300000 /dev/zero >&2; echo payload; echo last words >&2"),
                         sh("head -c 300000 /dev/zero >&2; read line; [ \"$line\" = payload ]"));
    // Returning at all is part of the check: if one error pipe were left unread until the other
    // side finished, its writer would block after filling it and the data would not move.
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(s->reader.ok());
    // The writer's exit status is its comparison of the line it read, so this also shows that
    // payload arrived.
    EXPECT_TRUE(s->writer.ok());
    // The words were written after the data, so the reader's errors are collected up to its exit.
    EXPECT_TRUE(s->reader.err.ends_with("last words\n"));
    EXPECT_TRUE(imp::copy_outcome(*s, "src"));
}

TEST(ImportCopy, AFailingWriterStopsTheReaderAndIsWhatIsReported) {
    // The reader never ends by itself, and does not die of the broken pipe either.
    auto s = imp::stream(sh("trap '' PIPE; while :; do echo data 2>/dev/null; done"),
                         sh("head -c 10 >/dev/null; echo 'load failed: bad archive' >&2; exit 3"));
    ASSERT_TRUE(s) << s.error().message;
    // The writer quits after ten bytes while the reader loops on, so stream has to stop the reader
    // itself, or the call above would not return.
    EXPECT_FALSE(s->writer.ok());
    // Both sides ended badly, but the reader was stopped because of the writer. The writer's
    // message is the cause, and zarv: marks it as coming from this side.
    EXPECT_EQ(imp::copy_outcome(*s, "src").error().message, "zarv: load failed: bad archive");
}

TEST(ImportCopy, AReaderThatFailsOnItsOwnIsReportedWithTheSource) {
    // Here the order of blame is reversed: the reader fails by itself and the writer then
    // complains of empty input. The reader's text is reported, trimmed of its blanks and led by
    // the source's name.
    auto s = imp::stream(sh("echo ' no such image ' >&2; exit 1"), sh("cat >/dev/null; echo 'empty input' >&2; exit 1"));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(imp::copy_outcome(*s, "desktop-linux").error().message, "desktop-linux: no such image");
    // The reader ends well and the writer refuses what it got, so the failure is put down to zarv
    // although a source was named.
    auto w = imp::stream(sh("echo data"), sh("cat >/dev/null; echo nope >&2; exit 2"));
    ASSERT_TRUE(w);
    EXPECT_EQ(imp::copy_outcome(*w, "desktop-linux").error().message, "zarv: nope");
}

}  // namespace
