// The `zarv share` command and its sub-commands.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "share/event.hpp"
#include "share/target.hpp"
#include "util/error.hpp"

namespace zarv::share {

util::Result<void> run(std::span<const std::string> args);

// `zarv share status [--json]`.
util::Result<void> status_cli(bool json);

// The usage text (no line end after its last line).
std::string usage();

// Starts the tunnel for `target` with `callback` and returns when it has ended for good.
util::Result<void> start_and_wait(const Target& target, const std::optional<std::string>& name,
                                  const std::string& client, EventSink callback);

}  // namespace zarv::share
