// The engine API: the connection thread's entry, and the writers of handler results.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Readers of Docker host-configuration values, with Docker's wording for what they refuse.
// Their errors are the text of a bad request (400).
namespace zarv::daemon::api {

template <class T>
using Checked = std::expected<T, std::string>;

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
