// The VM on demand, idle sleep, the end of a link and the shutdown, against a scripted guest.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/engine/engine_support.hpp"

namespace {

using engine_test::Booted;
namespace eng = zarv::daemon::engine;
namespace fs = std::filesystem;

using testing_support::eventually;

// Whether thread `tid` of this process sits in system call `nr`.
bool in_syscall(pid_t tid, long nr) {
    // On Linux this file starts with the number of the system call a blocked thread is in. For a
    // thread that is running it holds a word instead, so reading a number fails and the answer is
    // false, as it is when the file cannot be opened.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long got = -1;
    return bool(in >> got) && got == nr;
}

int count(const std::vector<testing_support::FakeGuest::Frame>& frames, std::string_view kind) {
    int n = 0;
    for (const auto& f : frames) n += f.kind == kind;
    return n;
}

TEST(VmOnDemand, BootNeedsARequest) {
    Booted b;
    ASSERT_TRUE(b.boot());
    EXPECT_EQ(b.guest.boots(), 0);
    EXPECT_EQ(b.engine->awake(), nullptr);
}

TEST(VmOnDemand, TwentyRequestsTogetherBootOneVm) {
    Booted b;
    ASSERT_TRUE(b.boot());
    b.add_running(std::string(64, 'a'), "web");
    std::vector<std::shared_ptr<zarv::daemon::vmlink::VmLink>> links(20);
    // The ids start at 0, which the hook below takes to mean that the thread has not reached its
    // call yet.
    std::vector<std::atomic<pid_t>> callers(20);
    // The first boot goes on only once the other nineteen callers wait behind it.
    b.guest.before_boot([&] {
        // The hook relies on running in the thread that called vm(), so its own id is the one
        // caller to leave out of the count.
        pid_t booting = ::gettid();
        EXPECT_TRUE(eventually([&] {
            int waiting = 0;
            // A thread blocked on a mutex or a condition variable sits in futex. Counting 19 such
            // callers proves they all arrived while the first boot was still under way.
            for (const auto& c : callers) waiting += c != booting && c != 0 && in_syscall(c, SYS_futex);
            return waiting == 19;
        }));
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] {
            // Stored before the call to vm(), otherwise the hook could not find the threads it
            // waits for.
            callers[static_cast<std::size_t>(i)] = ::gettid();
            auto l = b.engine->vm();
            if (l) links[static_cast<std::size_t>(i)] = *l;
        });
    for (auto& t : threads) t.join();
    // The hook refers to callers of this test, and any later boot would wait for nineteen threads
    // that have ended.
    b.guest.before_boot(nullptr);
    EXPECT_EQ(b.guest.boots(), 1);
    for (const auto& l : links) {
        ASSERT_NE(l, nullptr);
        // Compares the pointers, so all twenty callers must share one link object, not just equal
        // ones.
        EXPECT_EQ(l, links[0]);
    }
    // This frame may arrive after vm() has returned, so the test waits for it before it takes the
    // list of frames. Retain must be the first frame and name the running containers.
    ASSERT_TRUE(eventually([&] { return count(b.guest.frames(), "RetainLayers") == 1; }));
    auto frames = b.guest.frames();
    EXPECT_EQ(count(frames, "Retain"), 1);
    ASSERT_EQ(frames[0].kind, "Retain");
    EXPECT_EQ(frames[0].list, std::vector<std::string>{std::string(64, 'a')});
    EXPECT_EQ(b.engine->awake(), links[0]);
}

TEST(VmOnDemand, StoppedEngineRefusesUntilStart) {
    Booted b;
    ASSERT_TRUE(b.boot());
    ASSERT_TRUE(b.engine->stop_all());
    EXPECT_TRUE(fs::exists(*eng::stopped_marker()));
    auto l = b.engine->vm();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), "Zarv is stopped: press Start in the Zarv window to run containers again");
    EXPECT_EQ(b.guest.boots(), 0);
    b.engine->unstop();
    EXPECT_FALSE(fs::exists(*eng::stopped_marker()));
    EXPECT_TRUE(b.engine->vm());
    EXPECT_EQ(b.guest.boots(), 1);
}

TEST(VmOnDemand, FailedBootLeavesTheSlotEmptyAndTheNextRequestTriesAgain) {
    Booted b;
    ASSERT_TRUE(b.boot());
    b.guest.fail_next_boots(1);
    EXPECT_FALSE(b.engine->vm());
    EXPECT_EQ(b.engine->awake(), nullptr);
    EXPECT_TRUE(b.engine->vm());
    // boots() does not count the failed attempt, so two requests give 1.
    EXPECT_EQ(b.guest.boots(), 1);
}

