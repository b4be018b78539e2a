// `zarv update [--check]`: read the feed, then download, check, install and restart the engine.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "base/version.hpp"
#include "diag/crash.hpp"
#include "update/command.hpp"
#include "update/download.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"

namespace zarv::update {

namespace fs = std::filesystem;

util::Result<void> run(std::span<const std::string> args) {
    if (flavor::is_dev())
        return util::fail(util::Kind::unsupported,
                          fmt::format("{} doesn't update itself: rebuild it from source", flavor::DISPLAY));
    Release release = ZARV_TRY(latest());
    if (!newer(release.version, version::text())) {
        diag::out(fmt::format("Zarv {} is up to date\n", version::text()));
        return {};
    }
    diag::out(fmt::format("Zarv {} is available (this is {}){}\n", release.version, version::text(),
                          release.notes.empty() ? std::string() : ": " + release.notes));
    if (std::ranges::find(args, "--check") != args.end()) return {};

    auto running = ZARV_TRY(app());
    fs::path parent = running.parent_path();
    if (parent.empty() || parent == running) return util::fail(util::Kind::other, "Zarv.app has no parent directory");
    {
        // One hold of the lock for the download and the install, so no other update slips in between.
        auto held = ZARV_TRY(lock(parent));
        std::atomic<bool> never{false};
        ZARV_TRY(stage(running, release, {}, never));
        ZARV_TRY(install_locked(running));
    }
    restart_engine();
    diag::out(fmt::format("updated to Zarv {}\n", release.version));
    return {};
}

}  // namespace zarv::update
