// Boot on a data folder: the state files, unreadable ones set aside, the load of containers,
// lookups, the removed list and the event stream.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/engine/engine_support.hpp"

namespace {

using engine_test::Booted;
namespace eng = zarv::daemon::engine;
namespace net = zarv::daemon::network;
namespace fs = std::filesystem;

// Creates missing parent folders so a test can plant files before boot. The temporary stream
// closes at the end of the statement, so the text is in the file on return.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
// Finds the copies boot makes of files it could not parse, named like "containers.json.bad-" plus
// a suffix. The file under its plain name does not match.
std::vector<fs::path> set_aside(const fs::path& dir, std::string_view name) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(std::string(name) + ".bad-")) out.push_back(e.path());
    return out;
}

// Builds a minimal record to plant on disk before boot. The policy defaults to "no", so a test has
// to ask for a restart explicitly.
eng::Saved saved(const std::string& id, const std::string& name, eng::Status status, std::string policy = "no") {
    eng::Saved r;
    r.id = id;
    r.name = name;
    r.status = status;
    r.spec.image = "busybox";
    r.spec.restart.name = std::move(policy);
    return r;
}

TEST(EngineBoot, CorruptStateFilesAreSetAsideAndTheDaemonServes) {
    // Each state file is broken on its own in a fresh data folder, so a failure names the file
    // that caused it.
    for (std::string name : {"containers.json", "networks.json", "volumes.json"}) {
        Booted b;
        const std::string bad = "[{\"id\":";
        write(b.data / name, bad);
        const std::string id(64, 'a');
        fs::create_directories(b.data / "containers" / id);
        ASSERT_TRUE(b.boot()) << name;
        EXPECT_FALSE(fs::exists(b.data / name)) << name;
        auto kept = set_aside(b.data.path(), name);
        ASSERT_EQ(kept.size(), 1u) << name;
        EXPECT_EQ(read(kept[0]), bad);
        // A log folder of a container the unreadable file may have named stays.
        if (name == "containers.json") {
            // Boot deletes folders under containers/ that have no record, as the "notes" folder in
            // LoadBringsRunningContainersBackExited shows. With the records unreadable it cannot
            // tell which ids exist, so it must delete none.
            EXPECT_TRUE(fs::exists(b.data / "containers" / id));
        }
        // The save writes new state under the plain name and must leave the copy that was set
        // aside untouched.
        b.engine->save();
        EXPECT_EQ(read(kept[0]), bad);
    }
}

TEST(EngineBoot, UnreadableVolumeFileEndsBoot) {
    Booted b;
    // A directory at this path cannot be read as a file at all. Unlike text that fails to parse,
    // this is not set aside: boot itself fails.
    fs::create_directories(b.data / "volumes.json");
    EXPECT_FALSE(b.boot());
}

TEST(EngineBoot, LoadBringsRunningContainersBackExited) {
    Booted b;
    auto r = saved(std::string(64, 'a'), "web", eng::Status::Running);
    // The record is saved as running and healthy, with no finish time. Loading must turn it into
    // an exited one with code 255, a finish time and unhealthy, since no VM is running after a
    // daemon start.
    r.health = zarv::daemon::health::Health{"healthy", 0, {}};
    write(b.data / "containers.json", eng::encode_saved({r}));
    fs::create_directories(b.data / "containers" / std::string(64, 'a'));
    // A folder without a record. Boot must remove it while keeping the one that belongs to the
    // loaded container.
    write(b.data / "containers" / "notes" / "x", "x");
    ASSERT_TRUE(b.boot());
    auto st = b.engine->lock();
    const auto& c = st->containers.at(std::string(64, 'a'));
    EXPECT_EQ(c.status, eng::Status::Exited);
    EXPECT_EQ(c.exit_code, 255);
    EXPECT_TRUE(c.vm_stopped);
    EXPECT_TRUE(c.finished.has_value());
    EXPECT_EQ(st->health.at(c.id).health.status, "unhealthy");
    EXPECT_TRUE(fs::exists(b.data / "containers" / std::string(64, 'a')));
    EXPECT_FALSE(fs::exists(b.data / "containers" / "notes"));
    EXPECT_EQ(b.guest.boots(), 0);
}

TEST(EngineBoot, RestartsThatCannotRunDoNotStopTheDaemon) {
    Booted b;
    // The "always" policy asks for a restart at boot. The stop marker must win over it, yet the
    // record has to stay in the table.
    write(b.data / "containers.json", eng::encode_saved({saved(std::string(64, 'a'), "web", eng::Status::Exited, "always")}));
    // The user's Stop is in force: the VM may not boot.
    write(b.home / ".zarv" / "stopped", "");
    // The marker is planted in both folders so that the test holds whichever of them the engine
    // uses.
    write(b.home / ".zarv-dev" / "stopped", "");
    ASSERT_TRUE(b.boot());
    EXPECT_TRUE(b.engine->stopped);
    EXPECT_EQ(b.guest.boots(), 0);
    EXPECT_EQ(b.engine->lock()->containers.size(), 1u);
}

