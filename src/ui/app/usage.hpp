// The app's own cost: memory and CPU of its process and of its children (the web view's).
#pragma once

#include <string>
#include <string_view>

namespace zarv::ui::usage {

// The text of the "usage" event; CPU figures are averages since the previous measurement.
std::string measure();
// The part a helper process counts in, by its name: "Page", "Graphics", "Network" or "Helpers".
std::string_view part_of(std::string_view process_name);

}  // namespace zarv::ui::usage
