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

#include "daemon/engine.hpp"
#include "daemon/router.hpp"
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
util::Result<Outcome> reply(int out, const nlohmann::json& value, std::uint16_t status);

// The answer of GET /version.
nlohmann::json version();

}  // namespace zarv::daemon::api

// Readers of Docker host-configuration values, with Docker's wording for what they refuse.
// Their errors are the text of a bad request (400).
namespace zarv::daemon::api {

template <class T>
using Checked = std::expected<T, std::string>;

// The member `key` of an object; null when it is missing or `o` is no object.
const nlohmann::json& member(const nlohmann::json& o, std::string_view key);
// A JSON integer that is not negative, whichever way the JSON facility holds it.
std::optional<std::uint64_t> non_negative(const nlohmann::json& value);
// A text gives one text, an array its texts; anything else (null and missing too) no list.
std::optional<std::vector<std::string>> strings(const nlohmann::json& value);
// "9", "KILL", "sigkill", "RTMIN+3": a signal number 1 to 31 or 34 to 64.
Checked<std::uint32_t> parse_signal(std::string_view text);
// The same, 15 for a text it refuses.
std::uint32_t signal(std::string_view text);
// HostConfig "CapAdd" and "CapDrop" as a capability set: 0 when neither asks for anything,
// bit 63 alone when every capability was dropped.
Checked<std::uint64_t> caps_from(const nlohmann::json& host_config);
// An array whose first two elements are non-negative integers, both non-zero in 16 bits: (height, width).
std::optional<std::pair<std::uint16_t, std::uint16_t>> console_size(const nlohmann::json& value);
// "80/tcp", "53/udp", "8080": the port and protocol of a Docker port key.
Checked<std::pair<std::uint16_t, std::string>> port_key(std::string_view key);

}  // namespace zarv::daemon::api

