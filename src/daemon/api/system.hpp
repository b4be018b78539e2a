// The API's network, volume, system and own settings endpoints, and the try-macro of engine
// results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/filters/filters.hpp"
#include "daemon/http/request.hpp"
#include "daemon/api/router.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv::daemon::api {

using JsonResult = engine::Result<nlohmann::json>;

// A filters parse failure as the bad request it is.
engine::Error filters_error(const util::Error& e);

// System.
nlohmann::json info(engine::Engine& engine);

// Networks.
nlohmann::json network_json(engine::Engine& engine, const network::Network& net, bool members);
[[nodiscard]] JsonResult network_create(engine::Engine& engine, std::string_view body);
[[nodiscard]] JsonResult network_inspect(engine::Engine& engine, std::string_view id);
[[nodiscard]] JsonResult networks(engine::Engine& engine, const http::Pairs& query);
[[nodiscard]] JsonResult network_prune(engine::Engine& engine, const http::Pairs& query);

// Volumes.
nlohmann::json volume_json(const volumes::Volume& v);
[[nodiscard]] JsonResult volume_create(std::string_view body, engine::Engine& engine);
[[nodiscard]] JsonResult volumes(const http::Pairs& query, engine::Engine& engine);
[[nodiscard]] JsonResult volume_prune(const http::Pairs& query, engine::Engine& engine);

// Own settings.
nlohmann::json resources(engine::Engine& engine);
[[nodiscard]] engine::Result<void> set_resources(std::string_view body);
[[nodiscard]] JsonResult set_proxy(std::string_view body);
[[nodiscard]] JsonResult k8s_forward(engine::Engine& engine, std::string_view body);

}  // namespace zarv::daemon::api
