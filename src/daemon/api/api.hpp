// The engine API: the connection thread's entry, and the writers of handler results.
#pragma once

#include <cstdint>
#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/api/request.hpp"
#include "daemon/api/router.hpp"
#include "util/fd.hpp"

namespace zarv::daemon::api {

// The body of a "zarv-api" thread: reads requests one after another and has each answered by
// the route table, until the client closes, a read or write fails, or a handler ends the
// connection. A request that cannot be read is never answered. Never reports an error to its
// starter. The table outlives every connection.
void serve(util::UniqueFd conn, std::shared_ptr<engine::Engine> engine, const Routes& routes);

// What a layer above the API has a say in: a container's create and its start.
struct ContainerSteps {
    // A create that layer answers itself, by the requested name; none to create as asked.
    std::optional<engine::Result<nlohmann::json>> (*create)(engine::Engine& engine,
                                                            const std::optional<std::string>& name) = nullptr;
    // Runs before a container starts, with the container as the request names it.
    void (*before_start)(engine::Engine& engine, std::string_view container) = nullptr;
};

// The API's part of the route table.
Routes routes(const ContainerSteps& steps);

// Answers a handler's JSON result: null as 204 without a body, anything else compact with the
// given status.
[[nodiscard]] util::Result<Outcome> reply(int out, const nlohmann::json& value, std::uint16_t status);

// The answer of GET /version.
nlohmann::json version();

}  // namespace zarv::daemon::api

