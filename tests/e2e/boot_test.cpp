// `zarv boot` through the real binary: a guest of its own, its figures, and nothing left after it.
#include <regex>
#include <time.h>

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

}  // namespace
