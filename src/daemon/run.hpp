// `zarv daemon`: the engine process.
#pragma once

#include "daemon/router.hpp"
#include "util/error.hpp"

namespace zarv::daemon {

// Serves the API socket until SIGINT or SIGTERM; returns success at once when another engine serves.
util::Result<void> run();

// The whole route table of the engine API: the API's part, the builder having its say in a
// container's create and start, then the operations' part and the builder's.
const api::Routes& routes();

}  // namespace zarv::daemon
