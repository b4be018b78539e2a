#pragma once

#include <span>
#include <string>

#include "util/error.hpp"

namespace zarv::bench {

// Benchmarks container starts on this and other engines.
util::Result<void> run(std::span<const std::string> args);

}  // namespace zarv::bench
