// Whole-file writes: the result is complete and has its own mode, whatever lay at the temporary name.
#include <sys/stat.h>

#include <fstream>

#include "support/process.hpp"
#include "util/file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(WriteAtomic, AFileOrLinkLeftAtTheTemporaryNameLendsNothing) {
    TempDir dir;
    fs::path target = dir.path() / "key.pem", tmp = dir.path() / "key.tmp", outside = dir.path() / "outside";
    std::ofstream(outside) << "keep";
    ::chmod(outside.c_str(), 0644);
    // The first pass leaves a plain file at the temporary name, the second a symlink. The target
    // written by the first pass is still there, so the second also replaces an existing file.
    for (bool link : {false, true}) {
        fs::remove(tmp);
        if (link)
            fs::create_symlink(outside, tmp);
        else {
            // Longer than "secret" and made 0666 below, so kept bytes or a kept mode would show in
            // the target.
            std::ofstream(tmp) << "old and longer";
            ::chmod(tmp.c_str(), 0666);
        }
        ASSERT_TRUE(util::write_atomic(target, "secret", tmp, 0600));
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_text(target), "secret");
        EXPECT_EQ(read_text(outside), "keep");
        // symlink_status does not follow links, so a link left behind would be seen too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    }
}

}  // namespace
