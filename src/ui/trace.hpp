// The bridge trace: with ZARV_UI_TRACE naming a file, every page message and every event is
// appended to it as one JSON line, {"in":…} or {"out":…}, with secrets taken out (the values of
// members named like passwords, secrets, tokens and sign-in codes).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarv::ui {

void trace_in(std::string_view message);
void trace_out(std::string_view event);

// The value with every secret-named member's value replaced (exposed for tests).
nlohmann::json redacted(nlohmann::json v);

}  // namespace zarv::ui
