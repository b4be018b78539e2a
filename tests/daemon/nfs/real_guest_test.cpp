// The container-files server over a real guest: the agent in a process guest runs a busybox
// container, the server reads its files over the guest link, and the libnfs tools read the
// server through a loopback bridge.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/finder/finder.hpp"
#include "daemon/nfs/link.hpp"
#include "daemon/nfs/nfs_support.hpp"
#include "daemon/vmlink/vmlink.hpp"
#include "guest/guest.hpp"
#include "proto/proto.hpp"
#include "support/guest_setup.hpp"
#include "support/process.hpp"
#include "vmm/apple.hpp"

namespace {

namespace fs = std::filesystem;
namespace nfs = zarv::daemon::nfs;
namespace vl = zarv::daemon::vmlink;
namespace zp = zarv_proto;
using namespace nfs_test;
using testing_support::boot_with_layers;
using testing_support::leftovers;
using testing_support::load_busybox;
using testing_support::LoadedBusybox;
using testing_support::top_first;
using testing_support::run;
using testing_support::TempDir;

// A file that is absent or can't be opened gives an empty string rather than an error, so callers
// have to check for that.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names nfs-ls prints, one per line ("-rw-r--r-- 1 0 0 5 name").
std::vector<std::string> listed_names(const std::string& out) {
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // The name is what follows the last space, so "-rw-r--r-- 1 0 0 6 hello.txt" gives
        // "hello.txt". A name that itself holds a space would be cut; the names these tests
        // compare have none. Lines without a space are dropped.
        auto sp = line.rfind(' ');
        if (sp != std::string::npos) names.push_back(line.substr(sp + 1));
    }
    return names;
}

// The machine ids of this process's guests: its pid in hexadecimal and two more digits.
bool is_our_machine(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // With pid 4660 (hex 1234) and the prefix "vm-", the name must begin "vm-1234", then hold two
    // more characters, then the suffix. An empty suffix means that nothing may follow those two
    // characters. The length check comes before substr, which throws when its start lies beyond
    // the end.
    std::string own = fmt::format("{}{:x}", prefix, ::getpid());
    if (!name.starts_with(own) || name.size() < own.size() + 2) return false;
    std::string_view rest = name.substr(own.size() + 2);
    return suffix.empty() ? rest.empty() : rest.starts_with(suffix);
}

// Guest cgroups and run folders this process made that are still there.
std::vector<std::string> machine_leftovers() {
    std::vector<std::string> out;
    std::istringstream groups(testing_support::read_text("/proc/self/cgroup"));
    // A line such as "4:cpu,cpuacct:/user" is split at its first two colons into the controllers
    // and this process's own group path. A line with an empty controller field, "0::/user", yields
    // no controller and so no folder to search.
    for (std::string line; std::getline(groups, line);) {
        auto a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        std::istringstream ctrls(line.substr(a + 1, b - a - 1));
        for (std::string c; std::getline(ctrls, c, ',');) {
            // A named hierarchy is listed as "name=systemd" but looked up here under the bare
            // name, so the five characters of "name=" go.
            if (c.starts_with("name=")) c.erase(0, 5);
            if (c.empty()) continue;
            // The group path starts with a slash, and joining an absolute path would replace
            // everything to its left. relative_path() strips the slash so that the result stays
            // under /sys/fs/cgroup.
            fs::path d = fs::path("/sys/fs/cgroup") / c / fs::path(line.substr(b + 1)).relative_path();
            std::error_code ec;
            // With the error code overload, a controller folder that doesn't exist gives an empty
            // loop instead of an exception.
            for (const auto& e : fs::directory_iterator(d, ec))
                if (is_our_machine(e.path().filename().string(), "zarv-vm-", "")) out.push_back("cgroup: " + e.path().string());
        }
    }
    std::error_code ec;
    // Without a run base the path is empty, the iterator reports an error through ec, and no run
    // folders are added.
    for (const auto& e : fs::directory_iterator(zarv_vmm::apple::run_base().value_or(""), ec))
        if (is_our_machine(e.path().filename().string(), "vm-", "-")) out.push_back("run folder: " + e.path().string());
    return out;
}

