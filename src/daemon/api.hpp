// The engine API: the connection thread's entry, and the writers of handler results.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "daemon/engine.hpp"
#include "daemon/router.hpp"
#include "util/fd.hpp"

namespace zarv::daemon::api {

// The body of a "zarv-api" thread: reads requests one after another and has each answered,
// until the client closes, a read or write fails, or a handler ends the connection. A request
// that cannot be read is never answered. Never reports an error to its starter.
void serve(util::UniqueFd conn, std::shared_ptr<engine::Engine> engine);

// Answers a handler's JSON result: null as 204 without a body, anything else compact with the
// given status.
util::Result<Outcome> reply(int out, const nlohmann::json& value, std::uint16_t status);

// The answer of GET /version.
nlohmann::json version();

}  // namespace zarv::daemon::api
