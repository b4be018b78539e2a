#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::boot {

// Boots a guest of its own and prints how long it and its agent took to come up.
util::Result<void> run(std::span<const std::string> args);

}  // namespace zarv::boot
