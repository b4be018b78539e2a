// The engine's own promises through the docker CLI: many runs at once, the event backlog, restarts
// across a daemon restart, and the guest's idle sleep.
#include <algorithm>
#include <thread>

#include "api_support.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

// Drives a daemon through the docker CLI and reads its state from the size and lines of the
// output. The first test starts 21 containers, checks their start events, restarts the daemon and
// expects only the one with a restart policy back. The second watches the daemon's child processes
// to see the guest go and return.
TEST(EngineCli, RestartsAcrossADaemonRestartManyRunsAtOnceAndTheBacklog) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "always", "--restart", "always", "--stop-timeout", "1", "busybox", "sleep", "1000"}).status, 0);
    std::vector<std::thread> runs;
    // Sized before the threads start, so each writes its own slot without a lock.
    std::vector<int> status(20, -1);
    for (int i = 0; i < 20; ++i)
        runs.emplace_back([&, i] { status[i] = e.docker({"run", "-d", "--stop-timeout", "1", "busybox", "sleep", "1000"}).status; });
    for (auto& t : runs) t.join();
    for (int s : status) EXPECT_EQ(s, 0);
    // A short id is 12 characters and a newline: 21 * 13 = 273.
    EXPECT_EQ(e.docker({"ps", "-q"}).out.size(), 21u * 13);

    // An end time makes the events command finish; the added second keeps starts from the current
    // second inside the range.
    auto now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count() + 1);
    auto events = e.docker({"events", "--since", "0", "--until", now, "--filter", "event=start", "--format", "{{.Actor.Attributes.name}}"});
    ASSERT_EQ(events.status, 0) << events.err;
    EXPECT_NE(events.out.find("always\n"), std::string::npos) << events.out;
    EXPECT_EQ(std::count(events.out.begin(), events.out.end(), '\n'), 21) << events.out;

    e.restart();
    EXPECT_TRUE(testing_support::eventually(
        [&] { return e.docker({"ps", "-q", "--filter", "name=always", "--filter", "status=running"}).out.size() == 13; }, 60s));
    EXPECT_EQ(e.docker({"ps", "-q"}).out.size(), 13u) << "only the container that asked for it runs again";

    auto all = e.docker({"ps", "-aq"}).out;
    std::vector<std::string> rm = {"rm", "-f"};
    // Steps over 13 characters and takes 12, dropping the newline.
    for (std::size_t at = 0; at + 13 <= all.size(); at += 13) rm.push_back(all.substr(at, 12));
    EXPECT_EQ(e.docker(rm).status, 0);
}

TEST(EngineCli, AnIdleGuestSleepsAndTheNextRunWakesIt) {
    Engine e(true, {{"ZARV_IDLE_SECS", "4"}});
    EXPECT_TRUE(testing_support::descendants(e.pid()).empty()) << "no guest before a request needs one";
    ASSERT_EQ(e.docker({"run", "--rm", "busybox", "true"}).status, 0);
    EXPECT_TRUE(testing_support::eventually([&] { return testing_support::descendants(e.pid()).empty(); }, 60s));
    auto again = e.docker({"run", "--rm", "busybox", "echo", "again"});
    EXPECT_EQ(again.out, "again\n") << again.err;
}

}  // namespace
