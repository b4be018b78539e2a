/*
 * Finds the state folder from the engine socket's path and reads the preferences file in it,
 * falling back to an empty object when the file gives none.
 */
#include "prefs/prefs.hpp"

#include "base/paths.hpp"
#include "util/fd.hpp"

namespace zarv::ui {

namespace fs = std::filesystem;

std::optional<fs::path> state_dir() {
    auto sock = paths::socket_path();
    if (!sock) return std::nullopt;
    fs::path run = sock->parent_path();
    // A socket such as `/x.sock` or `run/x.sock` has no usable folder two levels up.
    if (run.empty() || run == run.root_path() || run.parent_path().empty()) return std::nullopt;
    return run.parent_path();
}

std::optional<fs::path> prefs_path() {
    auto dir = state_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    return *dir / "ui.json";
}

nlohmann::json prefs() {
    auto p = read_prefs();
    if (!p.contains("theme")) p["theme"] = "dark";
    return p;
}

nlohmann::json read_prefs() {
    auto dir = state_dir();
    if (!dir) return nlohmann::json::object();
    auto text = util::read_file((*dir / "ui.json").string(), 1 << 20);
    if (!text) return nlohmann::json::object();
    // The `false` turns parse exceptions off: malformed text gives a discarded value, which is not
    // an object and so ends as `{}`.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace zarv::ui
