// `zarv run`, `zarv ps`, …: the docker CLI pointed at this engine.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::docker {

// True for the docker sub-commands that `zarv` passes through.
bool handles(std::string_view word);

// Replaces the process with the docker CLI; returns only with an error.
util::Result<void> run(std::span<const std::string> args);

}  // namespace zarv::docker
