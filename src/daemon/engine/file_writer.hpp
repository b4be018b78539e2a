// Replacing a state file whole: the new content reaches the file's name only once it is on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::daemon::engine {

// Writes `bytes` to `tmp` (mode 0600), syncs it and swaps it with `target`, then syncs the
// folder; the previous content stays behind as `tmp`. A later call rewrites only the pages of
// that temporary file that differ from its new content, so with a large file that changes in one
// place a save costs a few pages on disk rather than the whole file. Anything at `tmp` that is
// not a plain file of ours with no other name is replaced by a fresh file, so that nothing
// planted there lends its mode or its target. `tmp` must be on the file system of `target`;
// `scratch` is a buffer the call may keep for the next one.
[[nodiscard]] util::Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                              std::string_view bytes, std::string& scratch);

}  // namespace zarv::daemon::engine
