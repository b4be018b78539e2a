// What the docker CLI shows of a container, as Docker shows it, through the real CLI against a
// real daemon with the busybox image: users and groups, the container's environment and marker
// file, docker top's user names, docker cp of a folder's contents and its errors, the memory
// floor, and the containers' name server on the default bridge and on further networks.
#include <fstream>

#include "api_support.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(CliDetails, UsersGroupsHostnameMarkerAndTopNames) {
    Engine e(true);
    // An image whose user app is listed in two groups besides its own, one of them root's too.
    auto prep = e.docker({"run", "--name", "prep", "busybox", "sh", "-c",
                          "echo app:x:1000:1000::/home/app:/bin/sh >>/etc/passwd && "
                          "printf 'app:x:1000:\\nstaff:x:50:app\\ntools:x:60:app,root\\n' >>/etc/group"});
    ASSERT_EQ(prep.status, 0) << prep.err;
    ASSERT_EQ(e.docker({"commit", "-c", "USER app", "prep", "users"}).status, 0);

    // The kernel keeps a process's groups in order of their numbers.
    struct Case {
        std::vector<std::string> args;
        std::string id;
    };
    for (const auto& c : std::vector<Case>{
             {{"users"}, "uid=1000(app) gid=1000(app) groups=50(staff),60(tools),1000(app)\n"},
             {{"-u", "1000", "users"}, "uid=1000(app) gid=1000(app) groups=50(staff),60(tools),1000(app)\n"},
             {{"-u", "root", "users"}, "uid=0(root) gid=0(root) groups=0(root),60(tools)\n"},
             {{"-u", "1000:50", "users"}, "uid=1000(app) gid=50(staff) groups=50(staff)\n"},
             {{"-u", "app:tools", "users"}, "uid=1000(app) gid=60(tools) groups=60(tools)\n"},
             {{"busybox"}, "uid=0(root) gid=0(root) groups=0(root)\n"},
         }) {
        std::vector<std::string> args = {"run", "--rm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("id");
        auto r = e.docker(args);
        EXPECT_EQ(r.out, c.id) << c.args.front() << " " << r.err;
    }

    auto marked = e.docker({"run", "--rm", "--hostname", "h1", "busybox", "sh", "-c",
                            "echo $HOSTNAME; test -f /.dockerenv && test ! -s /.dockerenv && echo marked"});
    EXPECT_EQ(marked.out, "h1\nmarked\n") << marked.err;

    auto run = e.docker({"run", "-d", "--name", "box", "-u", "root", "users", "sleep", "1000"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string id = run.out.substr(0, 12);
    auto env = e.docker({"exec", "-u", "app", "box", "sh", "-c", "echo $HOSTNAME; id"});
    EXPECT_EQ(env.out, id + "\nuid=1000(app) gid=1000(app) groups=50(staff),60(tools),1000(app)\n") << env.err;
    // The marker is the runtime's, not a change of the container's.
    auto diff = e.docker({"diff", "box"});
    EXPECT_FALSE(has(diff.out, "dockerenv")) << diff.out;

    ASSERT_EQ(e.docker({"exec", "-d", "-u", "app", "box", "sleep", "1001"}).status, 0);
    ASSERT_EQ(e.docker({"exec", "-d", "-u", "4321", "box", "sleep", "1002"}).status, 0);
    std::string top;
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            top = e.docker({"top", "box"}).out;
            return has(top, "sleep 1001") && has(top, "sleep 1002");
        },
        20s))
        << top;
    auto user_of = [&](const std::string& cmd) {
        for (std::size_t at = 0, nl; at < top.size(); at = nl + 1) {
            nl = top.find('\n', at);
            std::string line = top.substr(at, nl - at);
            if (line.ends_with(cmd)) return line.substr(0, line.find(' '));
            if (nl == std::string::npos) break;
        }
        return std::string("<none>");
    };
    EXPECT_EQ(user_of("sleep 1000"), "root") << top;
    EXPECT_EQ(user_of("sleep 1001"), "app") << top;
    EXPECT_EQ(user_of("sleep 1002"), "4321") << top;

    EXPECT_EQ(e.docker({"rm", "-f", "box", "prep"}).status, 0);
    EXPECT_EQ(e.docker({"rmi", "users"}).status, 0);
}

