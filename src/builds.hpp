// The docker tool's side of builds on Zarv: its context and buildx builder for this engine.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::builds {

// Makes sure the docker tool has Zarv's context and builder, then applies the build routing.
// True when set up, false when skipped (no docker tool, no buildx).
util::Result<bool> builder();
// builder(), its result dropped.
void ensure_builder();
// The message, then ": " and the last non-blank line of `stderr_bytes` without "ERROR: ".
std::string failure(std::string_view message, std::string_view stderr_bytes);

}  // namespace zarv::builds
