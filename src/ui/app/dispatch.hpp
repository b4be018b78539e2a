// The page's messages: one JSON object naming a command, read into `PageCmd` (ui/cmd.hpp) and carried out by
// the engine thread, a worker thread, the dispatcher itself, or a page's own handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ui/cmd.hpp"
#include "util/error.hpp"

namespace zarv::ui {

// Reads one message; the error is the reader's ("missing field `cmd` at line 1 column 2", …).
util::Result<PageCmd> read_page_cmd(std::string_view text);
// The `id` member's text: a string as it is, an integer's digits, a float's shortest form, else "".
std::string text_or_number(const nlohmann::json& v);

// A reader's error as it may be logged: quoted values (which can hold secrets) left out.
std::string without_values(std::string_view message);

// The one entry point of every page message, called on the main thread in arrival order.
// `start` and `view` are the app's --start flag and --view value (only "ready" reads them).
// Never blocks on the engine thread.
void handle(std::string_view text, const Sender& tx, bool start, const std::optional<std::string>& view);

// Whether the page's "open" may open this address (a container's local address, a docs short
// link or one of the product's fixed pages).
bool allowed_address(std::string_view address);
// Whether "updatenotes" may open this address (the product site only).
bool allowed_notes(std::string_view address);

}  // namespace zarv::ui
