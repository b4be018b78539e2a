#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "util/thread.hpp"

namespace {

// Pooled work runs once each, under its own name, and join waits for it; workers that finished
// earlier work take new work under its name, never the old one.
TEST(Thread, PooledWorkRunsNamedAndJoinWaitsForIt) {
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> ran{0};
        std::mutex mu;
        std::multiset<std::string> names;
        std::vector<util::Pooled> all;
        for (int i = 0; i < 64; ++i) {
            std::string name = "zarv-p" + std::to_string(round) + "-" + std::to_string(i % 4);
            auto h = util::run_pooled(name, [&, name] {
                ++ran;
                std::lock_guard lk(mu);
                names.insert(util::thread_name() == name ? "right" : "wrong");
            });
            ASSERT_TRUE(h) << h.error().text();
            all.push_back(std::move(*h));
        }
        for (auto& h : all) h.join();
        EXPECT_EQ(ran.load(), 64);
        EXPECT_EQ(names.count("right"), 64u);
    }
}

}  // namespace
