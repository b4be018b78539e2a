// The container file under concurrent changes: every change is on disk once its save returns,
// and saves that race end with the newest state in the file.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/engine/engine_support.hpp"

namespace {

using engine_test::Booted;
namespace eng = zarv::daemon::engine;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison. Binary mode keeps the bytes exact for the comparisons with encode_saved.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Maps id to name, so the result is in id order whatever order the file uses. A file that does not
// decode gives one entry keyed "<unreadable>" with the error as its name, which no id lookup or
// expected list matches.
std::map<std::string, std::string> names_on_disk(const fs::path& file) {
    std::string text = read(file);
    auto records = eng::decode_saved(text);
    std::map<std::string, std::string> out;
    if (!records) {
        out["<unreadable>"] = records.error().text();
        return out;
    }
    for (const auto& r : *records) out[r.id] = r.name;
    return out;
}

TEST(ContainerFileSaves, RacingChangesAreEachOnDiskWhenAnswered) {
    Booted b;
    ASSERT_TRUE(b.boot());
    constexpr int threads = 8, rounds = 40;
    std::vector<std::string> ids;
    for (int t = 0; t < threads; ++t) {
        // Pads with zeros to 64 characters: t = 3 gives 63 zeros and a 3. Ids of equal width sort
        // in number order.
        ids.push_back(fmt::format("{:064}", t));
        b.add_running(ids.back(), fmt::format("c{}-start", t));
    }
    // One slot per thread. Each worker touches just its own slot, and the main thread reads them
    // after the joins, so they need no lock.
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the workers, which are joined below.
        workers.emplace_back([&, t] {
            for (int k = 0; k < rounds && failures[t].empty(); ++k) {
                std::string name = fmt::format("c{}-{}", t, k);
                // The test calls no save() itself, so rename must have written the file by the
                // time it returns.
                if (auto r = b.engine->rename(ids[t], name); !r) {
                    failures[t] = r.error().debug();
                    break;
                }
                // Answered: the file must hold this change, whatever the other threads did meanwhile.
                auto disk = names_on_disk(b.engine->containers_path());
                // Only thread t renames this id, so the file must hold exactly this name. If
                // another thread's older snapshot landed last, c3-7 would read as c3-6. A lost
                // record or a half-written file also fails, since operator[] then gives an empty
                // name.
                if (disk[ids[t]] != name) failures[t] = fmt::format("after {}: file has {}", name, disk[ids[t]]);
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    // The last save wrote the newest state of every container.
    auto disk = names_on_disk(b.engine->containers_path());
    ASSERT_EQ(disk.size(), static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) EXPECT_EQ(disk[ids[t]], fmt::format("c{}-{}", t, rounds - 1));
    // Records kept from earlier saves are written exactly as a fresh encoding of the same state.
    std::string text = read(b.engine->containers_path());
    auto decoded = eng::decode_saved(text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(eng::encode_saved(*decoded), text);
}

// A save copies and encodes only the records that changed: a change to any member of any
// container, wherever it sits in the file, must still reach the file.
TEST(ContainerFileSaves, AChangeToAnyMemberReachesTheFile) {
    // One change to a container and the test that recognises it in a saved record. on_disk must be
    // false for an unchanged record, because it is also run on the two containers left alone.
    struct Case {
        const char* what;
        // Takes the State as well because health is kept there, keyed by container id, and not in
        // the Container.
        std::function<void(eng::Container&, eng::State&)> change;
        std::function<bool(const eng::Saved&)> on_disk;
    };
    const auto t = eng::from_ns(1'700'000'000'000'000'000);
    const Case cases[] = {
        {"name", [](auto& c, auto&) { c.name = "renamed"; }, [](const auto& r) { return r.name == "renamed"; }},
        {"status", [](auto& c, auto&) { c.status = eng::Status::Exited; },
         [](const auto& r) { return r.status == eng::Status::Exited; }},
        {"started", [&](auto& c, auto&) { c.started = t; }, [](const auto& r) { return r.started_ns == 1'700'000'000'000'000'000u; }},
        {"finished", [&](auto& c, auto&) { c.finished = t; }, [](const auto& r) { return r.finished_ns.has_value(); }},
        {"exit code", [](auto& c, auto&) { c.exit_code = -3; }, [](const auto& r) { return r.exit_code == -3; }},
        {"oom", [](auto& c, auto&) { c.oom_killed = true; }, [](const auto& r) { return r.oom_killed; }},
        {"vm stop", [](auto& c, auto&) { c.vm_stopped = true; }, [](const auto& r) { return r.vm_stopped; }},
        {"user stop", [](auto& c, auto&) { c.stopped_by_user = true; }, [](const auto& r) { return r.stopped_by_user; }},
        {"restarts", [](auto& c, auto&) { c.restart_count = 7; }, [](const auto& r) { return r.restart_count == 7u; }},
        {"layers", [](auto& c, auto&) { c.layers.push_back("sha256:ab"); },
         [](const auto& r) { return r.layers == std::vector<std::string>{"sha256:ab"}; }},
        {"env", [](auto& c, auto&) { c.spec.edit([](eng::Spec& s) { s.env.push_back("A=2"); }); },
         [](const auto& r) { return r.spec.env == std::vector<std::string>{"A=1", "A=2"}; }},
        {"label", [](auto& c, auto&) { c.spec.edit([](eng::Spec& s) { s.labels["k"] = "w"; }); }, [](const auto& r) { return r.spec.labels.value("k", "") == "w"; }},
        {"health", [](auto& c, auto& st) { st.health[c.id].health.status = "healthy"; },
         [](const auto& r) { return r.health && r.health->status == "healthy"; }},
    };
    for (const auto& k : cases) {
        // Each pair of case and victim gets a fresh engine, so no earlier change can satisfy a
        // later check.
        for (int victim = 0; victim < 3; ++victim) {
            Booted b;
            ASSERT_TRUE(b.boot());
            std::vector<std::string> ids;
            for (int i = 0; i < 3; ++i) {
                eng::Spec spec;
                // The starting values make the edits visible as edits: the env case must give A=1
                // followed by A=2, and the label case must replace "v" under the same key.
                spec.env = {"A=1"};
                spec.labels = {{"k", "v"}};
                ids.push_back(fmt::format("{:064}", i));
                b.add_running(ids.back(), fmt::format("c{}", i), std::move(spec));
                // Saving after each add means every record has been written once before the
                // change, so the later save starts from records it has already encoded.
                b.engine->save();
            }
            {
                // The inner scope releases the state lock before save() runs.
                auto st = b.engine->lock();
                k.change(st->containers.at(ids[victim]), *st);
            }
            b.engine->save();
            std::string text = read(b.engine->containers_path());
            auto records = eng::decode_saved(text);
            ASSERT_TRUE(records) << records.error().text();
            ASSERT_EQ(records->size(), 3u);
            for (const auto& r : *records) {
                bool changed = r.id == ids[victim];
                // Checks both directions: the victim's record shows the change and the other two
                // do not.
                EXPECT_EQ(k.on_disk(r), changed) << k.what << ", container " << victim << ", record " << r.name;
            }
            EXPECT_EQ(eng::encode_saved(*records), text) << k.what;
        }
    }
}

// Removals anywhere in the file, and containers that remove themselves, leave exactly the others.
TEST(ContainerFileSaves, RemovalsLeaveTheOthers) {
    Booted b;
    ASSERT_TRUE(b.boot());
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        eng::Spec spec;
        // Container 4 is in the engine's table but must be missing from the file from its first
        // save on, hence no c4 in the first expected list.
        spec.auto_remove = i == 4;
        ids.push_back(fmt::format("{:064}", i));
        b.add_running(ids.back(), fmt::format("c{}", i), std::move(spec));
        b.engine->save();
    }
    auto on_disk = [&] {
        std::vector<std::string> names;
        for (const auto& [id, name] : names_on_disk(b.engine->containers_path())) names.push_back(name);
        return names;
    };
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c5"}));
    // By id these are a middle record, then the first, then the last of those in the file, which
    // leaves c1 and c3.
    for (int i : {2, 0, 5}) {
        // The temporary lock lives until the end of this statement, so it is released before
        // save().
        b.engine->lock()->containers.erase(ids[i]);
        b.engine->save();
    }
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"c1", "c3"}));
    {
        auto st = b.engine->lock();
        // These records were already written without the flag. Setting it later must take them out
        // of the file, which ends as an empty array.
        for (auto& [id, c] : st->containers) c.spec.edit([](eng::Spec& s) { s.auto_remove = true; });
    }
    b.engine->save();
    EXPECT_EQ(read(b.engine->containers_path()), "[]");
}

}  // namespace