TEST(VmOnDemand, EndedLinkIsReplacedAndRunningContainersEnd) {
    Booted b;
    ASSERT_TRUE(b.boot());
    b.add_running(std::string(64, 'a'), "web");
    {
        auto st = b.engine->lock();
        auto nets = b.engine->lock_networks();
        // Takes a real address from the bridge, so that the check for an empty used set below
        // proves that the end of the link gave it back.
        auto ip = nets->allocate_avoiding("bridge", {});
        ASSERT_TRUE(ip);
        st->containers.at(std::string(64, 'a')).ip = *ip;
    }
    auto first = b.engine->vm();
    ASSERT_TRUE(first);
    b.guest.crash();
    // The end of the link is handled in the background, so the container's state changes some time
    // after crash() returns.
    ASSERT_TRUE(eventually([&] { return !b.engine->is_running(std::string(64, 'a')); }));
    {
        auto st = b.engine->lock();
        const auto& c = st->containers.at(std::string(64, 'a'));
        EXPECT_EQ(c.exit_code, 255);
        EXPECT_TRUE(c.vm_stopped);
        EXPECT_FALSE(c.ip.has_value());
    }
    EXPECT_TRUE(b.engine->lock_networks()->find("bridge")->used.empty());
    auto second = b.engine->vm();
    ASSERT_TRUE(second);
    // first still holds the old link, so its memory cannot be reused and different pointers really
    // mean a new link.
    EXPECT_NE(*second, *first);
    EXPECT_EQ(b.guest.boots(), 2);
}

TEST(IdleSleep, PowerOffOnlyWithoutRunningContainers) {
    Booted b;
    ASSERT_TRUE(b.boot());
    b.add_running(std::string(64, 'a'), "web");
    ASSERT_TRUE(b.engine->vm());
    EXPECT_FALSE(b.engine->sleep_if_idle());
    EXPECT_NE(b.engine->awake(), nullptr);
    b.engine->lock()->containers.clear();
    EXPECT_TRUE(b.engine->sleep_if_idle());
    EXPECT_EQ(b.engine->awake(), nullptr);
    EXPECT_FALSE(b.guest.running());
    EXPECT_TRUE(b.engine->asleep);
    ASSERT_TRUE(b.engine->vm());
    EXPECT_EQ(b.guest.boots(), 2);
    EXPECT_FALSE(b.engine->asleep);
}

TEST(IdleSleep, SleeperPowersTheVmOffAfterTheIdleTimeAndTheNextRequestBootsIt) {
    testing_support::EnvGuard idle("ZARV_IDLE_SECS", "1");
    Booted b;
    // The test calls neither sleep_if_idle nor sleeper_cycle, so the power off has to come from
    // the daemon itself. The idle time of one second is set before boot, and the 60 second limit
    // leaves room for a slow machine.
    ASSERT_TRUE(b.boot(true));
    ASSERT_TRUE(b.engine->vm());
    ASSERT_TRUE(eventually([&] { return b.engine->awake() == nullptr; }, std::chrono::seconds(60)));
    EXPECT_EQ(count(b.guest.frames(), "Shutdown"), 1);
    ASSERT_TRUE(b.engine->vm());
    EXPECT_EQ(b.guest.boots(), 2);
}

TEST(IdleSleep, RecentActivityKeepsTheVmOn) {
    Booted b;
    ASSERT_TRUE(b.boot());
    ASSERT_TRUE(b.engine->vm());
    // Both cycles get the same arguments and differ only in last_activity: now keeps the VM on,
    // while 0, the start of the epoch, counts as long idle.
    b.engine->last_activity = static_cast<std::uint64_t>(std::time(nullptr));
    b.engine->sleeper_cycle(300, 60);
    EXPECT_NE(b.engine->awake(), nullptr);
    b.engine->last_activity = 0;
    b.engine->sleeper_cycle(300, 60);
    EXPECT_EQ(b.engine->awake(), nullptr);
}

