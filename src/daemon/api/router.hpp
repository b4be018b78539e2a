// The one dispatcher of the engine API: the route table, its path parameters and the outcome
// a handler gives the connection thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/engine/engine.hpp"
#include "daemon/http/request.hpp"
#include "http1/message.hpp"
#include "util/error.hpp"

namespace zarv::daemon::api {

// What the connection thread does after a request.
enum class Outcome : std::uint8_t { keep, close };

enum class Route : std::uint8_t {
    // system, settings and own endpoints
    ping, version, info, events, system_df, auth, commit, wake, stop_all, sleep_now, proxy_get, proxy_set,
    proxy_system, resources_get, resources_set, builder_get, builder_set, k8s_forward, k8s_unforward,
    // containers and execs
    container_list, container_create, container_prune, container_inspect, logs, top, stats, export_fs, changes,
    archive_get, archive_put, start, stop, restart, kill, wait, exec_create, attach, resize, rename, update, pause,
    unpause, remove, exec_inspect, exec_start, exec_resize, listening, set_ports, set_env,
    // images
    image_list, pull, image_load, image_save, image_search, image_prune, image_inspect, image_save_one, image_history,
    push, image_tag, image_remove, scan_read, scan_run, sbom_read, scan_history, image_layers,
    // networks, volumes and builds
    network_list, network_create, network_prune, network_inspect, network_remove, network_connect,
    network_disconnect, volume_list, volume_create, volume_prune, volume_get, volume_remove, build, build_prune,
    build_cancel,
};

// A matched route and its path parameters (slices of the path, not percent-decoded).
struct Match {
    Route route;
    std::string id;  // container, exec or network id; image or volume name
    std::uint16_t port = 0;
};

// The route of a request by its method and path (the version prefix already removed); none for
// a request no route serves.
std::optional<Match> match(std::string_view method, std::string_view path);

// The three requests whose handlers read the body from the connection themselves.
bool streams_body(std::string_view method, std::string_view path);

// Answers one request. An error is the connection's own failure (a write that failed).
util::Result<Outcome> route(const http::Request& request, const std::shared_ptr<engine::Engine>& engine, int out,
                            http1::Reader& reader);

// The answer to a request no built handler serves: warn "unsupported request", then 404
// "Zarv does not support {} {} yet".
util::Result<Outcome> unsupported(const http::Request& request, int out);

}  // namespace zarv::daemon::api
