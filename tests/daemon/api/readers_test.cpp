// The API's readers of the container and network tables while handlers change them at the same
// time: every answer is whole and the last change is what stays. Under ThreadSanitizer a reader
// that looks at a record outside the engine's lock shows up here.
#include <atomic>
#include <mutex>
#include <thread>

#include "daemon/api/api.hpp"
#include "daemon/api/system.hpp"
#include "daemon/ops/ops.hpp"
#include "support/guest_setup.hpp"
#include "support/process.hpp"

namespace {

namespace api = zarv::daemon::api;
namespace ops = zarv::daemon::ops;
namespace engine = zarv::daemon::engine;
using nlohmann::json;
using testing_support::TempDir;

// Two reader threads list, inspect and sum up the same six containers in a loop while the main
// thread changes their environment, memory limit and network membership over twenty rounds. The
// engine boots with no_threads, and the records are put straight into its state. Readers note what
// goes wrong in a shared list under a mutex instead of asserting, and stop when the main thread
// sets a flag. Only after both are joined are that list and the final state of the records
// checked.
TEST(Readers, ListAndInspectStayWholeWhileRecordsChange) {
    TempDir dir;
    testing_support::LoadedBusybox bb;
    ASSERT_NO_FATAL_FAILURE(testing_support::load_busybox(dir.path(), bb));
    engine::Engine::Options opts;
    opts.no_threads = true;
    auto booted = engine::Engine::boot(*bb.store, std::move(opts));
    ASSERT_TRUE(booted) << booted.error().text();
    auto e = *booted;
    constexpr int n = 6, rounds = 20;
    auto name = [](int i) { return "app" + std::to_string(i); };
    {
        // The braces end the guard's life before the API calls below, which work on the same
        // engine.
        auto st = e->lock();
        for (int i = 0; i < n; ++i) {
            // Sixty-four times one letter, from 'a' for container 0 to 'f' for container 5: six
            // distinct ids that are still hexadecimal.
            std::string id(64, static_cast<char>('a' + i));
            auto& c = st->containers[id];
            c.id = id;
            c.name = name(i);
            c.spec.edit([](engine::Spec& s) {
                s.image = "busybox";
                s.network_mode = "bridge";
                // A reader may inspect a container before its first set_env, so the record already
                // needs one entry that starts with "V=".
                s.env = {"V=0"};
            });
            c.created = engine::Clock::now();
        }
    }
    ASSERT_TRUE(api::network_create(*e, R"({"Name":"side"})"));

    std::mutex mu;
    std::vector<std::string> faults;
    // Called by both readers and the main thread. The cap of 20 keeps a fault that repeats on each
    // pass from filling memory.
    auto fault = [&](std::string what) {
        std::lock_guard lock(mu);
        if (faults.size() < 20) faults.push_back(std::move(what));
    };
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&, r] {
            for (int k = 0; !done.load(); ++k) {
                auto rows = api::list({{"all", "1"}}, *e);
                if (!rows || rows->size() != n) fault("list: " + (rows ? rows->dump() : rows.error().text()));
                auto o = api::container_inspect(*e, name((k + r) % n));
                if (!o) {
                    fault("inspect: " + o.error().text());
                    // Without a value there is nothing to index below, so this pass ends here.
                    continue;
                }
                const json& env = (*o)["Config"]["Env"];
                if (env.size() != 1 || !env[0].get<std::string>().starts_with("V=")) fault("env: " + env.dump());
                auto nets = api::networks(*e, {});
                // Four is "side", created above, plus three networks the engine lists without
                // being asked.
                if (!nets || nets->size() != 4) fault("networks: " + (nets ? nets->dump() : nets.error().text()));
                auto df = ops::system_df(*e);
                if (!df || (*df)["Containers"].size() != n) fault("df");
            }
        });
    for (int round = 1; round <= rounds; ++round)
        for (int i = 0; i < n; ++i) {
            std::string body = json{{"env", {"V=" + std::to_string(round)}}}.dump();
            if (!api::set_env(body, *e, name(i))) fault("set_env");
            // A new limit each round: 67108864 + 4096 = 67112960 in round 1, 67190784 in round 20.
            if (!ops::update(json{{"Memory", 67108864 + round * 4096}}.dump(), *e, name(i))) fault("update");
            // Odd rounds join "side" and even ones leave it, so each leave follows a join. The
            // number of rounds must stay even for the last check below to hold.
            auto change = round % 2 ? ops::connect(*e, json{{"Container", name(i)}}.dump(), "side")
                                    : ops::disconnect(*e, json{{"Container", name(i)}}.dump(), "side");
            if (!change) fault("connect/disconnect: " + change.error().text());
        }
    // Must come before the joins: the readers loop until they see it.
    done = true;
    for (auto& t : readers) t.join();
    // With the readers joined the list can be read without the mutex. front() is evaluated only
    // when the expectation fails, when the list has an entry.
    EXPECT_TRUE(faults.empty()) << faults.front();
    for (int i = 0; i < n; ++i) {
        auto o = api::container_inspect(*e, name(i));
        ASSERT_TRUE(o);
        EXPECT_EQ((*o)["Config"]["Env"], json::array({"V=" + std::to_string(rounds)}));
        EXPECT_EQ((*o)["HostConfig"]["Memory"], 67108864 + rounds * 4096);
        EXPECT_FALSE((*o)["NetworkSettings"]["Networks"].contains("side"));  // the last round left it
    }
}

}  // namespace
