// Brand logos of well-known images: colour and SVG path, or none.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace zarv::ui {

std::optional<std::pair<std::string_view, std::string_view>> brand(std::string_view reference);

}  // namespace zarv::ui
