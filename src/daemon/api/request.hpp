// A Docker create request read into the engine's container specification, and the readers of
// Docker's request values it is made of, with Docker's wording for what they refuse. Their
// errors are bad requests (400) unless said otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"

namespace zarv::daemon::api {

// A container to create: its specification and the image it runs.
struct NewContainer {
    engine::Spec spec;
    zarv_image::store::Image image;
};

// A create request's body (the document as it came; a body that is no object reads as an empty
// one) checked in Docker's order and turned into a specification. `platform` ("linux/amd64",
// empty for any) must match the image's. Makes the request's named and anonymous volumes and
// the missing source folders of its "Binds" on the way, as Docker does; the container itself is
// the caller's to make (Engine::create).
[[nodiscard]] engine::Result<NewContainer> read_create(engine::Engine& engine, const nlohmann::json& body,
                                                       std::string_view platform);

// ---------------------------------------------------------------------------------------------
// JSON values

// The member `key` of an object; null when it is missing or `o` is no object.
const nlohmann::json& member(const nlohmann::json& o, std::string_view key);
// A JSON integer that is not negative, whichever way the JSON facility holds it.
std::optional<std::uint64_t> non_negative(const nlohmann::json& value);
// A JSON integer as a signed one, the largest ones cut to INT64_MAX; 0 for anything else.
std::int64_t signed_of(const nlohmann::json& value);
// A text gives one text, an array its texts; anything else (null and missing too) no list.
std::optional<std::vector<std::string>> strings(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------------
// Host-configuration values

// "9", "KILL", "sigkill", "RTMIN+3": a signal number 1 to 31 or 34 to 64.
[[nodiscard]] engine::Result<std::uint32_t> parse_signal(std::string_view text);
// The same, 15 for a text it refuses.
std::uint32_t signal(std::string_view text);
// HostConfig "CapAdd" and "CapDrop" as a capability set: 0 when neither asks for anything,
// bit 63 alone when every capability was dropped.
[[nodiscard]] engine::Result<std::uint64_t> caps_from(const nlohmann::json& host_config);
// An array whose first two elements are non-negative integers, both non-zero in 16 bits: (height, width).
std::optional<std::pair<std::uint16_t, std::uint16_t>> console_size(const nlohmann::json& value);
// "80/tcp", "53/udp", "8080": the port and protocol of a Docker port key.
[[nodiscard]] engine::Result<std::pair<std::uint16_t, std::string>> port_key(std::string_view key);

// ---------------------------------------------------------------------------------------------
// Member types and values of the create bodies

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
[[nodiscard]] engine::Result<std::pair<std::string, std::string>> extra_host(std::string_view entry);

// ---------------------------------------------------------------------------------------------
// Create's readers

// Published ports, exposed TCP ports, limits, health check, endpoint addresses.
[[nodiscard]] engine::Result<std::vector<ports::Binding>> port_bindings(const nlohmann::json& body,
                                                                        const nlohmann::json& image_config);
std::vector<std::uint16_t> exposed_ports(const nlohmann::json& body, const nlohmann::json& image_config);
engine::Limits limits_from(const nlohmann::json& host_config, engine::Limits limits);
// Why the memory limit of a host configuration (or an update) cannot be taken; none when it can.
std::optional<std::string> memory_refusal(const nlohmann::json& host_config);
// Why a create's swap limit cannot be taken (an update may give swap alone: the memory limit is kept).
std::optional<std::string> swap_refusal(const nlohmann::json& host_config);
[[nodiscard]] engine::Result<std::optional<health::Healthcheck>> healthcheck_from(const nlohmann::json& body,
                                                                                  const nlohmann::json& image_config);
// IPv4, IPv6 and MAC texts of an endpoint's settings, each checked when given.
[[nodiscard]] engine::Result<std::array<std::string, 3>> endpoint_address(const nlohmann::json& endpoint);

// What inspection shows back of a create request as Docker shows it: HostConfig "PortBindings",
// "Binds", "ExtraHosts", "Dns", "DnsOptions", "DnsSearch", "Tmpfs", "MemorySwap" and Config
// "StopSignal" and "ExposedPorts" (with the image's).
nlohmann::json as_given(const nlohmann::json& body, const nlohmann::json& image_config);

// ---------------------------------------------------------------------------------------------
// Mounts

// The mounts of a create request: guest mount lines with their Docker records, and the named
// and anonymous volumes they use.
struct MountSet {
    std::vector<std::string> mounts;
    std::vector<nlohmann::json> mount_info;
    std::vector<std::string> volumes;
    std::vector<std::string> anon_volumes;
};
[[nodiscard]] engine::Result<MountSet> mounts(engine::Engine& engine, const nlohmann::json& body,
                                              const nlohmann::json& image_config);
// Host folders the guest shows: every absolute path, as Docker on Linux has it (the guest shows
// the host's whole root). A shared path P is the guest's host root followed by P.
bool mac_shared(std::string_view path);
std::string guest_bind_source(std::string_view path);
// The address the guest should use for a server name; nothing when it does not resolve.
std::optional<std::string> resolve_server(std::string_view host);

}  // namespace zarv::daemon::api