TEST(CliDetails, CopiesAFoldersContentsAndNamesTheContainerAsTyped) {
    Engine e(true);
    auto made = e.docker(
        {"run", "--name", "files", "busybox", "sh", "-c", "mkdir -p /out/sub && echo a >/out/a && echo b >/out/sub/b"});
    ASSERT_EQ(made.status, 0) << made.err;
    testing_support::TempDir host;
    std::filesystem::create_directory(host / "there");
    std::filesystem::create_directory(host / "plain");
    struct Case {
        std::string from, to;
        std::vector<std::string> files;  // below the destination
    };
    for (const auto& c : std::vector<Case>{
             {"files:/out/.", "there", {"a", "sub/b"}},           // into a folder that is there
             {"files:/out/.", "new", {"a", "sub/b"}},             // a folder made for it
             {"files:/out", "plain", {"out/a", "out/sub/b"}},     // the folder itself
         }) {
        auto cp = e.docker({"cp", c.from, (host / c.to).string()});
        EXPECT_EQ(cp.status, 0) << c.from << " " << c.to << " " << cp.err;
        for (const auto& f : c.files)
            EXPECT_TRUE(std::filesystem::is_regular_file(host / c.to / f)) << c.from << " " << c.to << " " << f;
    }
    EXPECT_FALSE(std::filesystem::exists(host / "there/out"));
    EXPECT_EQ(testing_support::read_text(host / "new/sub/b"), "b\n");

    // Out of the container and into it.
    for (const auto& args : std::vector<std::vector<std::string>>{{"cp", "files:/nope", (host / "x").string()},
                                                                   {"cp", (host / "new/a").string(), "files:/nope/a"}}) {
        auto missing = e.docker(args);
        EXPECT_NE(missing.status, 0) << args[1];
        EXPECT_TRUE(has(missing.err, "Error response from daemon: Could not find the file /nope in container files\n"))
            << args[1] << " " << missing.err;
    }
    EXPECT_EQ(e.docker({"rm", "files"}).status, 0);
}

TEST(CliDetails, MemoryBelowTheFloorIsRefusedAndNothingIsStored) {
    Engine e(true);
    const std::string floor = "Minimum memory limit allowed is 6MB";
    auto run = e.docker({"run", "--rm", "--memory", "1k", "busybox", "true"});
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(has(run.err, floor)) << run.err;
    EXPECT_EQ(e.docker({"ps", "-aq"}).out, "");

    ASSERT_EQ(e.docker({"run", "-d", "--name", "up", "busybox", "sleep", "1000"}).status, 0);
    ASSERT_EQ(e.docker({"create", "--name", "down", "busybox", "echo", "ran"}).status, 0);
    for (const char* name : {"up", "down"}) {
        auto update = e.docker({"update", "--memory", "1k", name});
        EXPECT_NE(update.status, 0) << name;
        EXPECT_TRUE(has(update.err, floor)) << name << " " << update.err;
        EXPECT_EQ(e.docker({"inspect", "-f", "{{.HostConfig.Memory}}", name}).out, "0\n") << name;
    }
    auto answer = e.raw("POST /containers/up/update HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
                        "{\"Memory\":1024}");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    auto started = e.docker({"start", "-a", "down"});
    EXPECT_EQ(started.out, "ran\n") << started.err;
    EXPECT_EQ(e.docker({"rm", "-f", "up", "down"}).status, 0);
}

