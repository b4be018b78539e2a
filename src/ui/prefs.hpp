// The desktop preferences ("ui.json" in the per-user state folder), readable from any process.
#pragma once

#include <nlohmann/json.hpp>

namespace zarv::ui::prefs {

// The preferences; an empty object when the file is missing, unreadable or not a JSON object.
nlohmann::json read();

}  // namespace zarv::ui::prefs
