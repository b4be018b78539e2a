// Test helpers for files: writing them, their modes and digests, and what a folder holds.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Writes `text` to `p` (making its folders, replacing what was there), then sets `mode` if given.
void write_file(const std::filesystem::path& p, std::string_view text, std::optional<mode_t> mode = std::nullopt);

// The permission bits of `p` (links followed); 0 when it cannot be read.
mode_t mode_of(const std::filesystem::path& p);

// The SHA-256 of `data` in lower-case hex.
std::string sha256_hex(std::string_view data);

// Everything under `dir` by relative path: its mode (from lstat, in octal), then a file's content, a
// link's "-> target", or nothing for a folder. Empty when `dir` does not exist. For byte-equal checks.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// The names in a folder, sorted, so that a stray temporary file shows.
std::vector<std::string> names(const std::filesystem::path& dir);

}  // namespace testing_support