// Engine errors and handler results as answers, and the container endpoints.
namespace zarv::daemon::api {

using engine::Engine;
using EnginePtr = std::shared_ptr<engine::Engine>;

// The status of an engine error's kind: 404, 409, 400, 401 or 500.
std::uint16_t status_of(const engine::Error& e);
// Answers an engine error as {"message": ...} with its kind's status.
[[nodiscard]] util::Result<Outcome> error(int out, const engine::Error& e);
// The same answer, saying that the connection ends after it (the request's body was not read
// to its end), and the connection ends.
[[nodiscard]] util::Result<Outcome> error_and_close(int out, const engine::Error& e);
// Answers a handler result: an error by its kind, JSON as `reply` does.
[[nodiscard]] util::Result<Outcome> reply(int out, const engine::Result<nlohmann::json>& result, std::uint16_t status);
// Answers a handler result whose success has no body (Docker's connect, disconnect and tag):
// an error by its kind, success as the given status with an empty body.
[[nodiscard]] util::Result<Outcome> reply_empty(int out, const engine::Result<nlohmann::json>& result, std::uint16_t status);
// A request body as one JSON document: empty is null; invalid JSON, or JSON nested deeper than
// the reader allows, is 400 "invalid JSON: {}".
[[nodiscard]] engine::Result<nlohmann::json> json_body(std::string_view body);

// "t" of a stop or restart: a signed number (negative: a year), else the container's own.
[[nodiscard]] engine::Result<std::int64_t> stop_timeout(const http::Pairs& query, Engine& engine, std::string_view container);

// The container routes the engine answers: start, stop, restart, kill, pause, unpause, rename
// and remove. A start and the start of a restart run `before_start` first when there is one.
util::Result<Outcome> container_start(const Call& c, const ContainerSteps& steps);
util::Result<Outcome> container_stop(const Call& c);
util::Result<Outcome> container_restart(const Call& c, const ContainerSteps& steps);
util::Result<Outcome> container_kill(const Call& c);
util::Result<Outcome> container_pause(const Call& c);
util::Result<Outcome> container_unpause(const Call& c);
util::Result<Outcome> container_rename(const Call& c);
util::Result<Outcome> container_remove(const Call& c);

// POST /containers/{id}/wait and GET /containers/{id}/logs: streamed answers.
[[nodiscard]] util::Result<Outcome> wait(int out, const http::Request& r, Engine& engine, std::string_view id);
[[nodiscard]] util::Result<Outcome> logs(int out, const http::Request& r, Engine& engine, std::string_view id);

// One log record as the logs stream sends it: the time text first with `timestamps`, framed
// unless the container has a tty.
std::string log_text(const logfile::Record& r, bool timestamps, bool tty);

// The 8-byte header of one multiplexed frame: the stream, three zero bytes, the length big-endian.
std::string frame_header(std::uint8_t stream, std::uint32_t length);
// Copies an output queue to the connection until it closes: framed without a tty, raw with one.
[[nodiscard]] util::Result<void> pump(engine::ChunkQueue& queue, bool tty, bool want_stdout, bool want_stderr, int out);
// Finds a client's detach keys in its input, across the pieces it comes in: what may begin them is
// held back until it is known not to.
struct DetachMatch {
    std::string keys;  // none: nothing detaches
    std::size_t matched = 0;
    // Appends to `out` what of `in` is input; true once the keys are complete (the rest of `in` is dropped).
    bool feed(std::string_view in, std::string& out);
};

// What the end of a client's input does.
struct StdinEnd {
    bool close_input = true;   // closes the process's input
    bool end_output = false;   // else, when set, ends the stream of `output`
    std::string detach_keys;   // the client's keys that end the stream of `output` and leave the input open
    std::shared_ptr<engine::ChunkQueue> output;
};
// Starts "zarv-stdin": the bytes the reader holds beyond the request, then the connection's
// input, to the process's standard input, until its end or the detach keys.
[[nodiscard]] util::Result<void> forward_stdin(const EnginePtr& engine, std::string id, int conn, http1::Reader& reader,
                                 StdinEnd end = {});

[[nodiscard]] util::Result<Outcome> attach(int out, const http::Request& r, const EnginePtr& engine, std::string_view id,
                             http1::Reader& reader);
[[nodiscard]] engine::Result<nlohmann::json> exec_create(std::string_view body, Engine& engine, std::string_view id);
[[nodiscard]] util::Result<Outcome> exec_start(int out, const http::Request& r, const EnginePtr& engine, std::string_view id,
                                 http1::Reader& reader);
nlohmann::json exec_inspect(const engine::Exec& exec);
[[nodiscard]] engine::Result<nlohmann::json> resize(const http::Pairs& query, Engine& engine, std::string_view id);

// GET /containers/{id}/json and GET /containers/json.
[[nodiscard]] engine::Result<nlohmann::json> container_inspect(Engine& engine, std::string_view id);
[[nodiscard]] engine::Result<nlohmann::json> list(const http::Pairs& query, Engine& engine);
// A duration as the container list shows it: "Less than a second", "5 minutes", "2 days".
std::string status_text(std::optional<engine::Clock::time_point> since, engine::Clock::time_point now);

// A container's "NetworkSettings"."Networks"; "IPAMConfig" of requested addresses (null for none).
nlohmann::json endpoints(const engine::ContainerCopy& c, const std::vector<network::Network>& networks);
nlohmann::json ipam_config(const std::string& v4, const std::string& v6);

// The archive endpoints (GET and HEAD, PUT) and the copy connection's frames.
[[nodiscard]] util::Result<Outcome> archive_get(int out, const http::Request& r, Engine& engine, std::string_view id);
[[nodiscard]] util::Result<Outcome> archive_put(int out, const http::Request& r, Engine& engine, std::string_view id,
                                  http1::Reader& reader);
// A path inside a container as the guest gets it: absolute, "." and ".." resolved by the text
// without climbing above "/", a trailing "/" or "/." kept; a NUL is refused.
[[nodiscard]] engine::Result<std::string> container_path(std::string_view path);
// The body in guest copy frames (length little-endian, at most 256 KiB, then an empty one).
[[nodiscard]] util::Result<void> send_chunks(http::Body& body, int fd);

// The program's own endpoints: wake, stop, sleep, the system proxy notice, listening ports and
// Kubernetes unforward.
util::Result<Outcome> wake(const Call& c);
util::Result<Outcome> stop_all(const Call& c);
util::Result<Outcome> sleep_now(const Call& c);
util::Result<Outcome> proxy_system(const Call& c);
util::Result<Outcome> listening(const Call& c);
util::Result<Outcome> k8s_unforward(const Call& c);
// POST /zarv/containers/{id}/env: the whole new environment; a running container restarts.
[[nodiscard]] engine::Result<nlohmann::json> set_env(std::string_view body, Engine& engine, std::string_view id);

// POST /containers/create: the body read by the engine's create reader, and the container made.
[[nodiscard]] engine::Result<nlohmann::json> create(const http::Request& r, Engine& engine);

}  // namespace zarv::daemon::api
