/*
 * Builds each location from HOME and the flavour's spelling of the names, so release and
 * development builds keep apart. The socket, logs and crashes hang off the state folder.
 */
#include "base/paths.hpp"

#include "base/flavor.hpp"
#include "util/text.hpp"

namespace zarv::paths {

namespace fs = std::filesystem;

namespace {

util::Result<fs::path> home() {
    auto h = util::env("HOME");
    if (!h || h->empty()) return util::fail(util::Kind::not_found, "HOME is not set");
    return fs::path(*h);
}

}  // namespace

util::Result<fs::path> data_dir() {
    // Looked at before HOME, so the override works without one; an empty value counts as unset.
    if (auto d = util::env("ZARV_DATA_DIR"); d && !d->empty()) return fs::path(*d);
    return ZARV_TRY(home()) / "Library" / "Application Support" / std::string(flavor::DISPLAY.get());
}

util::Result<fs::path> state_dir() { return ZARV_TRY(home()) / std::string(flavor::STATE_DIR.get()); }

util::Result<fs::path> socket_path() {
    if (auto s = util::env("ZARV_SOCKET"); s && !s->empty()) return fs::path(*s);
    return ZARV_TRY(state_dir()) / "run" / "docker.sock";
}

util::Result<fs::path> log_dir() { return ZARV_TRY(state_dir()) / "logs"; }

util::Result<fs::path> crash_dir() { return ZARV_TRY(state_dir()) / "crashes"; }

}  // namespace zarv::paths
