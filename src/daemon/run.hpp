// `zarv daemon`: the engine process.
#pragma once

#include <vector>

#include "util/error.hpp"

namespace zarv::daemon::api {
struct Route;
}  // namespace zarv::daemon::api

namespace zarv::daemon {

// Serves the API socket until SIGINT or SIGTERM; returns success at once when another engine serves.
util::Result<void> run();

// The whole route table of the engine API: the API's part, the builder having its say in a
// container's create and start, then the operations' part and the builder's.
const std::vector<api::Route>& routes();

}  // namespace zarv::daemon
