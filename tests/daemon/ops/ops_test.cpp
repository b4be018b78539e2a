// Volume and network operations of the engine, the balloon arithmetic and the CPU meter.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/vmcpu/vmcpu.hpp"
#include "daemon/engine/engine_support.hpp"
#include "support/files.hpp"

namespace {

using engine_test::Booted;
namespace eng = zarv::daemon::engine;
namespace net = zarv::daemon::network;
namespace fs = std::filesystem;

// Checks volume and network operations of the engine, the balloon step, and how the CPU meter
// computes usage and recognises a guest process. The engine tests boot a Booted fixture, act
// through its engine and compare exact error texts, stored state and the frames its fake guest
// received, which count_kind tallies by kind. The balloon test carries one Memory from step to
// step, so the order of its checks matters. The CPU meter tests fork real processes through
// HeldChild and ask is_ours about them.
int count_kind(const std::vector<testing_support::FakeGuest::Frame>& frames, std::string_view kind) {
    int n = 0;
    for (const auto& f : frames) n += f.kind == kind;
    return n;
}

TEST(VolumeOps, EnsureRemoveAndEvents) {
    Booted b;
    ASSERT_TRUE(b.boot());
    // Subscribed before the first change, so that the create and destroy events are waiting in the
    // queue at the end.
    auto sub = b.engine->subscribe();
    // A dash is allowed in a name but not as its first character.
    auto bad = b.engine->volume_ensure_with("-x", nullptr, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid volume name \"-x\": only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed");
    EXPECT_EQ(bad.error().kind, eng::Error::Kind::BadRequest);
    ASSERT_TRUE(b.engine->volume_ensure_with("data", {{"a", "1"}}, {}));
    // Ensuring an existing volume succeeds and leaves it alone: the labels stay {"a": "1"} and "b"
    // is not added.
    ASSERT_TRUE(b.engine->volume_ensure_with("data", {{"b", "2"}}, {}));
    EXPECT_EQ(b.engine->volume_get("data")->labels, (nlohmann::json{{"a", "1"}}));
    EXPECT_TRUE(fs::exists(b.data / "volumes.json"));

    eng::Spec s;
    s.volumes = {"data"};
    // The container's spec names the volume, which is what makes the unforced removal fail; the
    // error lists the container by name.
    b.add_running(std::string(64, 'a'), "web", s);
    auto busy = b.engine->volume_remove("data", false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "remove data: volume is in use - [web]");
    EXPECT_EQ(b.engine->volume_remove("nope", false).error().text(), "get nope: no such volume");
    // With true the volume goes even though the container still uses it.
    ASSERT_TRUE(b.engine->volume_remove("data", true));
    EXPECT_FALSE(b.engine->volume_get("data"));
    // The frame may reach the fake guest after volume_remove has returned, hence the wait.
    ASSERT_TRUE(testing_support::eventually([&] { return count_kind(b.guest.frames(), "RemoveVolume") == 1; }));
    // The two events come back to back, so the repeated ensure and the refused removals published
    // nothing in between.
    EXPECT_EQ((*sub.queue->try_recv())["Action"], "create");
    EXPECT_EQ((*sub.queue->try_recv())["Action"], "destroy");
}

TEST(VolumeOps, DataOfAVolumeRemovedWhileTheGuestWasOutOfReachGoesAtTheNextBoot) {
    Booted b;
    ASSERT_TRUE(b.boot());
    ASSERT_TRUE(b.engine->volume_ensure_with("data", nullptr, {}));
    // With the guest out of reach the removal still succeeds for the caller, and volumes.pending
    // remembers the data that is left to delete.
    b.guest.fail_next_boots(1);
    ASSERT_TRUE(b.engine->volume_remove("data", false));
    EXPECT_EQ(b.guest.boots(), 0);
    EXPECT_TRUE(fs::exists(b.data / "volumes.pending"));
    // The same name again: it must not find the old data.
    ASSERT_TRUE(b.engine->volume_ensure_with("data", nullptr, {}));
    ASSERT_TRUE(b.engine->vm());
    // The deferred deletion is sent once the guest is up. The pending record then goes, while the
    // new volume of the same name stays registered.
    ASSERT_TRUE(testing_support::eventually([&] { return count_kind(b.guest.frames(), "RemoveVolume") == 1; }));
    EXPECT_FALSE(fs::exists(b.data / "volumes.pending"));
    EXPECT_TRUE(b.engine->volume_get("data"));
}

TEST(NetworkOps, AttachGivesAnAddressAndFreesItOnFailure) {
    Booted b;
    ASSERT_TRUE(b.boot());
    {
        // The guard lives in this block so that it is released before attach_extra, which works on
        // the same networks.
        auto nets = b.engine->lock_networks();
        auto n = net::builtin("front", "bridge", "zarv1", {10, 5, 0, 0}, {10, 5, 0, 1});
        n.id = std::string(64, 'f');
        n.prefix = 24;
        nets->list.push_back(n);
    }
    const std::string id(64, 'a');
    b.add_running(id, "web");
    auto link = b.engine->vm();
    ASSERT_TRUE(link);
    ASSERT_TRUE(b.engine->attach_extra(*link, id, 1, {"front", {"w"}, "", "", ""}));
    {
        auto st = b.engine->lock();
        const auto& c = st->containers.at(id);
        ASSERT_EQ(c.extra_ips.size(), 1u);
        EXPECT_EQ(net::ip4_str(c.extra_ips[0].second), "10.5.0.2");
    }
    auto members = b.engine->network_members("front");
    ASSERT_TRUE(members);
    EXPECT_EQ(members->size(), 0u);  // the container's spec does not name the network yet
    EXPECT_EQ(b.engine->attach_extra(*link, id, 2, {"nope", {}, "", "", ""}).error().text(), "network nope not found");
    EXPECT_EQ(b.engine->attach_extra(*link, id, 2, {"host", {}, "", "", ""}).error().text(),
              "only bridge networks can be connected, not host");
    // Asks for the address that the first attach already took.
    auto taken = b.engine->attach_extra(*link, id, 2, {"front", {}, "10.5.0.2", "", ""});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, eng::Error::Kind::Conflict);
    EXPECT_EQ(taken.error().text(), "Address already in use: 10.5.0.2");
    // A link that ended gives the address back.
    b.guest.crash();
    auto gone = b.engine->attach_extra(*link, id, 2, {"front", {}, "10.5.0.9", "", ""});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, eng::Error::Kind::Io);
    auto nets = b.engine->lock_networks();
    EXPECT_FALSE(nets->find("front")->used.contains(9));
}