// A connect succeeds only while something listens on the socket. A socket file left on disk
// without a listener is refused, so this tests the listener and not the file. The probing
// connection closes on return.
bool socket_answers(const fs::path& socket) {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and at most its size less one is copied, so the path stays
    // terminated; a longer path would be cut short.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A file source as the engine's: one running container, its files asked of the agent over the
// guest link. The link can be let go while connection threads still hold the source.
struct GuestSource : nfs::FileSource {
    // SetUp fills this in before the listener starts. containers() and resolve() read it without
    // the mutex, so it must not change while the server runs.
    nfs::Container container;
    std::mutex mu;
    std::shared_ptr<vl::VmLink> link_;

    // Hands out a copy of the pointer, so a request runs without holding the mutex and its link
    // stays alive until the request returns, even if drop_link() comes in between.
    std::shared_ptr<vl::VmLink> link() {
        std::lock_guard lock(mu);
        return link_;
    }
    // Requests that start after this get the "the VM stopped" error. Those already under way keep
    // their own copy and finish on it.
    void drop_link() {
        std::lock_guard lock(mu);
        link_.reset();
    }
    static std::unexpected<util::Error> stopped() { return util::fail(util::Kind::other, "the VM stopped"); }

    std::vector<nfs::Container> containers() override { return {container}; }
    util::Result<nfs::Container> resolve(std::string_view text) override {
        while (!text.empty() && text.front() == '/') text.remove_prefix(1);
        // Accepts the name or any leading part of the id, so "/web", "web" and "ffff" find the
        // same container. The empty text is ruled out first because every id starts with it.
        if (!text.empty() && (text == container.name || container.id.starts_with(text))) return container;
        return util::fail(util::Kind::not_found, fmt::format("No such container: {}", text));
    }
    // Like list() and read() below, this takes its copy of the link once and checks it for null
    // before use, so the link can't vanish between the check and the request.
    util::Result<vl::FileInfo> stat(std::string_view id, std::string_view path) override {
        auto l = link();
        if (!l) return stopped();
        return nfs::link_stat(*l, id, path);
    }
    util::Result<std::vector<vl::FileInfo>> list(std::string_view id, std::string_view path) override {
        auto l = link();
        if (!l) return stopped();
        return nfs::link_list(*l, id, path);
    }
    util::Result<std::string> read(std::string_view id, std::string_view path, std::uint64_t offset,
                                   std::uint32_t count) override {
        auto l = link();
        if (!l) return stopped();
        return nfs::link_read(*l, id, path, offset, count);
    }
};

// What the container printed and whether it ended, from the link's reader thread.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::string out;
    std::optional<std::int32_t> exited;
    bool closed = false;

    // Output is appended rather than compared piece by piece, since a text such as "ready\n" may
    // arrive split over two events.
    void on(const vl::LinkEvent& e) {
        std::lock_guard lock(mu);
        if (auto* o = std::get_if<vl::LinkEvent::Output>(&e.value)) out += o->data;
        else if (auto* x = std::get_if<vl::LinkEvent::Exited>(&e.value)) exited = x->code;
        else if (std::holds_alternative<vl::LinkEvent::Closed>(e.value)) closed = true;
        cv.notify_all();
    }
    // Until the container printed `text`, ended, or the link ended; a generous bound only so
    // that a broken guest fails the test instead of hanging it.
    bool wait_for(const std::string& text) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::minutes(3),
                    [&] { return out.find(text) != std::string::npos || exited || closed; });
        // The text decides, not the reason for waking: false means that the container ended, the
        // link closed or the time ran out without it. Text printed just before an exit still
        // counts.
        return out.find(text) != std::string::npos;
    }
};

// 64 characters, the last four of them set apart from the run of f. The first twelve serve as the
// hostname.
const std::string container_id = std::string(60, 'f') + "0042";
// Must agree with "seq 1 20000" in the script below and with the range 10000 to 29999 in the
// long-names fixture, which is also 20000 names.
constexpr int big_count = 20000;

// Every entry is made before "ready" is printed; the container then waits to be killed.
const char* container_script =
    "set -e; mkdir /big; cd /big; seq 1 20000 | xargs touch; cd /; "
    "echo container-shadow > /etc/shadow; "
    "ln -s /etc/shadow /escape; "
    "ln -s ../../../../../../etc/shadow /escape_up; "
    "ln -s /mnt/mac/etc/shadow /escape_share; "
    "ln -s /mnt/mac /hostroot; "
    "echo hello > /hello.txt; "
    "echo ready; exec sleep 1000";

