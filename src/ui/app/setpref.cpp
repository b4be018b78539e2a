// Writing one preference.
#include <array>
#include <cstdio>

#include "prefs/prefs.hpp"
#include "ui/emit.hpp"
#include "util/fd.hpp"

namespace zarv::ui {

namespace {

// The keys the page may store; set_pref accepts "updateSnoozeUntil" besides these and silently
// ignores others.
constexpr std::array<std::string_view, 17> KEPT{
    "font",       "mono",       "scale",      "theme",        "accent",       "ctxBack",
    "logSize",    "engineOn",   "ctxSnooze",  "starAsked",    "setupSkip",    "importSeen",
    "updateAuto", "updateSkip", "domainsAsked", "columnWidths", "crashReports"};

// Writes a neighbouring temporary file and renames it over the real one, so a failed write leaves
// the old settings whole. "ui.json" goes through "ui.json.tmp".
bool write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path tmp = path;
    tmp.replace_extension("json.tmp");
    {
        std::FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return false;
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose comes first in the expression so the file is closed even after a short write; it
        // also reports errors from flushing the buffer.
        ok = std::fclose(f) == 0 && ok;
        if (!ok) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

void set_pref(std::string_view key, const nlohmann::json& value) {
    if (key != "updateSnoozeUntil" && std::find(KEPT.begin(), KEPT.end(), key) == KEPT.end()) return;
    auto path = prefs_path();
    if (!path) return;
    // The whole set is read, changed and written back, so the other preferences are kept.
    auto p = prefs();
    std::string k(key);
    if (key == "crashReports") {
        bool on = value.is_boolean() && value.get<bool>();
        bool was = p.contains("crashReports") && p["crashReports"].is_boolean() && p["crashReports"].get<bool>();
        // The start time is set only on a change from off to on; saving "on" again keeps the first
        // time, and any value but true erases it.
        if (on && !was) {
            auto now = std::chrono::system_clock::now().time_since_epoch();
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
            p["crashReportsSince"] = secs < 0 ? 0 : secs;
        } else if (!on) {
            p.erase("crashReportsSince");
        }
    }
    p[k] = value;
    if (!write(*path, dump(p))) emit(notice("Could not save the setting to ~/.zarv/ui.json"));
}

}  // namespace zarv::ui
