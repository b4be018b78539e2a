/*
 * Works out two paths for setup and changes nothing: the bundle around the running executable, and
 * the login agent's file under HOME.
 */
#include "setup.hpp"

#include <sys/stat.h>

#include "flavor.hpp"
#include "util/text.hpp"

namespace zarv::setup {

namespace fs = std::filesystem;

std::optional<fs::path> bundle_contents() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // Two levels up from ".../Contents/MacOS/zarv" is ".../Contents"; without an Info.plist there
    // it counts as no bundle.
    fs::path contents = exe.parent_path().parent_path();
    if (contents.empty() || !fs::is_regular_file(contents / "Info.plist", ec)) return std::nullopt;
    return contents;
}

util::Result<fs::path> agent_plist() {
    auto home = util::env("HOME");
    if (!home) return util::fail(util::Kind::other, "HOME is not set");
    return fs::path(*home) / "Library/LaunchAgents" / fmt::format("{}.plist", flavor::AGENT_LABEL.get());
}

}  // namespace zarv::setup