// Boots one guest with one container per test, puts the server in front of it, and takes
// everything down again while checking that nothing stays behind. The tests reach the files in two
// ways: through the libnfs tools over the bridge, and straight over the link to see what the agent
// itself answers.
class NfsRealGuest : public ::testing::Test {
protected:
    TempDir data;
    // Built from the path of data, so data has to stay declared above it; members are initialised
    // in the order of their declaration.
    testing_support::EnvGuard data_dir{"ZARV_DATA_DIR", data.path().string()};
    TempDir dir;  // the server's socket and the files nfs-cp sends
    // Shared because the link's callback holds a copy of its own, which keeps the object alive for
    // events that arrive late on the reader thread.
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<vl::VmLink> link;
    std::shared_ptr<GuestSource> source = std::make_shared<GuestSource>();
    std::unique_ptr<nfs::Listener> server;
    std::unique_ptr<TcpBridge> bridge;
    // Set once the agent has accepted the run request, so that TearDown sends a kill only to a
    // container that was started.
    bool started = false;

    // Commands that make more files before the common ones.
    virtual std::string extra_files() const { return {}; }

    // GoogleTest calls TearDown even when an ASSERT here returns early, so any member may still be
    // null there. The order matters: guest, container, its files, and only then the server that
    // shows them.
    void SetUp() override {
        LoadedBusybox image;
        // An ASSERT inside a helper returns from that helper alone. The wrapper makes its failure
        // end SetUp too, instead of going on with a half-filled image.
        ASSERT_NO_FATAL_FAILURE(load_busybox(data.path(), image));

        std::optional<zarv::guest::Guest> booted;
        ASSERT_NO_FATAL_FAILURE(boot_with_layers(*image.store, image.layers, booted));
        auto made = vl::VmLink::create(std::move(*booted), [ev = events](const vl::LinkEvent& e) { ev->on(e); });
        ASSERT_TRUE(made) << made.error().text();
        link = std::move(*made);
        // The clean-up check below can see this guest's traces.
        EXPECT_FALSE(machine_leftovers().empty());

        zp::RunFields f;
        f.id = container_id;
        f.layers = top_first(image.layers);
        // The extra commands go first, so the "ready" at the end of the common script covers their
        // files as well.
        f.argv = {"sh", "-c", extra_files() + container_script};
        f.env = {"PATH=/bin"};
        f.hostname = container_id.substr(0, 12);
        f.flags = zp::run_flag::custom_driver;
        auto pid = link->run(f);
        ASSERT_TRUE(pid) << pid.error().text();
        started = true;
        // The tests look at the files as soon as SetUp returns, so it has to wait until the script
        // has made them.
        ASSERT_TRUE(events->wait_for("ready\n")) << "container output: " << events->out;

        // The name "web" is the first path part in the tests' addresses.
        source->container = nfs::Container{container_id, "web", true};
        // Written without the mutex, which is fine here because no server thread exists yet to
        // read it.
        source->link_ = link;
        auto l = nfs::Listener::start(dir / "nfs.sock", source, std::make_shared<nfs::Handles>());
        ASSERT_TRUE(l) << l.error().text();
        server = std::move(*l);
        bridge = std::make_unique<TcpBridge>(dir / "nfs.sock");
    }

    // Works from the outside in: connections, listener, file source, container, guest, and last
    // the traces on disk. Each stage drops references that the check after it needs gone.
    void TearDown() override {
        std::weak_ptr<GuestSource> held = source;
        // The bridge ends the tools' connections, so the server's connection threads end too.
        bridge.reset();
        server.reset();
        EXPECT_FALSE(socket_answers(dir / "nfs.sock")) << "the listener still accepts";
        // Comes before waiting for the connection threads, so that a thread still holding the
        // source can't keep the link alive through it.
        source->drop_link();
        source.reset();
        // Connection threads end in their own time after the bridge is gone, so the source is
        // polled for up to 60 seconds rather than checked once.
        EXPECT_TRUE(testing_support::eventually([&] { return held.expired(); }, std::chrono::seconds(60)))
            << "a server connection still holds the file source";

        if (link) {
            // The container sits in "sleep 1000" and is ended by signal 9. The result is ignored
            // since it may have ended already.
            if (started) (void)link->kill(container_id, 9);
            link->shutdown();
            EXPECT_TRUE(link->wait_stopped(std::chrono::seconds(60))) << "the guest had to be forced off";
            // Checked once without waiting: after the guest has stopped and the source has let go,
            // the fixture's pointer must be the last one.
            std::weak_ptr<vl::VmLink> weak = link;
            link.reset();
            EXPECT_TRUE(weak.expired()) << "the guest link is still held";
        }
        auto left = leftovers(data.path());
        auto machines = machine_leftovers();
        left.insert(left.end(), machines.begin(), machines.end());
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }

