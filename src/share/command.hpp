// The `zarv share` command and its sub-commands.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "share/target.hpp"
#include "share/tunnel.hpp"
#include "util/error.hpp"

namespace zarv::share {

util::Result<void> run(std::span<const std::string> args);

// `zarv share status [--json]`.
util::Result<void> status_cli(bool json);

// The usage text (no line end after its last line).
std::string usage();

}  // namespace zarv::share
