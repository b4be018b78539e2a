// The engine API on one accepted connection.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "daemon/engine.hpp"
#include "util/fd.hpp"

namespace zarv::daemon::api {

// The body of a "zarv-api" thread: reads requests and answers them until the client closes
// or the connection fails. Never reports an error to its starter.
void serve(util::UniqueFd conn, std::shared_ptr<engine::Engine> engine);

// The answer of GET /version.
nlohmann::json version();

}  // namespace zarv::daemon::api
