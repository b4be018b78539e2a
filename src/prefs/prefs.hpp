// The desktop preferences ("ui.json" in the per-user state folder), readable from any process.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarv::ui {

// The folder two levels above the engine socket (~/.zarv for the default socket); none without one.
std::optional<std::filesystem::path> state_dir();
// "ui.json" in the state folder, which is created first (a failure to create is ignored).
std::optional<std::filesystem::path> prefs_path();
// The preferences as the page gets them: the file's object, with "theme" "dark" when it has none.
nlohmann::json prefs();
// Stores one of the kept keys; a failure to write reaches the user as an error notice.
void set_pref(std::string_view key, const nlohmann::json& value);

// The file's object as it is; an empty object when it is missing, unreadable or not an object.
nlohmann::json read_prefs();

}  // namespace zarv::ui
