// An engine booted on a fresh data folder with a scripted guest, for the engine's tests.
#pragma once

#include <memory>

#include "daemon/engine/engine.hpp"
#include "support/fake_guest.hpp"
#include "support/process.hpp"

namespace engine_test {

namespace eng = zarv::daemon::engine;

struct Booted {
    testing_support::TempDir home;
    testing_support::TempDir data;
    testing_support::EnvGuard home_env{"HOME", home.path().string()};
    testing_support::EnvGuard mem_env{"ZARV_MEMORY_MIB", "512"};
    testing_support::EnvGuard cpu_env{"ZARV_CPUS", "1"};
    testing_support::FakeGuest guest;
    std::shared_ptr<eng::Engine> engine;

    // Boots the engine; `threads` starts its background threads too.
    util::Result<void> boot(bool threads = false);
    ~Booted();

    // Puts a container into the table as the start would leave it running.
    void add_running(const std::string& id, const std::string& name, eng::Spec spec = {});
};

}  // namespace engine_test
