#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::run {

// Runs one container in a guest of its own, without the daemon.
util::Result<void> run(std::span<const std::string> args);

}  // namespace zarv::run
