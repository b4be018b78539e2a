// A scripted guest for engine tests: each boot makes a socket pair, a machine that stops when
// the guest powers off, a guest link on one end and an agent thread on the other that answers
// the engine's requests and records what it was sent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/engine/engine.hpp"

namespace testing_support {

class FakeGuest {
public:
    struct Frame {
        int boot = 0;  // which boot's agent received it, from 1
        std::string kind;
        std::string id;
        std::uint32_t signal = 0;
        std::vector<std::string> list;
    };

    FakeGuest();
    ~FakeGuest();  // ends every agent and joins its thread

    // The boot hook to give the engine.
    zarv::daemon::engine::VmBooter booter();

    int boots() const { return boots_.load(); }
    // Boots that failed on purpose: the next `n` boots fail.
    void fail_next_boots(int n) { fail_boots_ = n; }
    // Called on the agent thread for each Kill it receives.
    void on_kill(std::function<void(const Frame&)> f);
    // Called at the start of each boot, on the thread that boots.
    void before_boot(std::function<void()> f);
    // Makes the agent of the current boot end its connection, as a crashed VM would.
    void crash();
    std::vector<Frame> frames() const;
    // Whether the newest machine is still running (not powered off).
    bool running() const;

private:
    struct Boot;
    void agent(std::shared_ptr<Boot> b);
    std::atomic<int> boots_{0};
    std::atomic<int> fail_boots_{0};
    mutable std::mutex mu_;
    std::vector<Frame> frames_;
    std::function<void(const Frame&)> on_kill_;
    std::function<void()> before_boot_;
    std::vector<std::shared_ptr<Boot>> all_;
    std::vector<std::thread> threads_;
};

}  // namespace testing_support
