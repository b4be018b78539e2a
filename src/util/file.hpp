// Whole-file writes that never leave a half-written file behind.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "util/error.hpp"

namespace util {

// Writes `data` to `tmp`, syncs it, renames it over `target` and syncs the folder.
// `tmp` must be on the same file system; it is removed when any step fails.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view data,
                          const std::filesystem::path& tmp, mode_t mode = 0600);

// The usual case: the temporary file beside the target, with ".tmp" added to its name.
inline Result<void> write_atomic(const std::filesystem::path& target, std::string_view data,
                                 mode_t mode = 0600) {
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    return write_atomic(target, data, tmp, mode);
}

// Creates the folder and its missing parents, each new one with `mode`.
Result<void> create_dirs(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace util