TEST(CliDetails, NameServerAnswersOnTheDefaultBridgeAndForEveryNetwork) {
    Engine e(true);
    ASSERT_EQ(e.docker({"network", "create", "front"}).status, 0);
    ASSERT_EQ(e.docker({"network", "create", "back"}).status, 0);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "db", "--network", "back", "busybox", "sleep", "1000"}).status, 0);
    std::string db_ip = e.docker({"inspect", "-f", "{{(index .NetworkSettings.Networks \"back\").IPAddress}}", "db"}).out;
    ASSERT_FALSE(db_ip.empty());
    db_ip.pop_back();

    // One client on the default bridge, one on a user network; both join db's network once running.
    using Client = std::pair<std::string, std::string>;  // name, first network
    for (const auto& [client, network] : std::vector<Client>{{"plain", "bridge"}, {"user", "front"}}) {
        ASSERT_EQ(e.docker({"run", "-d", "--name", client, "--network", network, "busybox", "sleep", "1000"}).status, 0);
        auto host = e.docker({"exec", client, "nslookup", "host.docker.internal"});
        EXPECT_EQ(host.status, 0) << client << " " << host.out << host.err;
        EXPECT_TRUE(has(host.out, "198.19.248.254")) << client << " " << host.out;
        // Other names go on to the guest's own name servers: an answer either way, never a refusal.
        auto other = e.docker({"exec", client, "nslookup", "elsewhere.invalid"});
        EXPECT_FALSE(has(other.out + other.err, "no servers could be reached")) << client << " " << other.out << other.err;

        EXPECT_NE(e.docker({"exec", client, "nslookup", "db"}).status, 0) << client;
        ASSERT_EQ(e.docker({"network", "connect", "back", client}).status, 0) << client;
        auto db = e.docker({"exec", client, "nslookup", "db"});
        EXPECT_EQ(db.status, 0) << client << " " << db.out << db.err;
        EXPECT_TRUE(has(db.out, db_ip)) << client << " " << db.out;
    }
    EXPECT_EQ(e.docker({"rm", "-f", "db", "plain", "user"}).status, 0);
    EXPECT_EQ(e.docker({"network", "rm", "front", "back"}).status, 0);
}

// The engine's /etc files stay in place over a volume mounted at /etc, and give way to a file the
// user mounts at one of their places.
TEST(CliDetails, TheContainersEtcFilesOverAnEtcVolumeAndUnderAUsersFile) {
    Engine e(true);
    auto over = e.docker({"run", "--rm", "-h", "named", "-v", "etcvol:/etc", "busybox", "sh", "-c",
                          "cat /etc/hostname; grep -c localhost /etc/hosts; grep -c nameserver /etc/resolv.conf; test -f /etc/passwd && echo passwd"});
    EXPECT_EQ(over.status, 0) << over.err;
    EXPECT_EQ(over.out, "named\n2\n1\npasswd\n") << over.err;
    testing_support::TempDir dir;
    auto mine = dir / "hosts";
    std::ofstream(mine) << "192.0.2.7 mine\n";
    auto under = e.docker({"run", "--rm", "-v", mine.string() + ":/etc/hosts:ro", "busybox", "cat", "/etc/hosts"});
    EXPECT_EQ(under.out, "192.0.2.7 mine\n") << under.err;
    EXPECT_EQ(e.docker({"volume", "rm", "etcvol"}).status, 0);
}

// `--network container:NAME` shares the other container's interfaces; a host name of its own
// conflicts with that.
TEST(CliDetails, AContainerSharesAnotherOnesNetwork) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "owner", "busybox", "sleep", "1000"}).status, 0);
    auto own = e.docker({"exec", "owner", "ip", "-o", "-4", "addr", "show", "eth0"});
    ASSERT_EQ(own.status, 0) << own.err;
    auto shared = e.docker({"run", "--rm", "--network", "container:owner", "busybox", "ip", "-o", "-4", "addr", "show", "eth0"});
    EXPECT_EQ(shared.status, 0) << shared.err;
    EXPECT_EQ(shared.out, own.out);
    auto named = e.docker({"run", "--rm", "--network", "container:owner", "-h", "other", "busybox", "true"});
    EXPECT_NE(named.status, 0);
    EXPECT_TRUE(has(named.err, "conflicting options: hostname and the network mode")) << named.err;
    EXPECT_EQ(e.docker({"rm", "-f", "owner"}).status, 0);
}

