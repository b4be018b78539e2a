/*
 * Checks how the five folder and socket paths follow from HOME, ZARV_DATA_DIR and ZARV_SOCKET.
 * Each table row sets the three variables, calls every path function and compares the outcome as
 * text, so one string can stand for a path or an error.
 */
#include "base/paths.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = zarv::paths;
using testing_support::EnvGuard;

// The path, or "!" and the error's text.
std::string shown(const util::Result<fs::path>& r) { return r ? r->string() : "!" + r.error().text(); }

struct PathCase {
    const char* name;
    // Here nullopt means the variable is not set, which the table keeps apart from a variable set
    // to an empty text.
    std::optional<std::string> home, data, socket;
    std::string data_dir, state_dir, socket_path, log_dir, crash_dir;
};

TEST(Paths, Folders) {
    const std::string none = "!HOME is not set";
    const PathCase cases[] = {
        {"home only", "/home/u", std::nullopt, std::nullopt, "/home/u/Library/Application Support/Zarv", "/home/u/.zarv",
         "/home/u/.zarv/run/docker.sock", "/home/u/.zarv/logs", "/home/u/.zarv/crashes"},
        {"settings win", "/home/u", "/data", "/s.sock", "/data", "/home/u/.zarv", "/s.sock", "/home/u/.zarv/logs",
         "/home/u/.zarv/crashes"},
        {"empty settings count as unset", "/home/u", "", "", "/home/u/Library/Application Support/Zarv",
         "/home/u/.zarv", "/home/u/.zarv/run/docker.sock", "/home/u/.zarv/logs", "/home/u/.zarv/crashes"},
        {"no HOME", std::nullopt, std::nullopt, std::nullopt, none, none, none, none, none},
        {"empty HOME", "", std::nullopt, std::nullopt, none, none, none, none, none},
        {"no HOME, settings", std::nullopt, "/data", "/s.sock", "/data", none, "/s.sock", none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The guards must exist before the calls below and last until the row ends.
        EnvGuard h("HOME", c.home), d("ZARV_DATA_DIR", c.data), s("ZARV_SOCKET", c.socket);
        EXPECT_EQ(shown(paths::data_dir()), c.data_dir);
        EXPECT_EQ(shown(paths::state_dir()), c.state_dir);
        EXPECT_EQ(shown(paths::socket_path()), c.socket_path);
        // Logs and crashes hang off the state folder, so without HOME they fail even when both
        // settings are given.
        EXPECT_EQ(shown(paths::log_dir()), c.log_dir);
        EXPECT_EQ(shown(paths::crash_dir()), c.crash_dir);
    }
}

}  // namespace
