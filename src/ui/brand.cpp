#include "ui/brand.hpp"

namespace zarv::ui {

// Stands until the logo table is filled in: no image has a logo yet.
std::optional<std::pair<std::string_view, std::string_view>> brand(std::string_view) { return std::nullopt; }

}  // namespace zarv::ui
