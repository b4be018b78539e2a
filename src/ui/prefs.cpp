/*
 * Reads the preferences file afresh on every call, at most 1 MiB of it, with parse failures turned
 * into a value instead of an exception.
 */
#include "ui/prefs.hpp"

#include "paths.hpp"
#include "util/fd.hpp"

namespace zarv::ui::prefs {

nlohmann::json read() {
    auto state = paths::state_dir();
    if (!state) return nlohmann::json::object();
    auto text = util::read_file((*state / "ui.json").string(), 1 << 20);
    if (!text) return nlohmann::json::object();
    auto j = nlohmann::json::parse(*text, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace zarv::ui::prefs
