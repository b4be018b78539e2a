// `zarv build-with [docker|zarv]`: which builder plain `docker build` uses.
#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::buildwith {

// Switches which builder docker build uses, then prints where builds go.
util::Result<void> cli(std::span<const std::string> args);

}  // namespace zarv::buildwith
