// What processes that were killed left behind, named by their process id.
#pragma once

#include <filesystem>
#include <string_view>

namespace util {

// Removes, with everything in them, the entries of `dir` named `prefix` and a process id (anything may
// follow the id) whose process has ended. Entries of this process and of live ones stay; failures are
// ignored.
void remove_left_by_ended(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace util
