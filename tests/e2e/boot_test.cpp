// `zarv boot` through the real binary: a guest of its own, its figures, and nothing left after it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <time.h>

#include <fcntl.h>
#include <unistd.h>

#include "image/archive.hpp"
#include "image/store.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Cgroups still there of the guests that process `pid` started (their ids are its pid in hex
// and two more hex digits), so guests of tests running alongside do not count.
std::size_t zarv_vm_cgroups(int pid) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", pid);
    std::string prefix = std::string("zarv-vm-") + hex;
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/sys/fs/cgroup", fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() > 4) it.disable_recursion_pending();
        else if (auto name = it->path().filename().string(); name.starts_with(prefix) && name.size() == prefix.size() + 2) ++n;
    }
    return n;
}

TEST(BootCommand, PrintsTheFiguresAndLeavesNothingBehind) {
    timespec before{};
    ::clock_gettime(CLOCK_REALTIME, &before);
    auto r = run({zarv_bin(), "boot", "--pings", "+20"}, {{"ZARV_GUEST_DIR", std::nullopt}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::regex want(
        "zarv boot\n"
        "  VM configured \\+ started     [ 0-9.]{8,} ms\n"
        "  agent ready                 [ 0-9.]{8,} ms\n"
        "  guest: kernel -> PID 1      [ 0-9.]{8,} ms\n"
        "  guest: PID 1 -> ready       [ 0-9.]{8,} ms\n"
        "  guest memory                    1024 MiB total, [0-9]+ MiB available\n"
        "  vsock round trip \\(   20\\)    p50 [ 0-9.]{6,} µs   p99 [ 0-9.]{6,} µs\n"
        "  shutdown -> stopped         [ 0-9.]{8,} ms\n");
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
    // The guest has its own clocks: the host's wall clock went on as before (not set back or on
    // by the boot's SetTime), within what a boot can take.
    timespec after{};
    ::clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(after.tv_sec, before.tv_sec);
    EXPECT_LT(after.tv_sec - before.tv_sec, 120);
}

TEST(BootCommand, NoPingsNoRoundTripLine) {
    auto r = run({zarv_bin(), "boot", "--pings", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("round trip"), std::string::npos);
    EXPECT_NE(r.out.find("shutdown -> stopped"), std::string::npos);
}

// Output closed before the figures: the quiet end every command has, status 141.
TEST(BootCommand, AClosedOutputEndsQuietly) {
    auto r = run({"/bin/bash", "-c", "\"$0\" boot --pings 0 | true; echo \"${PIPESTATUS[0]}\"", zarv_bin()});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "141\n");
    EXPECT_EQ(r.err, "");
}

TEST(BootCommand, BadArgumentsAndAMissingGuestFail) {
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        std::string err;
    };
    for (auto& c : std::vector<Case>{
             {{"--pings"}, {}, "zarv: --pings needs a number\n"},
             {{"--pings", "+"}, {}, "zarv: --pings needs a number\n"},
             {{"--pings", "1x"}, {}, "zarv: --pings needs a number\n"},
             {{"--pings", "99999999999999999999"}, {}, "zarv: --pings needs a number\n"},
             {{"--fast"}, {}, "zarv: unknown option --fast\n"},
             {{}, {{"ZARV_GUEST_DIR", "/nope"}}, "zarv: /nope/bzImage not found\n"},
         }) {
        std::vector<std::string> argv = {zarv_bin(), "boot"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(BootCommand, TheConsoleShowsTheGuestsMessagesFirst) {
    auto r = run({zarv_bin(), "boot", "--console", "--pings", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto agent = r.out.find("zarv-agent: ready");
    auto figures = r.out.find("zarv boot\n");
    ASSERT_NE(agent, std::string::npos) << r.out;
    EXPECT_LT(agent, figures);
}

TEST(BootCommand, TwoBootsAtOnceBothSucceed) {
    TempDir logs1, logs2;
    Child a({zarv_bin(), "boot", "--pings", "200"}, {}, logs1.path());
    Child b({zarv_bin(), "boot", "--pings", "200"}, {}, logs2.path());
    auto sa = a.wait(std::chrono::seconds(60));
    auto sb = b.wait(std::chrono::seconds(60));
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(*sa, 0) << a.err();
    EXPECT_EQ(*sb, 0) << b.err();
    EXPECT_NE(a.out().find("shutdown -> stopped"), std::string::npos) << a.out();
    EXPECT_NE(b.out().find("shutdown -> stopped"), std::string::npos) << b.out();
    EXPECT_EQ(zarv_vm_cgroups(a.pid()), 0u);
    EXPECT_EQ(zarv_vm_cgroups(b.pid()), 0u);
}

// By hand, not timed tests: `test_e2e --gtest_also_run_disabled_tests --gtest_filter='BootBench.*'`
// (ZARV_BENCH_RUNS sets the number of boots, 15 when unset). Prints the medians of `zarv boot`'s
// figures and of the whole command's time.
TEST(BootBench, DISABLED_BootPingAndShutdownMedians) {
    int runs = 15;
    if (const char* n = std::getenv("ZARV_BENCH_RUNS")) runs = std::max(1, std::atoi(n));
    std::vector<double> started, ready, p50, p99, down, whole;
    auto figure = [](const std::string& out, const std::string& label, std::vector<double>& into) {
        auto at = out.find(label);
        if (at != std::string::npos) into.push_back(std::strtod(out.c_str() + at + label.size(), nullptr));
    };
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = run({zarv_bin(), "boot", "--pings", "5000"});
        whole.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_EQ(r.status, 0) << r.err;
        figure(r.out, "VM configured + started", started);
        figure(r.out, "agent ready", ready);
        figure(r.out, "p50", p50);
        figure(r.out, "p99", p99);
        figure(r.out, "shutdown -> stopped", down);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("zarv boot, median of %d: started %.1f ms, agent ready %.1f ms, ping p50 %.1f us p99 %.1f us, "
                "shutdown %.1f ms, whole command %.1f ms\n",
                runs, median(started), median(ready), median(p50), median(p99), median(down), median(whole));
}

// By hand as well: `zarv raw run --timings busybox true` on the busybox fixture, the stages of a
// few runs after the first (which uploads the layer) and the median of the whole command.
TEST(BootBench, DISABLED_RawRunTrueStages) {
    int runs = 11;
    if (const char* n = std::getenv("ZARV_BENCH_RUNS")) runs = std::max(1, std::atoi(n));
    fs::path fixture = fs::path(ZARV_BINARY_DIR) / "fixtures" / "busybox";
    Exit made = run({"/bin/sh", (fs::path(ZARV_SOURCE_DIR) / "tests" / "fixtures" / "busybox-image.sh").string(),
                     fixture.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    TempDir data;
    {
        auto st = zarv_image::store::Store::open(data.path());
        ASSERT_TRUE(st) << st.error().text();
        int fd = ::open((fixture / "busybox.tar").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto loaded = zarv_image::archive::load_fd(fd, *st);
        ::close(fd);
        ASSERT_TRUE(loaded) << loaded.error().text();
    }
    EnvChanges env = {{"ZARV_DATA_DIR", data.path().string()}, {"HOME", data.path().string()}};
    std::vector<double> whole;
    for (int i = 0; i <= runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = run({zarv_bin(), "raw", "run", "--timings", "busybox", "true"}, env);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_EQ(r.status, 0) << r.err;
        if (i == 0) continue;
        whole.push_back(ms);
        if (i <= 3) std::printf("%s  (whole command %.1f ms)\n", r.err.c_str(), ms);
    }
    std::sort(whole.begin(), whole.end());
    std::printf("zarv raw run busybox true, median of %d: %.1f ms\n", runs, whole[whole.size() / 2]);
}

}  // namespace