TEST(NetworkOps, RemoveRules) {
    Booted b;
    ASSERT_TRUE(b.boot());
    {
        auto nets = b.engine->lock_networks();
        auto n = net::builtin("front", "bridge", "zarv1", {10, 5, 0, 0}, {10, 5, 0, 1});
        n.id = std::string(64, 'f');
        n.used.insert(2);
        nets->list.push_back(n);
    }
    using K = eng::Error::Kind;
    struct Case {
        const char* name;
        K kind;
        const char* text;
    } cases[] = {
        {"x", K::NotFound, "network x not found"},
        {"bridge", K::Conflict, "bridge is a pre-defined network and cannot be removed"},
        {"ffffff", K::Conflict, "error while removing network: network front has active endpoints"},
    };
    // "ffffff" is a prefix of the id of 64 f's. It finds the network, and the error gives the name
    // "front" rather than what was asked for.
    for (const auto& c : cases) {
        auto gone = b.engine->network_remove(c.name);
        ASSERT_FALSE(gone) << c.name;
        EXPECT_EQ(gone.error().text(), c.text);
        EXPECT_EQ(gone.error().kind, c.kind) << c.name;
    }
    // The guard is a temporary that ends with this statement, so the lock is free again when
    // network_remove runs.
    b.engine->lock_networks()->find("front")->used.clear();
    ASSERT_TRUE(b.engine->network_remove("front"));
    // "front" was added and removed, which leaves the three networks the engine started with.
    EXPECT_EQ(b.engine->lock_networks()->list.size(), 3u);
    EXPECT_EQ(b.guest.boots(), 0);  // an asleep VM is not woken for it
}

