#pragma once

#include <optional>
#include <string_view>

namespace zarv::ui {

// A well-known project's logo: its brand colour (six hex digits) and SVG path data in a 24-unit box.
struct Brand {
    std::string_view colour, path;
};

// The logo an image reference shows, if its project has one (tag and digest ignored).
std::optional<Brand> brand(std::string_view ref);

}  // namespace zarv::ui
