// `zarv daemon`: the engine process.
#pragma once

#include "util/error.hpp"

namespace zarv::daemon {

// Serves the API socket until SIGINT or SIGTERM; returns success at once when another engine serves.
util::Result<void> run();

}  // namespace zarv::daemon
