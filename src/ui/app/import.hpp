// The import screen's native side: which other engines answer, what one holds, and copying the chosen
// images, volumes and containers into this engine with a step event for each.
#pragma once

#include <string_view>

#include "ui/cmd.hpp"

namespace zarv::ui {

// Starts the worker of "importsources", "inventory" or "import"; false for any other command.
bool import_cmd(PageCmd& m, const Sender& tx);

// Whether a page's item name may be handed to the docker tool: a name as the engines make them
// (a letter or digit first, then letters, digits and "_.:/@-"), so that it is never read as an option.
bool import_item_ok(std::string_view name);

}  // namespace zarv::ui