TEST(NetworkOps, Ipv6AllocationAndTheSysctlSwitch) {
    net::Network n = net::builtin("six", "bridge", "zarv1", {10, 5, 0, 0}, {10, 5, 0, 1});
    net::V6 v;
    v.subnet = *net::parse_ip6("fd00::");
    v.prefix = 64;
    v.gateway = *net::parse_ip6("fd00::1");
    n.v6 = v;
    Booted b;
    ASSERT_TRUE(b.boot());
    b.engine->lock_networks()->list.push_back(n);
    auto a = b.engine->allocate_ip6(n, "");
    // Both layers are checked before the double dereference below: the call must have succeeded,
    // and it must have yielded an address.
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(net::ip6_str(**a), "fd00::2");
    auto again = b.engine->allocate_ip6(n, "fd00::2");
    EXPECT_EQ(again.error().text(), "Address already in use: fd00::2");
    // fd01::5 lies outside fd00::/64, so it is refused before any question of it being in use.
    EXPECT_EQ(b.engine->allocate_ip6(n, "fd01::5").error().text(), "no configured subnet or ip-range contain the IP address fd01::5");
    eng::Spec s;
    // The sysctl key may use slashes or dots, and the value may be text with spaces around it or a
    // number. A key for eth1 leaves eth0 alone, while "all" covers eth0 too.
    s.host_opts = {{"Sysctls", {{"net/ipv6/conf/eth1/disable_ipv6", " 1 "}}}};
    EXPECT_TRUE(s.ipv6_disabled("eth1"));
    EXPECT_FALSE(s.ipv6_disabled("eth0"));
    s.host_opts = {{"Sysctls", {{"net.ipv6.conf.all.disable_ipv6", 1}}}};
    EXPECT_TRUE(s.ipv6_disabled("eth0"));
}

TEST(Balloon, TargetFollowsUseWithinBounds) {
    constexpr std::uint64_t MiB = 1ull << 20;
    eng::Memory m;
    m.target = 4096 * MiB;
    zarv_proto::Stats s{};
    // 100 MiB in use calls for a far lower target than 4096 MiB, but one step gives up only 256
    // MiB: 4096 - 256 = 3840.
    s.mem_used_kib = 100 * 1024;
    // Falls by at most 256 MiB a period.
    EXPECT_EQ(eng::balloon_step(m, 4096 * MiB, s), 3840 * MiB);
    EXPECT_EQ(m.used, 100 * MiB);
    // Rises at once, never above the ceiling.
    s.mem_used_kib = 8000 * 1024;
    EXPECT_EQ(eng::balloon_step(m, 4096 * MiB, s), 4096 * MiB);
    // Changes under 64 MiB are not applied.
    s.mem_used_kib = 3800 * 1024;
    // nullopt means there is no new target to apply.
    EXPECT_EQ(eng::balloon_step(m, 4096 * MiB, s), std::nullopt);
    // A guest that reports no used figure: total − available − what the balloon holds.
    m.target = 2048 * MiB;
    // Clearing the figures sets mem_used_kib to zero, which counts as not reported.
    s = {};
    s.mem_total_kib = 4096 * 1024;
    s.mem_available_kib = 1024 * 1024;
    eng::balloon_step(m, 4096 * MiB, s);
    // The balloon holds ceiling minus target, 4096 - 2048 = 2048 MiB, so use is 4096 - 1024 - 2048
    // = 1024 MiB.
    EXPECT_EQ(m.used, 1024 * MiB);
    // Huge figures saturate instead of wrapping.
    s = {};
    s.mem_used_kib = UINT64_MAX;
    EXPECT_NO_THROW(eng::balloon_step(m, 4096 * MiB, s));
    // Converting this many KiB to bytes overflows 64 bits; the result must stick at the maximum.
    EXPECT_EQ(m.used, UINT64_MAX);
}

