// Events to the page: one JSON object text per event, delivered by the host's sink (the window
// evaluates it in the web view on the main loop; the test bridge forwards it to a browser).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarv::ui {

// Installs where events go; called by the host before the engine thread starts. Without a sink,
// events are dropped. The sink may be called from any thread and must not block for long.
void set_sink(std::function<void(std::string)> sink);

// Hands one event to the sink. Callable from any thread; returns at once.
void emit(std::string event);

// Appends `s` as a JSON string literal: line feed, quote and backslash escaped by letter,
// other control characters as \u00XX, everything else copied byte for byte.
void json_str(std::string& out, std::string_view s);
std::string json_str(std::string_view s);

// The notice event {"type":"notice","kind":…,"text":…[,"op":…]}; an "error" notice carries the
// calling thread's operation id when it has one. `kind` is one of the fixed words "ok", "error".
std::string toast(std::string_view kind, std::string_view text);
// The error notice, logged as "error shown".
std::string notice(std::string_view text);

// An event built as a JSON map: compact, keys in ascending order, invalid UTF-8 replaced.
std::string dump(const nlohmann::json& event);

namespace lastlogs {
// The non-blank lines of a log text, trailing carriage returns removed.
std::vector<std::string> lines(std::string_view text);
}  // namespace lastlogs

}  // namespace zarv::ui
