// The API's network, volume, system and own settings endpoints, and the try-macro of engine
// results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/engine.hpp"
#include "daemon/filters.hpp"
#include "daemon/request.hpp"
#include "daemon/router.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

// Evaluates an engine result with a value; on error returns it from the enclosing function.
#define ZARV_ETRY(expr)                                                       \
    ({                                                                        \
        auto&& zarv_etry_r_ = (expr);                                         \
        if (!zarv_etry_r_) return std::unexpected(std::move(zarv_etry_r_).error()); \
        std::move(*zarv_etry_r_);                                             \
    })

namespace zarv::daemon::api {

using JsonResult = engine::Result<nlohmann::json>;

// A filters parse failure as the bad request it is.
engine::Error filters_error(const util::Error& e);

// System.
nlohmann::json info(engine::Engine& engine);

// Networks.
nlohmann::json network_json(engine::Engine& engine, const network::Network& net, bool members);
engine::Error net_error(std::string text);
JsonResult network_create(engine::Engine& engine, std::string_view body);
JsonResult network_inspect(engine::Engine& engine, std::string_view id);
JsonResult networks(engine::Engine& engine, const http::Pairs& query);
JsonResult network_prune(engine::Engine& engine, const http::Pairs& query);

// Volumes.
nlohmann::json volume_json(const volumes::Volume& v);
JsonResult volume_create(std::string_view body, engine::Engine& engine);
JsonResult volumes(const http::Pairs& query, engine::Engine& engine);
JsonResult volume_prune(const http::Pairs& query, engine::Engine& engine);

// Own settings.
nlohmann::json resources(engine::Engine& engine);
engine::Result<void> set_resources(std::string_view body);
JsonResult set_proxy(std::string_view body);
JsonResult k8s_forward(engine::Engine& engine, std::string_view body);

}  // namespace zarv::daemon::api
