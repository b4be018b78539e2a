// Replacing the container file: after every write the file holds exactly the new bytes, whatever
// was left at the temporary path, and nothing reached through that path is changed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "daemon/engine/file_writer.hpp"
#include "support/process.hpp"

namespace {

namespace eng = zarv::daemon::engine;
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Contents that share a long beginning, grow and shrink, differ in one page or in none.
std::vector<std::string> contents() {
    std::string base(5 * 4096 + 123, 'a');
    std::string mid = base;
    mid[2 * 4096 + 7] = 'b';
    std::string longer = base + std::string(9000, 'c');
    return {base, mid, longer, "[]", longer, mid, mid, std::string(4096, 'd'), base};
}

TEST(ContainerFileWriter, TheFileHoldsEachNewContentWhateverTheTemporaryPathHeld) {
    struct Case {
        const char* what;
        // Puts something at the temporary path before a write; returns what must stay as it is.
        std::function<std::function<void()>(const fs::path& dir, const fs::path& tmp)> plant;
    };
    const Case cases[] = {
        {"nothing", [](auto&, auto&) { return std::function<void()>(); }},
        {"the previous file, written over by someone",
         [](auto&, const fs::path& tmp) {
             if (fs::exists(tmp)) write(tmp, std::string(fs::file_size(tmp), 'x'));
             return std::function<void()>();
         }},
        {"a second name for the temporary file",
         [](const fs::path& dir, const fs::path& tmp) {
             fs::remove(dir / "other");
             write(tmp, "kept");
             ::chmod(tmp.c_str(), 0600);
             fs::create_hard_link(tmp, dir / "other");
             return std::function<void()>([dir] { EXPECT_EQ(read(dir / "other"), "kept"); });
         }},
        {"a link to another file",
         [](const fs::path& dir, const fs::path& tmp) {
             fs::remove(tmp);
             write(dir / "target", "kept");
             fs::create_symlink(dir / "target", tmp);
             return std::function<void()>([dir] { EXPECT_EQ(read(dir / "target"), "kept"); });
         }},
        {"a file others may read",
         [](auto&, const fs::path& tmp) {
             write(tmp, "old");
             ::chmod(tmp.c_str(), 0644);
             return std::function<void()>();
         }},
    };
    for (const auto& k : cases) {
        testing_support::TempDir dir;
        fs::path file = dir / "containers.json", tmp = dir / "containers.json.tmp";
        std::string scratch;
        int step = 0;
        for (const auto& bytes : contents()) {
            auto check = k.plant(dir.path(), tmp);
            ASSERT_TRUE(eng::replace_file(file, tmp, bytes, scratch)) << k.what;
            EXPECT_EQ(read(file), bytes) << k.what << ", step " << step++;
            struct stat st {};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << k.what;
            EXPECT_EQ(st.st_nlink, 1u) << k.what;
            if (check) check();
        }
    }
}

}  // namespace
