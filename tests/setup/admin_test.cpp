/*
 * Runs administrator scripts for real and checks the error text and the files they leave behind.
 * Paths pass through shell_quote on their way into a script, and shown folds a result into one
 * string so that success and failure compare alike. The tests that execute scripts insist on root;
 * the cancel test gets its answer from an environment variable instead. The last test covers the
 * private folder, which must vanish with the object that owns it.
 */
#include "setup/admin.hpp"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/admin.hpp"
#include "support/process.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::TempDir;

std::string shell_quote(const std::string& s) {
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string shown(const util::Result<void>& r) { return r ? "ok" : r.error().text(); }

TEST(AdminPrompt, RunsTheScriptWithAwkwardPathsUnchanged) {
    ASSERT_EQ(::geteuid(), 0u) << "runs the script as root directly";
    TempDir tmp;
    // Double quotes, backslashes, spaces and an apostrophe are special to the shell, to
    // AppleScript or to both, so a missing layer of quoting would change the path.
    fs::path dir = tmp / "a \"quoted\" \\back\\ it's";
    fs::create_directories(dir);
    std::string script = fmt::format("printf '%s\\n' \"it's\" > {}/out", shell_quote(dir.string()));
    EXPECT_EQ(shown(zarv::setup::as_admin(script, "Zarv wants to \"set up\" \\ things.")), "ok");
    EXPECT_EQ(util::read_file((dir / "out").string()).value_or("?"), "it's\n");
}

TEST(AdminPrompt, CancelRunsNothing) {
    TempDir tmp;
    EnvGuard cancel("ZARV_ADMIN_PROMPT", "cancel");
    auto r = zarv::setup::as_admin(fmt::format("touch {}", shell_quote((tmp / "ran").string())), "Zarv");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "User canceled. (-128)");
    EXPECT_TRUE(zarv::setup::is_cancel(r.error()));
    EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST(AdminPrompt, Failures) {
    ASSERT_EQ(::geteuid(), 0u);
    // The first source is well formed and its command fails, so the error is its stderr text
    // followed by the exit status, 3. The others must be turned down as scripts, including one
    // with words after a valid ending.
    struct Case {
        std::string source, error;
    } cases[] = {
        {"do shell script " + zarv::setup::apple_literal("echo 'cp: refused' >&2; exit 3") +
             " with administrator privileges",
         "cp: refused (3)"},
        {"tell application \"Finder\" to activate", "bad AppleScript"},
        {"do shell script \"true", "bad AppleScript"},
        {"do shell script \"true\" with prompt", "bad AppleScript"},
        {"do shell script \"true\" with administrator privileges and more", "bad AppleScript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto r = zarv::setup::apple_script(c.source);
        EXPECT_EQ(shown(r), c.error);
        if (!r) {
            // A failure must not look like the user pressing Cancel.
            EXPECT_FALSE(zarv::setup::is_cancel(r.error()));
        }
    }
}

TEST(AdminPrompt, PrivateCopyFolder) {
    TempDir tmp;
    EnvGuard tmpdir("TMPDIR", tmp.path().string());
    fs::path kept;
    {
        auto a = zarv::platform::admin::PrivateDir::make();
        auto b = zarv::platform::admin::PrivateDir::make();
        ASSERT_TRUE(a && b);
        EXPECT_NE(a->path(), b->path());
        EXPECT_EQ(a->path().parent_path(), tmp.path());
        struct stat st{};
        ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
        // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The path is copied because the folder's owner dies at the end of this block; the file
        // written next proves that a folder with content is removed as well.
        kept = a->path();
        std::ofstream(kept / "file") << "x";
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
