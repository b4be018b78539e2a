// The operations over containers, networks and the system: disk usage, network connect and
// disconnect, the event stream, statistics and processes, layer jobs and changes, export,
// commit, update and container prune; and their part of the route table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/api/system.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/filters/filters.hpp"
#include "daemon/http/request.hpp"
#include "daemon/api/router.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv::daemon::ops {

// The operations' part of the route table.
api::Routes routes();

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
