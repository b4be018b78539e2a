// The public hub's search and tag lists for the pull popover, answered on short threads and kept
// on disk for a day.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::ui::hub {

enum class Kind { search, tags };

// The cache file's content; an empty object when there is none or it is no JSON object.
nlohmann::json load();
// Where a tag sorts: 0 "latest", 1 plain, 2 pre-release and moving tags.
int order_tags(std::string_view tag);
// One question to the hub: the page's items, or the error text.
std::expected<nlohmann::json, std::string> fetch(Kind kind, std::string_view key);

// Answers the page's question on a thread of its own with one or two "hub" events.
util::Result<void> ask(Kind kind, std::string key);

}  // namespace zarv::ui::hub