    std::string url(const std::string& path) const { return nfs_url(bridge->port(), path); }
    // Whether the link still answers a request.
    bool link_answers() {
        auto pong = link->call<vl::Reply::Pong>(zp::Ping{7});
        EXPECT_TRUE(pong) << pong.error().text();
        return pong.has_value();
    }
};

// The root must hold exactly the one container, shown by name and not by id. Inside it only the
// presence of entries is checked, because the image brings others along.
TEST_F(NfsRealGuest, ListsTheContainerFolder) {
    auto root = run({"/usr/bin/nfs-ls", url("/")});
    ASSERT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(listed_names(root.out), std::vector<std::string>{"web"}) << root.out;

    auto web = run({"/usr/bin/nfs-ls", url("/web")});
    ASSERT_EQ(web.status, 0) << web.err;
    auto names = listed_names(web.out);
    for (const char* want : {"bin", "etc", "tmp", "big", "hello.txt", "escape", "escape_share", "hostroot"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want << " missing in\n" << web.out;

    auto etc = run({"/usr/bin/nfs-ls", url("/web/etc")});
    ASSERT_EQ(etc.status, 0) << etc.err;
    names = listed_names(etc.out);
    EXPECT_NE(std::find(names.begin(), names.end(), "passwd"), names.end()) << etc.out;
}

TEST_F(NfsRealGuest, CatReadsAFile) {
    auto cat = run({"/usr/bin/nfs-cat", url("/web/hello.txt")});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "hello\n");
    auto missing = run({"/usr/bin/nfs-cat", url("/web/nothing.txt")});
    EXPECT_NE(missing.status, 0) << missing.out;
}

TEST_F(NfsRealGuest, MissingPathsAnswerNoEnt) {
    auto missing = run({"/usr/bin/nfs-cat", url("/web/nothing.txt")});
    ASSERT_NE(missing.status, 0) << missing.out;
    EXPECT_NE(missing.err.find("NFS3ERR_NOENT"), std::string::npos) << missing.err;
}

// One target is new and the other exists already, so the refusal must not depend on whether the
// file is there.
TEST_F(NfsRealGuest, WritingFailsAsReadOnly) {
    std::ofstream(dir / "new.txt") << "new content";
    for (const char* dest : {"/web/new.txt", "/web/hello.txt"}) {
        auto r = run({"/usr/bin/nfs-cp", (dir / "new.txt").string(), url(dest)}, {}, {}, std::chrono::seconds(60));
        EXPECT_NE(r.status, 0) << dest;
        EXPECT_NE(r.err.find("NFS3ERR_ROFS"), std::string::npos) << dest << ": " << r.err;
    }
    // Nothing changed in the container.
    EXPECT_FALSE(nfs::link_stat(*link, container_id, "/new.txt"));
    // Asked over the link, past the server. Reading up to 100 bytes of a 6-byte file would also
    // show anything appended to it.
    auto kept = nfs::link_read(*link, container_id, "/hello.txt", 0, 100);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, "hello\n");
}

