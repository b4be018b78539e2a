// The container file under concurrent changes: every change is on disk once its save returns,
// and saves that race end with the newest state in the file.
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/engine/engine_support.hpp"

namespace {

using engine_test::Booted;
namespace eng = zarv::daemon::engine;
namespace fs = std::filesystem;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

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
        ids.push_back(fmt::format("{:064}", t));
        b.add_running(ids.back(), fmt::format("c{}-start", t));
    }
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int k = 0; k < rounds && failures[t].empty(); ++k) {
                std::string name = fmt::format("c{}-{}", t, k);
                if (auto r = b.engine->rename(ids[t], name); !r) {
                    failures[t] = r.error().debug();
                    break;
                }
                // Answered: the file must hold this change, whatever the other threads did meanwhile.
                auto disk = names_on_disk(b.engine->containers_path());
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

}  // namespace