TEST(EngineBoot, SavedFilesArePrivate) {
    Booted b;
    ASSERT_TRUE(b.boot());
    b.engine->save();
    // The struct keyword is needed because stat is also the name of the function called on the
    // next line.
    struct stat st{};
    ASSERT_EQ(::stat(b.engine->containers_path().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EngineBoot, OverlappingSavesLeaveTheNewestSnapshot) {
    Booted b;
    ASSERT_TRUE(b.boot());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < 20; ++j) {
                {
                    auto st = b.engine->lock();
                    eng::Container c;
                    // j stays below 20, so i * 100 + j differs for every pair, and the 8 threads
                    // make 160 distinct ids.
                    c.id = fmt::format("{:064}", i * 100 + j);
                    c.name = c.id;
                    // std::move is only a cast here. The key is read from c.id before the
                    // assignment moves the contents out.
                    st->containers[c.id] = std::move(c);
                }
                b.engine->save();
            }
        });
    for (auto& t : threads) t.join();
    auto back = eng::decode_saved(read(b.engine->containers_path()));
    ASSERT_TRUE(back.has_value());
    // Every insert came before its own thread's save. If an older snapshot could replace a newer
    // one, some of the 8 * 20 records would be lost.
    EXPECT_EQ(back->size(), 160u);
}

TEST(Networks, BuiltInsWithoutAFile) {
    Booted b;
    ASSERT_TRUE(b.boot());
    auto nets = b.engine->lock_networks();
    ASSERT_EQ(nets->list.size(), 3u);
    EXPECT_EQ(nets->list[0].name, "bridge");
    EXPECT_EQ(net::ip4_str(nets->list[0].subnet), "172.17.0.0");
    EXPECT_EQ(nets->list[0].prefix, 16);
    EXPECT_EQ(net::ip4_str(nets->list[0].gateway), "172.17.0.1");
    EXPECT_EQ(nets->list[0].bridge, "zarv0");
    // 12 fixed digits and 52 zeros make 64, the same length as a container id. The value does not
    // change between boots.
    EXPECT_EQ(nets->list[0].id, "627269646765" + std::string(52, '0'));
    EXPECT_EQ(nets->list[1].name, "host");
    EXPECT_EQ(nets->list[2].driver, "null");
    EXPECT_FALSE(nets->list[0].v6.has_value());
    // 0xfd is the first byte of locally assigned unique local IPv6 addresses. The prefix exists
    // even though the bridge has no IPv6 subnet here.
    EXPECT_EQ(nets->ula_prefix[0], 0xfd);
}

TEST(Networks, FileRoundTripAndABridgeThatMovesAside) {
    net::Network user = net::builtin("front", "bridge", "zarv1", {172, 17, 0, 0}, {172, 17, 0, 1});
    user.id = std::string(64, 'f');
    user.created_ns = 5;
    user.labels = {{"b", "1"}, {"a", "2"}};
    user.ip_range = std::pair(net::Ip4{172, 17, 5, 0}, std::uint8_t{24});
    user.aux = {{"r", {172, 17, 0, 9}}};
    net::V6 six;
    six.subnet = *net::parse_ip6("fd00:1::");
    six.prefix = 64;
    six.gateway = *net::parse_ip6("fd00:1::1");
    user.v6 = six;
    // encode is given a built-in bridge along with the user's network and must leave it out, so
    // only "front" comes back from decode.
    net::Network old_bridge = net::builtin("bridge", "bridge", "zarv0", {10, 0, 0, 0}, {10, 0, 0, 1});
    std::string text = net::encode({old_bridge, user});
    EXPECT_EQ(text.find("\"name\":\"bridge\""), std::string::npos);
    EXPECT_NE(text.find(R"("subnet":[172,17,0,0],"prefix":16)"), std::string::npos);
    EXPECT_NE(text.find(R"("labels":{"a":"2","b":"1"})"), std::string::npos);
    EXPECT_NE(text.find(R"("ip_range":[[172,17,5,0],24])"), std::string::npos);
    auto back = net::decode(text);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 1u);
    // Comparing the text after a second encoding covers every written field at once, without
    // listing them.
    EXPECT_EQ(net::encode(*back), text);

    Booted b;
    write(b.data / "networks.json", text);
    ASSERT_TRUE(b.boot());
    auto nets = b.engine->lock_networks();
    ASSERT_EQ(nets->list.size(), 4u);
    EXPECT_EQ(net::ip4_str(nets->list[0].subnet), "172.18.0.0");
    EXPECT_EQ(nets->list[3].name, "front");
}

