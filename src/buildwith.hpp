#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::buildwith {

// Switches which builder docker build uses.
util::Result<void> cli(std::span<const std::string> args);

}  // namespace zarv::buildwith
