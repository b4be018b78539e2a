/*
 * Swaps a staged bundle into the place of the running one by two renames, and can then restart the
 * engine's launch agent. staged_for() decides whether there is anything to install;
 * install_locked() relies on that answer, checks the bundle, moves the running one aside, moves
 * the new one in and clears the staging folder. install_staged_for() takes the lock around all of
 * this, so a caller that already holds it must go to install_locked() directly.
 */
#include "update/install.hpp"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "base/version.hpp"
#include "diag/log.hpp"
#include "platform/launchctl.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/feed.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv::update {

namespace fs = std::filesystem;

namespace {

// A bare relative name has an empty parent, and the root is its own parent; neither leaves a
// folder to stage in.
std::optional<fs::path> parent_of(const fs::path& running) {
    fs::path parent = running.parent_path();
    if (parent.empty() || parent == running) return std::nullopt;
    return parent;
}

}  // namespace

std::optional<std::string> staged_for(const fs::path& running) {
    auto parent = parent_of(running);
    if (!parent) return std::nullopt;
    fs::path staging = *parent / STAGING;
    // A missing, unreadable or over-long version file simply means that nothing is staged.
    auto text = util::read_file((staging / "version").string(), 4096);
    if (!text) return std::nullopt;
    std::string version(util::trim(*text));
    // A link is not the staged folder: the swap would move the link, not a checked bundle.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(staging / "Zarv.app", ec))) return std::nullopt;
    // The comparison is with the version of this executable, so a staged copy of the same or an
    // older version is not offered.
    if (!newer(version, version::text())) return std::nullopt;
    return version;
}

std::optional<std::string> staged() {
    auto running = app();
    if (!running) return std::nullopt;
    return staged_for(*running);
}

util::Result<void> plain_rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return util::fail_errno(errno, fmt::format("cannot move {} to {}", from.string(), to.string()));
    return {};
}

util::Result<std::string> install_locked(const fs::path& running, const Rename& rename) {
    auto parent = parent_of(running);
    if (!parent) return util::fail(util::Kind::other, "Zarv.app has no parent directory");
    auto version = staged_for(running);
    if (!version) return util::fail(util::Kind::not_found, "no update is staged");
    fs::path staging = *parent / STAGING;
    fs::path fresh = staging / "Zarv.app";
    fs::path old = staging / OLD_APP;
    // The check comes before the first move, so a bundle that fails it leaves the running one
    // untouched.
    if (auto r = check(fresh, running, *version); !r) {
        diag::error("staged update failed its checks", {{"version", *version}, {"error", r.error().text()}});
        return util::fail(r.error());
    }
    std::error_code ec;
    // A folder left here by an interrupted install would make the next rename fail, as a directory
    // cannot replace one that is not empty.
    fs::remove_all(old, ec);
    // A failure here returns at once: there is nothing to move back yet.
    ZARV_TRY(rename(running, old));
    // At this point no bundle stands at the running path. If the second move fails, the old one is
    // moved back and the caller gets the error of the second move, not of the moving back.
    if (auto r = rename(fresh, running); !r) {
        (void)rename(old, running);
        diag::error("update install failed; the old app is back", {{"version", *version}, {"error", r.error().text()}});
        return util::fail(r.error());
    }
    // This also deletes the old bundle and the version file. Its error is ignored because the new
    // bundle is already in place.
    fs::remove_all(staging, ec);
    if (diag::enabled(diag::Level::info))
        diag::info("update installed", {{"version", *version}, {"from", std::string(version::text())}});
    return *version;
}

util::Result<std::string> install_staged_for(const fs::path& running, const Rename& rename) {
    auto parent = parent_of(running);
    if (!parent) return util::fail(util::Kind::other, "Zarv.app has no parent directory");
    // The name matters although it is not read again: the lock lasts as long as this object, which
    // is until the install has returned.
    auto held = ZARV_TRY(lock(*parent));
    return install_locked(running, rename);
}

util::Result<std::string> install_staged() {
    auto running = ZARV_TRY(app());
    return install_staged_for(running);
}

void restart_engine() {
    if (diag::enabled(diag::Level::info)) diag::info("restarting the engine");
    // Each flavour has its own agent, so a development build never restarts the release engine.
    (void)platform::launchctl::kickstart(fmt::format("gui/{}/{}", ::getuid(), flavor::AGENT_LABEL.get()), true);
}

}  // namespace zarv::update