TEST(Networks, StrictReader) {
    std::string good = net::encode({[] {
        auto n = net::builtin("x", "bridge", "zarv1", {10, 1, 0, 0}, {10, 1, 0, 1});
        n.name = "x";
        return n;
    }()});
    EXPECT_TRUE(net::decode(good).has_value());
    std::string missing = good;
    // The removed text is 15 characters long. The reader must refuse a network without created_ns
    // and not fill in a zero.
    missing.replace(missing.find(R"(,"created_ns":0)"), 15, "");
    EXPECT_FALSE(net::decode(missing).has_value());
    std::string dup = good;
    // Position 2 is just after the opening "[{", so the object then carries the key "name" twice.
    dup.insert(1 + 1, R"("name":"y",)");
    EXPECT_FALSE(net::decode(dup).has_value());
    EXPECT_FALSE(net::decode("{}").has_value());
    EXPECT_FALSE(net::decode(good + "x").has_value());
}

TEST(Networks, Ipv6BridgeOnlyForOneOrTrue) {
    for (auto [value, want] : {std::pair{"1", true}, {"true", true}, {"TRUE", false}, {"2", false}}) {
        // Set before Booted is created, so the variable is in place when boot reads it. The match
        // is exact: "TRUE" does not count as "true".
        testing_support::EnvGuard e("ZARV_BRIDGE_IPV6", value);
        Booted b;
        ASSERT_TRUE(b.boot());
        auto nets = b.engine->lock_networks();
        EXPECT_EQ(nets->list[0].v6.has_value(), want) << value;
        if (want) {
            EXPECT_EQ(nets->list[0].v6->subnet[0], 0xfd);
            EXPECT_EQ(nets->list[0].v6->prefix, 64);
        }
    }
}

TEST(Networks, AllocationSkipsGatewayAndStaysInRange) {
    net::Networks t;
    auto n = net::builtin("tiny", "bridge", "zarv1", {10, 0, 0, 0}, {10, 0, 0, 1});
    // A /30 holds .0 to .3. The first and last are the network and broadcast addresses and .1 is
    // the gateway, so one allocation empties it.
    n.prefix = 30;  // .1 gateway, .2 the only host address left
    t.list.push_back(n);
    auto a = t.allocate_avoiding("tiny", {});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(net::ip4_str(*a), "10.0.0.2");
    EXPECT_FALSE(t.allocate_avoiding("tiny", {}).has_value());
    t.release("tiny", *a);
    // The address is free again after the release, but the second argument lists it as one to
    // avoid, so there is still nothing to hand out.
    EXPECT_FALSE(t.allocate_avoiding("tiny", {*a}).has_value());
    // A /0 network's arithmetic does not wrap.
    auto all = net::builtin("all", "bridge", "zarv2", {0, 0, 0, 0}, {0, 0, 0, 1});
    // A /0 has 2^32 addresses, one more than 32 bits can count. The answer must still be the first
    // address after the gateway.
    all.prefix = 0;
    t.list.push_back(all);
    EXPECT_EQ(net::ip4_str(*t.allocate_avoiding("all", {})), "0.0.0.2");
}

