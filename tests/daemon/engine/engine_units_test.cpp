// The container operations' own rules: restart back-off, the exec environment, the flag bits,
// container names.
#include <gtest/gtest.h>

#include "daemon/engine/containers.hpp"

namespace eng = zarv::daemon::engine;
using namespace std::chrono_literals;

// Each row gives a policy, its retry limit, who stopped the container, its auto-remove flag, the
// restart count so far and the exit code. `want` is the delay before the next start, or nullopt
// for no restart. A user's stop or auto-remove overrules even "always". For "on-failure" with
// limit 3, count 2 still restarts and count 3 does not, while limit 0 means no limit. Policy names
// match exactly, so "Always" does not restart.
TEST(RestartPolicy, DecisionAndBackOff) {
    struct Case {
        std::string name;
        std::uint32_t max;
        bool by_user, auto_remove;
        std::uint32_t count;
        std::int32_t code;
        std::optional<std::chrono::milliseconds> want;
    };
    const std::vector<Case> table = {
        {"always", 0, false, false, 0, 0, 100ms},
        {"always", 0, true, false, 0, 1, std::nullopt},
        {"unless-stopped", 0, false, false, 3, 0, 800ms},
        {"always", 0, false, true, 0, 1, std::nullopt},
        {"on-failure", 3, false, false, 0, 1, 100ms},
        {"on-failure", 3, false, false, 2, 1, 400ms},
        {"on-failure", 3, false, false, 3, 1, std::nullopt},
        {"on-failure", 0, false, false, 50, 1, 60000ms},
        {"on-failure", 3, false, false, 0, 0, std::nullopt},
        {"no", 0, false, false, 0, 1, std::nullopt},
        {"", 0, false, false, 0, 1, std::nullopt},
        {"Always", 0, false, false, 0, 1, std::nullopt},
    };
    for (const auto& c : table)
        EXPECT_EQ(eng::restart_due({c.name, c.max}, c.by_user, c.auto_remove, c.count, c.code), c.want)
            << c.name << " " << c.count;
    const std::vector<std::chrono::milliseconds> delays = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms,
                                                           6400ms, 12800ms, 25600ms, 51200ms, 60000ms, 60000ms};
    // The delay is 100 ms doubled per earlier restart: count 9 gives 51200 ms, and count 10 would
    // give 102400 ms, so it is held at 60000.
    for (std::uint32_t i = 0; i < delays.size(); ++i) EXPECT_EQ(eng::restart_delay(i), delays[i]) << i;
    // The largest count must still reach the cap, not wrap round in the doubling.
    EXPECT_EQ(eng::restart_delay(UINT32_MAX), 60000ms);
}

TEST(ExecEnv, EntriesReplaceTheirKey) {
    using V = std::vector<std::string>;
    // Both old PATH entries go, and the new one is appended at the end instead of taking the old
    // position.
    EXPECT_EQ(eng::merge_env({"PATH=/bin", "A=1", "PATH=/usr/bin", "B"}, {"PATH=/x"}), (V{"A=1", "B", "PATH=/x"}));
    // An entry without "=" is a key too, so a bare "A" removes both "A=1" and "A".
    EXPECT_EQ(eng::merge_env({"A=1", "A", "B=2"}, {"A"}), (V{"B=2", "A"}));
    EXPECT_EQ(eng::merge_env({"AB=1"}, {"A=2"}), (V{"AB=1", "A=2"}));
    // The rule also holds among the added entries: the later X wins.
    EXPECT_EQ(eng::merge_env({}, {"X=1", "X=2"}), (V{"X=2"}));
}

TEST(SecurityFlags, ExactOptionsOnly) {
    eng::Spec s;
    s.security_opt = {"seccomp=unconfined", "no-new-privileges:true"};
    s.readonly_rootfs = true;
    EXPECT_EQ(eng::security_flags(s), 0x380u);
    s.security_opt = {"seccomp:unconfined", "no-new-privileges=false", " no-new-privileges"};
    s.readonly_rootfs = false;
    // The colon form of seccomp still sets 0x80. The "=false" value and the leading space keep
    // no-new-privileges, 0x100, from being set.
    EXPECT_EQ(eng::security_flags(s), 0x80u);
}

TEST(RunFlags, Examples) {
    eng::Spec s;
    s.privileged = s.tty = s.open_stdin = true;
    EXPECT_EQ(eng::run_flags(s, 0), 0x4Cu);      // the default bridge
    EXPECT_EQ(eng::run_flags(s, 0x10), 0x5Cu);   // a user-defined bridge
    eng::Spec h;
    h.security_opt = {"seccomp=unconfined"};
    h.readonly_rootfs = true;
    h.init = true;
    // 0x20 is the caller's network bit, joined with 0x80 for seccomp, 0x200 for the read-only root
    // and 0x10000 for init.
    EXPECT_EQ(eng::run_flags(h, 0x20), 0x102A0u);  // the host network
    h.init = false;
    h.auto_remove = true;
    // An init of false adds no bit, and auto_remove adds 0x01.
    EXPECT_EQ(eng::run_flags(h, 0x02), 0x283u);
}

TEST(ContainerNames, Rule) {
    // The first character must be an ASCII letter or digit; dots, dashes and underscores are
    // accepted only after it.
    for (std::string ok : {"a", "7", "web", "my_app.1-x"}) EXPECT_TRUE(eng::valid_container_name(ok)) << ok;
    for (std::string bad : {"", "_a", ".a", "-a", "a b", "ü", "a/b"}) EXPECT_FALSE(eng::valid_container_name(bad)) << bad;
}