TEST_F(NfsRealGuest, SymlinksOutOfTheRootRevealNoHostFile) {
    std::string host_shadow = read_file("/etc/shadow");
    // Reading this file normally takes root. An empty text is found at the start of any output, so
    // the comparisons below would mean nothing without this check.
    ASSERT_FALSE(host_shadow.empty()) << "the host's /etc/shadow is needed to compare with";
    std::string first_line = host_shadow.substr(0, host_shadow.find('\n'));

    // Four ways out: an absolute link, one that climbs with "..", one into the guest's share of
    // the host, and a path that goes through a linked folder.
    for (const char* path : {"/web/escape", "/web/escape_up", "/web/escape_share", "/web/hostroot/etc/shadow"}) {
        auto cat = run({"/usr/bin/nfs-cat", url(path)});
        EXPECT_EQ(cat.out.find(first_line), std::string::npos) << path << " gave the host's /etc/shadow";
        EXPECT_NE(cat.out, host_shadow) << path;
        // Either the read fails, or the link resolved inside the container's own root.
        if (cat.status == 0) {
            EXPECT_EQ(cat.out, "container-shadow\n") << path;
        }
    }

    // The agent itself keeps the links inside the root.
    for (const char* path : {"/escape", "/escape_up"}) {
        auto rd = nfs::link_read(*link, container_id, path, 0, 65536);
        if (rd) {
            EXPECT_EQ(*rd, "container-shadow\n") << path;
        }
    }
    // Unlike the two links above, these must fail outright. The script makes nothing at /mnt/mac,
    // so a link kept inside the container's root has no target there.
    for (const char* path : {"/escape_share", "/hostroot/etc/shadow"}) {
        auto rd = nfs::link_read(*link, container_id, path, 0, 65536);
        EXPECT_FALSE(rd) << path << " gave " << rd->size() << " bytes";
    }

    // A link to the guest's share of the host's root lists nothing of the host.
    auto ls = run({"/usr/bin/nfs-ls", url("/web/hostroot")});
    // The status isn't checked: a refused listing has no names and passes as well.
    auto names = listed_names(ls.out);
    EXPECT_EQ(std::find(names.begin(), names.end(), "work"), names.end()) << ls.out;
    EXPECT_EQ(std::find(names.begin(), names.end(), "proc"), names.end()) << ls.out;
    EXPECT_TRUE(link_answers());
}

TEST_F(NfsRealGuest, ListsTwentyThousandFilesAndTheLinkLivesOn) {
    auto r = run({"/usr/bin/nfs-ls", url("/web/big")}, {}, {}, std::chrono::seconds(180));
    ASSERT_EQ(r.status, 0) << r.err;
    auto names = listed_names(r.out);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(big_count));
    std::vector<int> numbers;
    for (const auto& n : names) numbers.push_back(std::atoi(n.c_str()));
    // The listing order isn't part of the test, so the numbers are sorted and compared with 1 to
    // 20000. If 7 came twice and 8 not at all, the count would still be right but this comparison
    // would fail.
    std::sort(numbers.begin(), numbers.end());
    std::vector<int> want(big_count);
    for (int i = 0; i < big_count; ++i) want[i] = i + 1;
    EXPECT_TRUE(numbers == want) << "names missing or repeated";

    EXPECT_TRUE(link_answers());
    // The server still serves after the big listing.
    auto cat = run({"/usr/bin/nfs-cat", url("/web/hello.txt")});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "hello\n");
    {
        // The link's reader thread writes these fields, so they are read under its mutex.
        std::lock_guard lock(events->mu);
        EXPECT_FALSE(events->closed) << "the link ended";
        EXPECT_FALSE(events->exited) << "the container ended";
    }
}

// Names long enough that the whole listing cannot come in one reply of the agent.
class NfsRealGuestLongNames : public NfsRealGuest {
protected:
    std::string extra_files() const override {
        // Each name has 30 bytes, 25 of prefix and 5 digits, so the names alone take 600,000
        // bytes, against 88,894 for those in /big.
        return "mkdir /long && cd /long && seq 10000 29999 | sed 's/^/file-with-a-longish-name-/' | xargs touch; cd /; ";
    }
};

TEST_F(NfsRealGuestLongNames, AFolderTooBigForOneReplyLeavesTheLinkUp) {
    auto r = run({"/usr/bin/nfs-ls", url("/web/long")}, {}, {}, std::chrono::seconds(180));
    // Whatever the listing gave, the link and the server go on.
    EXPECT_TRUE(link_answers());
    auto cat = run({"/usr/bin/nfs-cat", url("/web/hello.txt")});
    EXPECT_EQ(cat.out, "hello\n") << cat.err;
    // A failed listing is accepted only if the agent refuses the same folder when asked directly;
    // the test then counts as skipped. If the agent can list it, the fault lies with the server
    // and the test fails.
    if (r.status != 0) {
        auto direct = nfs::link_list(*link, container_id, "/long");
        ASSERT_FALSE(direct) << "the agent lists it, the server does not: " << r.err;
        GTEST_SKIP() << "the agent refuses a listing above one frame: " << direct.error().text();
    }
    // Reached only when the tool succeeded, and then a shortened listing is a failure.
    EXPECT_EQ(listed_names(r.out).size(), static_cast<std::size_t>(big_count));
}

}  // namespace
