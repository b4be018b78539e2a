// A real process guest killed at every step of its start, while it runs and while it stops:
// nothing may be left on the host.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/engine_support.hpp"
#include "support/guest_setup.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace eng = zarv::daemon::engine;
using namespace testing_support;
using namespace std::chrono_literals;

// The process id in hex, which the names of this process's machines carry after their prefix: pid
// 4660 gives "1234", so its run folders start with "vm-1234".
std::string own_machines() { return fmt::format("{:x}", ::getpid()); }

// Cgroups, run folders and veths of this process's machines, beside the mounts, loop devices
// and processes that name the data folder.
std::vector<std::string> host_leftovers(const fs::path& data) {
    auto out = leftovers(data);
    std::string id = own_machines();
    // With an error code the directory iterators do not throw on construction: a folder that does
    // not exist gives an end iterator and its loop is skipped.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/zarv-vm", ec))
        if (e.path().filename().string().starts_with("vm-" + id)) out.push_back("run folder: " + e.path().string());
    for (auto it = fs::recursive_directory_iterator("/sys/fs/cgroup", fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Depth 0 is a direct child of the cgroup root. Entries below depth 4 are neither examined
        // nor entered, which bounds a walk that expect_clean repeats while it polls.
        if (it.depth() > 4) {
            it.disable_recursion_pending();
            continue;
        }
        // A cgroup can vanish during the walk. An error left in `ec` here does not end the loop,
        // because the increment sets `ec` anew before the condition reads it.
        if (!it->is_directory(ec)) continue;
        if (it->path().filename().string().starts_with("zarv-vm-" + id)) {
            out.push_back("cgroup: " + it->path().string());
            // One line for the topmost matching cgroup is enough, so its children are not walked.
            it.disable_recursion_pending();
        }
    }
    // With -o each link is one line, its index first, as in "7: zv1234...", so the colon and space
    // tie the match to the start of the name.
    std::istringstream links(run({"ip", "-o", "link"}).out);
    for (std::string line; std::getline(links, line);)
        if (line.find(": zv" + id) != std::string::npos) out.push_back("veth: " + line);
    return out;
}

// The guest's launcher: a child of this process running this program's own image.
std::vector<int> launchers() {
    std::vector<int> out;
    auto self = fs::read_symlink("/proc/self/exe");
    for (int pid : testing_support::children_of(::getpid())) {
        std::error_code ec;
        // A child that has already exited has no readable exe link. The error form then returns an
        // empty path, which does not equal `self`, so a dead launcher is not counted.
        if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == self) out.push_back(pid);
    }
    return out;
}

// Kills the launcher `delay` after it is started, as soon as one exists.
class Killer {
public:
    // The thread sleeps for the delay, then polls every 200 microseconds until it has sent a kill,
    // is told to stop, or 30 seconds have passed. If the guarded call returns before the delay is
    // over, the destructor has set `stop_` and the loop is not entered, so that round ends without
    // a kill.
    explicit Killer(std::chrono::milliseconds delay)
        : thread_([this, delay] {
              std::this_thread::sleep_for(delay);
              auto end = std::chrono::steady_clock::now() + 30s;
              while (!stop_ && std::chrono::steady_clock::now() < end) {
                  auto l = launchers();
                  for (int p : l) ::kill(p, SIGKILL);
                  if (!l.empty()) {
                      // Set after the signals are sent, so killed() says that SIGKILL went out,
                      // not that the process is already gone.
                      killed_ = true;
                      return;
                  }
                  std::this_thread::sleep_for(200us);
              }
          }) {}
    ~Killer() {
        // The flag must be set before the join, or the join could wait out the whole 30 seconds.
        stop_ = true;
        thread_.join();
    }
    bool killed() const { return killed_; }

private:
    // These must stay declared above `thread_`: members are initialised in order, and the thread
    // reads them as soon as it starts.
    std::atomic<bool> stop_{false}, killed_{false};
    std::thread thread_;
};

class GuestKilled : public ::testing::Test {
protected:
    // The folders come before the guards that take their paths. Destruction runs in reverse, so
    // the guards go before the folders do.
    TempDir home, data;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard data_env{"ZARV_DATA_DIR", data.path().string()};
    EnvGuard mem_env{"ZARV_MEMORY_MIB", "256"};

    // Returns null when the engine does not boot, so callers assert on the result before they use
    // it.
    std::shared_ptr<eng::Engine> boot() {
        auto store = zarv_image::store::Store::open(data.path());
        EXPECT_TRUE(store);
        eng::Engine::Options o;
        o.no_threads = true;
        auto e = eng::Engine::boot(std::move(*store), std::move(o));
        EXPECT_TRUE(e) << e.error().text();
        return e ? *e : nullptr;
    }

    // Cleaning up after a kill may take a while, so the host is polled for up to 60 seconds.
    // `left` keeps the last findings for the failure message.
    void expect_clean(const std::string& step) {
        std::vector<std::string> left;
        bool clean = eventually([&] {
            left = host_leftovers(data.path());
            return left.empty();
        }, 60s);
        EXPECT_TRUE(clean) << step << ": " << ::testing::PrintToString(left);
    }
};

TEST_F(GuestKilled, AtEveryStepOfItsStart) {
    // The delays lie closest together at the beginning, and each one gets a newly booted engine
    // over the same data folder.
    for (int ms : {0, 1, 2, 3, 4, 6, 8, 10, 12, 14, 16, 18, 20, 23, 26, 30, 40, 60}) {
        auto engine = boot();
        ASSERT_NE(engine, nullptr);
        {
            Killer k{std::chrono::milliseconds(ms)};
            (void)engine->vm();
        }
        // The inner block has already joined the killer's thread, so nothing is being killed while
        // the engine is torn down.
        engine.reset();
        expect_clean(fmt::format("killed {} ms into the start", ms));
    }
}

TEST_F(GuestKilled, WhileItRunsAndWhileItStops) {
    auto engine = boot();
    ASSERT_NE(engine, nullptr);
    auto link = engine->vm();
    ASSERT_TRUE(link) << link.error().text();
    std::weak_ptr<zarv::daemon::vmlink::VmLink> weak = *link;
    // The test drops its own reference and watches through `weak`, so it does not itself keep the
    // link alive.
    link = std::shared_ptr<zarv::daemon::vmlink::VmLink>();
    {
        Killer k(0ms);
        ASSERT_TRUE(eventually([&] { return k.killed(); }, 30s));
    }
    // The next request replaces the link that ended.
    ASSERT_TRUE(eventually([&] { return weak.expired() || weak.lock()->windows().closed(); }, 30s));
    auto again = engine->vm();
    ASSERT_TRUE(again) << again.error().text();
    again = std::shared_ptr<zarv::daemon::vmlink::VmLink>();
    // The kill may land before, during or after the stop. Whichever it is, the next vm() must give
    // a working link.
    for (int ms : {0, 2, 10}) {
        {
            Killer k{std::chrono::milliseconds(ms)};
            (void)engine->sleep_if_idle();
        }
        auto next = engine->vm();
        ASSERT_TRUE(next) << next.error().text();
    }
    engine.reset();
    expect_clean("killed while running and while stopping");
}

}  // namespace