TEST(CpuMeter, UsageArithmetic) {
    namespace vc = zarv::daemon::vmcpu;
    EXPECT_EQ(vc::usage(0, 1'000'000'000, 1'000'000'000, 1), 10000u);
    // Usage is in hundredths of a percent of all CPUs: 0.5 s of CPU time over 1 s on 2 CPUs is
    // 25%, so 2500. The next line would give 250% and is capped at 10000.
    EXPECT_EQ(vc::usage(0, 500'000'000, 1'000'000'000, 2), 2500u);
    EXPECT_EQ(vc::usage(0, 5'000'000'000, 1'000'000'000, 2), 10000u);
    // A counter that went backwards, from 10 to 5, yields 0 instead of a huge unsigned difference.
    EXPECT_EQ(vc::usage(10, 5, 1'000, 1), 0u);
    // Zero CPUs count as one: 1 / 20000 * 10000 = 0.5.
    EXPECT_EQ(vc::usage(0, 1, 20'000, 0), 1u);  // 0.5 rounds away from zero
}

// A child of this process held in one state: it says when it is there, and stays until let go
// (or, `ended`, exits and is left unreaped).
class HeldChild {
public:
    HeldChild(bool own_pid_namespace, bool with_child, bool ended) {
        int up[2], hold[2];
        // On failure pid_ stays -1 and there_ false, so the destructor has nothing to release or
        // reap.
        if (::pipe(up) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(hold[1]);
            // This leaves the child itself in its old pid namespace; the processes it forks
            // afterwards go into the new one. That is how the state without any process in the new
            // namespace comes about.
            if (own_pid_namespace && ::unshare(CLONE_NEWPID) != 0) ::_exit(1);
            pid_t grandchild = with_child ? ::fork() : 0;
            if (grandchild < 0) ::_exit(1);
            if (with_child && grandchild == 0) {
                char c;
                (void)::read(hold[0], &c, 1);
                ::_exit(0);
            }
            if (ended) ::_exit(0);
            (void)::write(up[1], "u", 1);
            char c;
            (void)::read(hold[0], &c, 1);
            // The child and the grandchild read the same pipe, so one close in the parent gives
            // both their end of file. The child then reaps the grandchild before it exits.
            if (grandchild > 0) ::waitpid(grandchild, nullptr, 0);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(hold[0]);
        release_ = hold[1];
        if (ended) {
            siginfo_t info{};
            // WNOWAIT waits for the exit but leaves the child unreaped, so its pid still has an
            // entry in /proc until the destructor collects it.
            there_ = ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) == 0;
        } else {
            char c;
            // A child that exits early, for instance because unshare was refused, closes its end
            // without writing. The read then returns 0 and there_ stays false.
            there_ = ::read(up[0], &c, 1) == 1;
        }
        ::close(up[0]);
    }
    // The pipe has to be closed before the wait: a held child sits in read until then, and waitpid
    // would never return.
    ~HeldChild() {
        if (pid_ <= 0) return;
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    bool there() const { return there_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    // Has to be checked before the pid is used; false means the child never reached the wanted
    // state.
    bool there_ = false;
};

TEST(CpuMeter, FindsAChildInItsOwnPidNamespace) {
    namespace vc = zarv::daemon::vmcpu;
    struct Case {
        const char* what;
        bool own_pid_namespace, with_child, ended;
        bool ours;
    } cases[] = {
        // A new pid namespace has no process until the first child: the guest is ours before that too.
        {"own pid namespace, no child yet", true, false, false, true},
        {"own pid namespace with a child", true, true, false, true},
        {"this process's pid namespace", false, false, false, false},
        {"this process's pid namespace with a child", false, true, false, false},
        {"own pid namespace, ended and not reaped", true, false, true, false},
    };
    for (const auto& c : cases) {
        HeldChild child(c.own_pid_namespace, c.with_child, c.ended);
        // Creating a pid namespace takes privileges, so without them the first case stops here.
        ASSERT_TRUE(child.there()) << c.what;
        EXPECT_EQ(vc::is_ours(child.pid()), c.ours) << c.what;
        if (c.ours) {
            EXPECT_TRUE(vc::tree_cpu_ns(child.pid()).has_value()) << c.what;
        }
    }
    // The calling process must not count itself as its own guest.
    EXPECT_FALSE(vc::is_ours(::getpid()));
}

// Some kernels show no pid_for_children until the new namespace's first process exists: the
// guest, seen through a /proc that shows its links so, is found all the same.
TEST(CpuMeter, FindsAGuestWhoseNewNamespaceShowsNoLinkYet) {
    namespace vc = zarv::daemon::vmcpu;
    // A plain child in this process's own pid namespace; the differing answers below come from the
    // made-up /proc alone.
    HeldChild child(false, false, false);
    ASSERT_TRUE(child.there());
    const std::string real = "/proc/" + std::to_string(child.pid());
    struct Case {
        const char* what;
        const char* pid_for_children;  // where the link points, or none
        bool mnt;
        bool ours;
    } cases[] = {
        {"a new namespace nobody lives in yet", nullptr, true, true},
        {"a process on its way out", nullptr, false, false},
        {"this process's namespace", "/proc/self/ns/pid", true, false},
    };
    for (const auto& c : cases) {
        testing_support::TempDir proc;
        fs::create_directory_symlink("/proc/self", proc / "self");
        fs::create_directories(proc / std::to_string(child.pid()) / "ns");
        // The real stat line is copied so that the parent it names is still this process.
        testing_support::write_file(proc / std::to_string(child.pid()) / "stat", testing_support::read_text(real + "/stat"));
        if (c.pid_for_children)
            fs::create_symlink(c.pid_for_children, proc / std::to_string(child.pid()) / "ns/pid_for_children");
        // The mnt link tells two cases apart when pid_for_children is absent: with it the process
        // is alive and its namespace is still empty, without it the process is exiting and not
        // ours.
        if (c.mnt) fs::create_symlink(real + "/ns/mnt", proc / std::to_string(child.pid()) / "ns/mnt");
        EXPECT_EQ(vc::is_ours(child.pid(), proc.path()), c.ours) << c.what;
    }
}

}  // namespace
