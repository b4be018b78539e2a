#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::images {

// The raw image commands: the image store without a daemon.
util::Result<void> list();
util::Result<void> remove(std::span<const std::string> args);
util::Result<void> pull(std::span<const std::string> args);

}  // namespace zarv::images