TEST(Networks, FreeSubnets) {
    auto s = net::free_subnet({{{172, 17, 0, 0}, 16}, {{172, 18, 3, 0}, 24}}, true);
    ASSERT_TRUE(s);
    EXPECT_EQ(net::ip4_str(s->first), "172.19.0.0");
    std::vector<std::pair<net::Ip4, std::uint8_t>> wide = {{{172, 16, 0, 0}, 12}};
    s = net::free_subnet(wide, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(net::ip4_str(s->first), "10.89.0.0");
    EXPECT_EQ(s->second, 24);
}

TEST(Volumes, FileRoundTrip) {
    zarv::daemon::volumes::Volume v{"data", 7, {{"k", "v"}}, false, {{"type", "tmpfs"}}};
    std::string text = zarv::daemon::volumes::encode({v});
    EXPECT_EQ(text, R"([{"name":"data","created_ns":7,"labels":{"k":"v"},"anonymous":false,"options":{"type":"tmpfs"}}])");
    auto back = zarv::daemon::volumes::decode(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ((*back)[0], v);
    // A record with just a name is refused, not completed with defaults.
    EXPECT_FALSE(zarv::daemon::volumes::decode(R"([{"name":"a"}])").has_value());
    EXPECT_FALSE(zarv::daemon::volumes::decode(R"([{"name":"a","created_ns":1,"name":"b"}])").has_value());
}

TEST(Lookups, ContainersByIdNameAndPrefix) {
    eng::State st;
    EXPECT_EQ(eng::resolve(st, "abc").error().text(), "No such container: abc");
    auto add = [&](std::string id, std::string name) {
        eng::Container c;
        c.id = id;
        c.name = std::move(name);
        st.containers[id] = std::move(c);
    };
    // The second container is named "ab", which is also a prefix of the first one's id. That makes
    // "ab" a real contest between name and prefix, while "a" is a prefix of both ids.
    std::string a = "ab" + std::string(62, '1'), b = "ac" + std::string(62, '2');
    add(a, "web");
    add(b, "ab");
    EXPECT_EQ(*eng::resolve(st, "web"), a);
    EXPECT_EQ(*eng::resolve(st, "//web"), a);
    EXPECT_EQ(*eng::resolve(st, "ab"), b);  // a name wins over an id prefix
    EXPECT_EQ(*eng::resolve(st, "ac"), b);
    EXPECT_EQ(*eng::resolve(st, a), a);
    auto multi = eng::resolve(st, "a");
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().text(), "multiple containers match a");
    EXPECT_EQ(multi.error().kind, eng::Error::Kind::NotFound);
    // The slash is stripped and leaves an empty string. It is a prefix of every id, but must give
    // "No such container" and not an ambiguous match.
    EXPECT_EQ(eng::resolve(st, "/").error().text(), "No such container: ");
}

TEST(Lookups, RandomHexAndRemovedList) {
    auto h = eng::random_hex(32);
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(h, eng::random_hex(32));
    EXPECT_EQ(eng::random_hex(0), "");
    eng::State st;
    // The list holds 1024 entries. Adding 1025 drops the oldest, "0", so "1" is at the front.
    for (int i = 0; i < 1025; ++i) eng::note_removed(st, std::to_string(i), i);
    EXPECT_EQ(st.removed.size(), 1024u);
    EXPECT_EQ(st.removed.front().first, "1");
}

TEST(Events, BacklogSubscribersAndAttributes) {
    Booted b;
    ASSERT_TRUE(b.boot());
    // Sent before anyone subscribes. The backlog keeps the last 512 of 600, so its oldest entry is
    // number 600 - 512 = 88.
    for (int i = 0; i < 600; ++i) b.engine->emit_volume("create", std::to_string(i));
    auto sub = b.engine->subscribe(2);
    ASSERT_EQ(sub.backlog.size(), 512u);
    EXPECT_EQ(sub.backlog.front()["Actor"]["ID"], "88");
    // A subscriber whose queue is closed must be gone from the list once further events have been
    // sent.
    auto gone = b.engine->subscribe(2);
    gone.queue->close();
    // The queue was made with room for 2, so v0 and v1 fit and v2 is dropped for this subscriber.
    // Sending must not wait, as this same thread empties the queue later. The subscriber stays and
    // gets v3.
    for (int i = 0; i < 3; ++i) b.engine->emit_volume("destroy", "v" + std::to_string(i));
    EXPECT_EQ(b.engine->lock_events()->subscribers.size(), 1u);
    EXPECT_EQ((*sub.queue->try_recv())["Actor"]["ID"], "v0");
    EXPECT_EQ((*sub.queue->try_recv())["Actor"]["ID"], "v1");
    EXPECT_FALSE(sub.queue->try_recv().has_value());  // v2 found the queue full
    b.engine->emit_volume("destroy", "v3");
    EXPECT_EQ((*sub.queue->try_recv())["Actor"]["ID"], "v3");

    eng::Spec s;
    s.image = "nginx";
    // Both labels collide on purpose. The container's own name wins over the label "name", and the
    // attribute passed to emit_container, team=y, wins over the label team=x.
    s.labels = {{"name", "label"}, {"team", "x"}};
    b.add_running(std::string(64, 'c'), "web", s);
    b.engine->emit_container("die", std::string(64, 'c'), {{"exitCode", "0"}, {"team", "y"}});
    b.engine->emit_container("die", std::string(64, 'd'));  // not in the table: nothing
    auto ev = sub.queue->try_recv();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)["Actor"]["Attributes"].dump(), R"({"exitCode":"0","image":"nginx","name":"web","team":"y"})");
    EXPECT_EQ((*ev)["status"], "die");
    EXPECT_EQ((*ev)["from"], "nginx");
    EXPECT_EQ((*ev)["scope"], "local");
    EXPECT_EQ((*ev)["timeNano"].get<std::uint64_t>() / 1000000000, (*ev)["time"].get<std::uint64_t>());
    EXPECT_FALSE(sub.queue->try_recv().has_value());
    // Keys come out in byte order, where capitals sort before small letters, so "Action" is first,
    // ahead of "Actor" and "from".
    auto first_key = ev->begin().key();
    EXPECT_EQ(first_key, "Action");
}

}  // namespace
