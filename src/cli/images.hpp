#pragma once

#include <span>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::images {

// The raw image commands: the image store without a daemon.
util::Result<void> list();
util::Result<void> remove(std::span<const std::string> args);
util::Result<void> pull(std::span<const std::string> args);

// "999 B", "1.0 KB", "12.3 MB": powers of 1000.
std::string human_size(std::uint64_t n);
// The first 12 hex digits of a digest, without "sha256:".
std::string short_digest(std::string_view digest);

}  // namespace zarv::images
