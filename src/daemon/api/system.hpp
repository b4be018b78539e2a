// The network, volume, system, event, statistics, layer, commit, update and prune endpoints,
// and the one entry the router hands their routes to.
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

// Answers the routes of this file's handlers; none for any other route.
[[nodiscard]] std::optional<util::Result<Outcome>> route_system(const Match& m, const http::Request& r,
                                                  const std::shared_ptr<engine::Engine>& engine, int out);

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

namespace zarv::daemon::ops {

using JsonResult = engine::Result<nlohmann::json>;

[[nodiscard]] JsonResult system_df(engine::Engine& engine);
// The container rows of disk usage.
nlohmann::json system_df_rows(const std::vector<engine::ContainerCopy>& containers);

// Network connect and disconnect.
[[nodiscard]] JsonResult connect(engine::Engine& engine, std::string_view body, std::string_view network);
[[nodiscard]] JsonResult disconnect(engine::Engine& engine, std::string_view body, std::string_view network);

// The event stream.
bool event_matches(const filters::Filters& f, const nlohmann::json& event);
[[nodiscard]] util::Result<api::Outcome> events(int out, const http::Pairs& query, engine::Engine& engine);

// Statistics and processes.
nlohmann::json stats_json(std::string_view id, std::string_view name, const zarv_proto::ContainerStats& now,
                          const zarv_proto::ContainerStats* previous, std::uint64_t memory_ceiling);
[[nodiscard]] util::Result<api::Outcome> stats(int out, const http::Pairs& query, engine::Engine& engine, std::string_view id);
[[nodiscard]] JsonResult top(engine::Engine& engine, std::string_view id);
// A guest's process row: at most eight tab-separated fields, the last keeping the rest.
std::vector<std::string> top_row(std::string_view line);

// Layer jobs: the copy connection after the guest accepted the operation.
struct LayerJob {
    zarv_vmm::apple::VsockStream conn;
    util::UniqueFd fd;  // a duplicate of the connection's descriptor, read to its end
};
[[nodiscard]] engine::Result<LayerJob> layer_job(engine::Engine& engine, std::string_view id, std::uint8_t op);
// Docker's change rows of the guest's listing; null when there is none.
nlohmann::json change_rows(std::string_view listing);
[[nodiscard]] JsonResult changes(engine::Engine& engine, std::string_view id);
[[nodiscard]] util::Result<api::Outcome> export_fs(int out, engine::Engine& engine, std::string_view id);

// Commit.
// Applies one "changes" value's commands to an image's "config" object.
[[nodiscard]] engine::Result<void> apply_changes(nlohmann::json& config, std::string_view commands);
[[nodiscard]] JsonResult commit(const http::Request& r, engine::Engine& engine);

// Update and container prune.
[[nodiscard]] JsonResult update(std::string_view body, engine::Engine& engine, std::string_view id);
// The prune's candidates.
std::vector<std::string> prune_candidates(const std::vector<engine::ContainerCopy>& containers, const filters::Filters& f,
                                          engine::Clock::time_point now);
[[nodiscard]] JsonResult container_prune(const http::Pairs& query, engine::Engine& engine);

}  // namespace zarv::daemon::ops