TEST(Shutdown, SignalsEveryContainerThenKillsAfterItsDeadline) {
    Booted b;
    ASSERT_TRUE(b.boot());
    const std::string quick(64, 'a'), stubborn(64, 'b');
    eng::Spec qs;
    qs.stop_signal = 2;
    eng::Spec ss;
    // One second until SIGKILL. The stop signal is left at its default, seen below as 15.
    ss.stop_timeout = 1;
    b.add_running(quick, "quick", qs);
    b.add_running(stubborn, "stubborn", ss);
    ASSERT_TRUE(b.engine->vm());
    auto* engine = b.engine.get();
    // The quick one ends on its stop signal, the stubborn one only on SIGKILL.
    b.guest.on_kill([engine, quick](const testing_support::FakeGuest::Frame& f) {
        if ((f.id == quick && f.signal == 2) || f.signal == 9) {
            {
                auto st = engine->lock();
                if (auto it = st->containers.find(f.id); it != st->containers.end()) it->second.status = eng::Status::Exited;
            }
            // Wakes the shutdown, which waits for containers to end. The status is set under the
            // lock and the lock released first, so the woken thread sees the change.
            engine->monitor().notify_all();
        }
    });
    b.engine->shutdown();
    auto frames = b.guest.frames();
    std::vector<std::string> kills;
    for (const auto& f : frames)
        if (f.kind == "Kill") kills.push_back(f.id.substr(0, 1) + std::to_string(f.signal));
    // The two stop signals may go out in either order, so only they are sorted. The SIGKILL is
    // left in place and must come third. The min keeps the range valid if fewer frames arrived.
    std::sort(kills.begin(), kills.begin() + std::min<std::size_t>(2, kills.size()));
    EXPECT_EQ(kills, (std::vector<std::string>{"a2", "b15", "b9"}));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().kind, "Shutdown");
    EXPECT_TRUE(eng::SHUTTING_DOWN);
    // The flag is global to the process, so it is cleared before other tests run.
    eng::SHUTTING_DOWN = false;
    EXPECT_TRUE(fs::exists(b.engine->containers_path()));
}

TEST(Shutdown, AsleepVmOnlySaves) {
    Booted b;
    ASSERT_TRUE(b.boot());
    b.engine->shutdown();
    eng::SHUTTING_DOWN = false;
    EXPECT_EQ(b.guest.boots(), 0);
    std::ifstream in(b.engine->containers_path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "[]");
}

}  // namespace

namespace {

TEST(VmSizing, EnvironmentFileAndDefaults) {
    testing_support::TempDir home;
    testing_support::EnvGuard h("HOME", home.path().string());
    // 512 MiB is 512 * 1048576 = 536870912 bytes. This is below 1 GiB, so the minimum applied to
    // the file's value further down does not apply to the variable.
    testing_support::EnvGuard mem("ZARV_MEMORY_MIB", "512");
    testing_support::EnvGuard cpus("ZARV_CPUS", "+1");
    EXPECT_EQ(eng::memory_ceiling(), 536870912u);
    EXPECT_EQ(eng::vm_cpus(), 1u);
    {
        testing_support::EnvGuard huge("ZARV_MEMORY_MIB", "18446744073709551615");
        EXPECT_EQ(eng::memory_ceiling(), UINT64_MAX);  // saturates, never wraps
    }
    testing_support::EnvGuard zero("ZARV_CPUS", "0");
    EXPECT_EQ(eng::vm_cpus(), 1u);
    auto file = *eng::resources_path();
    std::filesystem::create_directories(file.parent_path());
    // 100 MiB from the file is raised to 1 GiB. The 64 CPUs are used because "-3" is not accepted
    // from the variable, and are then capped at the number the host has online.
    std::ofstream(file) << R"({"cpus":64,"memory_mib":100})";
    testing_support::EnvGuard no_mem("ZARV_MEMORY_MIB", std::nullopt);
    testing_support::EnvGuard bad_cpus("ZARV_CPUS", "-3");
    EXPECT_EQ(eng::memory_ceiling(), 1ull << 30);
    EXPECT_EQ(eng::vm_cpus(), std::min<std::uint64_t>(64, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN))));
    std::ofstream(file) << R"({"memory_mib":4096.0})";
    auto def = eng::memory_ceiling();
    EXPECT_GE(def, 2ull << 30);
    EXPECT_LE(def, 8ull << 30);
    std::ofstream(file) << R"({"memory_mib":18446744073709551615})";
    EXPECT_GE(eng::memory_ceiling(), 1ull << 30);  // bounded by the host, no overflow
}

}  // namespace