// Engine errors and handler results as answers, and the container endpoints.
namespace zarv::daemon::api {

using engine::Engine;
using EnginePtr = std::shared_ptr<engine::Engine>;

// The status of an engine error's kind: 404, 409, 400, 401 or 500.
std::uint16_t status_of(const engine::Error& e);
// Answers an engine error as {"message": ...} with its kind's status.
util::Result<Outcome> error(int out, const engine::Error& e);
// The same answer, saying that the connection ends after it (the request's body was not read
// to its end), and the connection ends.
util::Result<Outcome> error_and_close(int out, const engine::Error& e);
// Answers a handler result: an error by its kind, JSON as `reply` does.
util::Result<Outcome> reply(int out, const engine::Result<nlohmann::json>& result, std::uint16_t status);
// Answers a handler result whose success has no body (Docker's connect, disconnect and tag):
// an error by its kind, success as the given status with an empty body.
util::Result<Outcome> reply_empty(int out, const engine::Result<nlohmann::json>& result, std::uint16_t status);
// A request body as one JSON document: empty is null; invalid JSON, or JSON nested deeper than
// the reader allows, is 400 "invalid JSON: {}".
engine::Result<nlohmann::json> json_body(std::string_view body);

// The create bodies whose members are typed as Docker types them.
enum class Body { container, network, volume };
// The first member of `body` whose value Docker would not decode into its type, as Docker's
// decoder words it ("invalid JSON: json: cannot unmarshal string into Go struct field
// HostConfig.HostConfig.ReadonlyRootfs of type bool"); nothing when every member fits.
std::optional<std::string> wrong_type(const nlohmann::json& body, Body kind);
// The values of a create body that would forge lines of a container's files or change who it
// runs as: "User", "Env", "Hostname", "Domainname" and HostConfig "ExtraHosts" and the "Dns" lists.
std::optional<std::string> bad_value(const nlohmann::json& body);
// A user ("name", "uid", "uid:gid") whose numeric ids are out of range, or with control characters.
std::optional<std::string> bad_user(std::string_view user);
// A list of environment entries of which one holds a NUL.
std::optional<std::string> bad_env(const nlohmann::json& env);
// One ExtraHosts entry, "name:address" or "name=address", as its name and address.
Checked<std::pair<std::string, std::string>> extra_host(std::string_view entry);

// "t" of a stop or restart: a signed number (negative: a year), else the container's own.
engine::Result<std::int64_t> stop_timeout(const http::Pairs& query, Engine& engine, std::string_view container);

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
util::Result<Outcome> wait(int out, const http::Request& r, Engine& engine, std::string_view id);
util::Result<Outcome> logs(int out, const http::Request& r, Engine& engine, std::string_view id);

// One log record as the logs stream sends it: the time text first with `timestamps`, framed
// unless the container has a tty.
std::string log_text(const logfile::Record& r, bool timestamps, bool tty);

// The 8-byte header of one multiplexed frame: the stream, three zero bytes, the length big-endian.
std::string frame_header(std::uint8_t stream, std::uint32_t length);
// Copies an output queue to the connection until it closes: framed without a tty, raw with one.
util::Result<void> pump(engine::ChunkQueue& queue, bool tty, bool want_stdout, bool want_stderr, int out);
// Starts "zarv-stdin": the bytes the reader holds beyond the request, then the connection's
// input, to the process's standard input; its end closes that input when `close_at_end`.
util::Result<void> forward_stdin(const EnginePtr& engine, std::string id, int conn, http1::Reader& reader,
                                 bool close_at_end = true);

util::Result<Outcome> attach(int out, const http::Request& r, const EnginePtr& engine, std::string_view id,
                             http1::Reader& reader);
engine::Result<nlohmann::json> exec_create(std::string_view body, Engine& engine, std::string_view id);
util::Result<Outcome> exec_start(int out, const http::Request& r, const EnginePtr& engine, std::string_view id,
                                 http1::Reader& reader);
nlohmann::json exec_inspect(const engine::Exec& exec);
engine::Result<nlohmann::json> resize(const http::Pairs& query, Engine& engine, std::string_view id);

// GET /containers/{id}/json and GET /containers/json.
engine::Result<nlohmann::json> container_inspect(Engine& engine, std::string_view id);
engine::Result<nlohmann::json> list(const http::Pairs& query, Engine& engine);
// A duration as the container list shows it: "Less than a second", "5 minutes", "2 days".
std::string status_text(std::optional<engine::Clock::time_point> since, engine::Clock::time_point now);

// What inspection shows back of a create request as Docker shows it: HostConfig "PortBindings",
// "Binds", "ExtraHosts", "Dns", "DnsOptions", "DnsSearch", "Tmpfs", "MemorySwap" and Config
// "StopSignal" and "ExposedPorts" (with the image's).
nlohmann::json as_given(const nlohmann::json& body, const nlohmann::json& image_config);

// A container's "NetworkSettings"."Networks"; "IPAMConfig" of requested addresses (null for none).
nlohmann::json endpoints(const engine::Container& c, const std::vector<network::Network>& networks);
nlohmann::json ipam_config(const std::string& v4, const std::string& v6);

// The mounts of a create request: guest mount lines with their Docker records, and the named
// and anonymous volumes they use.
struct MountSet {
    std::vector<std::string> mounts;
    std::vector<nlohmann::json> mount_info;
    std::vector<std::string> volumes;
    std::vector<std::string> anon_volumes;
};
engine::Result<MountSet> mounts(Engine& engine, const nlohmann::json& body, const nlohmann::json& image_config);
// Host folders the guest shows: every absolute path, as Docker on Linux has it (the guest shows
// the host's whole root). A shared path P is the guest's host root followed by P.
bool mac_shared(std::string_view path);
std::string guest_bind_source(std::string_view path);
// The address the guest should use for a server name; nothing when it does not resolve.
std::optional<std::string> resolve_server(std::string_view host);

// Create's readers: published ports, exposed TCP ports, limits, health check, endpoint addresses.
engine::Result<std::vector<ports::Binding>> port_bindings(const nlohmann::json& body, const nlohmann::json& image_config);
std::vector<std::uint16_t> exposed_ports(const nlohmann::json& body, const nlohmann::json& image_config);
engine::Limits limits_from(const nlohmann::json& host_config, engine::Limits limits);
// Why the memory limit of a host configuration (or an update) cannot be taken; none when it can.
std::optional<std::string> memory_refusal(const nlohmann::json& host_config);
engine::Result<std::optional<health::Healthcheck>> healthcheck_from(const nlohmann::json& body, const nlohmann::json& image_config);
// IPv4, IPv6 and MAC texts of an endpoint's settings, each checked when given.
engine::Result<std::array<std::string, 3>> endpoint_address(const nlohmann::json& endpoint);

// The archive endpoints (GET and HEAD, PUT) and the copy connection's frames.
util::Result<Outcome> archive_get(int out, const http::Request& r, Engine& engine, std::string_view id);
util::Result<Outcome> archive_put(int out, const http::Request& r, Engine& engine, std::string_view id,
                                  http1::Reader& reader);
// A path inside a container as the guest gets it: absolute, "." and ".." resolved by the text
// without climbing above "/", a trailing "/" or "/." kept; a NUL is refused.
engine::Result<std::string> container_path(std::string_view path);
// The body in guest copy frames (length little-endian, at most 256 KiB, then an empty one).
util::Result<void> send_chunks(http::Body& body, int fd);
util::Result<void> send_chunks(const std::function<util::Result<std::size_t>(std::span<char>)>& read, int fd);
// One reply frame of the guest, its length prefix included.
util::Result<std::string> guest_frame(int fd);
engine::Error copy_error(std::string_view text);

// The program's own endpoints: wake, stop, sleep, the system proxy notice, listening ports and
// Kubernetes unforward.
util::Result<Outcome> wake(const Call& c);
util::Result<Outcome> stop_all(const Call& c);
util::Result<Outcome> sleep_now(const Call& c);
util::Result<Outcome> proxy_system(const Call& c);
util::Result<Outcome> listening(const Call& c);
util::Result<Outcome> k8s_unforward(const Call& c);
// POST /zarv/containers/{id}/env: the whole new environment; a running container restarts.
engine::Result<nlohmann::json> set_env(std::string_view body, Engine& engine, std::string_view id);

// POST /containers/create.
engine::Result<nlohmann::json> create(const http::Request& r, Engine& engine);

}  // namespace zarv::daemon::api