// An interface on a network without IPv6 has IPv6 off (no link-local address), as Docker's have;
// one on an IPv6 network has its address and its link-local one. Both when the container starts
// and when it joins a network later.
TEST(CliDetails, IPv6IsOffOnInterfacesOfNetworksWithoutIt) {
    Engine e(true);
    ASSERT_EQ(e.docker({"network", "create", "four"}).status, 0);
    ASSERT_EQ(e.docker({"network", "create", "--ipv6", "--subnet", "fd00:db8:6::/64", "six"}).status, 0);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "v6", "busybox", "sleep", "1000"}).status, 0);
    for (const char* net : {"four", "six"}) ASSERT_EQ(e.docker({"network", "connect", net, "v6"}).status, 0) << net;
    auto seen = e.docker({"exec", "v6", "sh", "-c",
                          "for i in eth0 eth1 eth2; do echo $i $(cat /proc/sys/net/ipv6/conf/$i/disable_ipv6); done;"
                          "ip -6 -o addr | awk '{print $2, $4}' | sed 's/ fe80::.*/ fe80::/'"});
    ASSERT_EQ(seen.status, 0) << seen.err;
    EXPECT_EQ(seen.out, "eth0 1\neth1 1\neth2 0\nlo ::1/128\neth2 fd00:db8:6::2/64\neth2 fe80::\n");
    auto started = e.docker({"run", "--rm", "--network", "six", "busybox", "sh", "-c",
                             "cat /proc/sys/net/ipv6/conf/eth0/disable_ipv6; ip -6 -o addr show dev eth0 scope global | awk '{print $4}'"});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "0\nfd00:db8:6::3/64\n");
    EXPECT_EQ(e.docker({"rm", "-f", "v6"}).status, 0);
    EXPECT_EQ(e.docker({"network", "rm", "four", "six"}).status, 0);
}

}  // namespace

// Containers joining a network never change its gateway's hardware address: the ones already
// there keep it cached and would lose their way out (a bridge takes the lowest of its ports'
// addresses unless it has one of its own, so with a few random ports one of them is lower).
TEST(CliDetails, JoiningContainersLeaveTheGatewaysAddressAsItWas) {
    Engine e(true);
    ASSERT_EQ(e.docker({"network", "create", "--subnet", "172.29.0.0/24", "mesh"}).status, 0);
    auto gateway_mac = [&](const std::string& c) {
        auto r = e.docker({"exec", c, "sh", "-c", "ping -c1 -W2 172.29.0.1 >/dev/null && arp -n 172.29.0.1"});
        EXPECT_EQ(r.status, 0) << c << " " << r.out << r.err;
        auto at = r.out.find(" at ");
        return at == std::string::npos ? std::string() : r.out.substr(at + 4, 17);
    };
    std::vector<std::string> names;
    std::string first;
    for (int i = 0; i < 8; ++i) {
        names.push_back(fmt::format("m{}", i));
        ASSERT_EQ(e.docker({"run", "-d", "--name", names.back(), "--network", "mesh", "busybox", "sleep", "1000"}).status, 0);
        if (i == 0) first = gateway_mac(names[0]);
    }
    ASSERT_EQ(first.size(), 17u);
    for (const auto& n : names) EXPECT_EQ(gateway_mac(n), first) << n;
    names.insert(names.begin(), "rm");
    names.insert(names.begin() + 1, "-f");
    EXPECT_EQ(e.docker(names).status, 0);
    EXPECT_EQ(e.docker({"network", "rm", "mesh"}).status, 0);
}
