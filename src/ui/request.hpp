// The app's engine requests: the engine client's request form, with what is read for the page
// bounded in size and in time, so a stuck or flooding engine cannot hold a thread or its memory.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "util/error.hpp"

namespace zarv::ui {

// The largest answer body read for the page, and the longest one request may take.
inline constexpr std::size_t MAX_ANSWER = 64u << 20;
inline constexpr std::chrono::seconds REQUEST_DEADLINE{120};

inline constexpr std::string_view BACKGROUND = "X-Zarv-Background: 1\r\n";

// One request over a new connection; the answer whatever its status.
util::Result<client::Response> send(std::string_view method, std::string_view path,
                                    const std::optional<nlohmann::json>& body = std::nullopt,
                                    std::string_view extra = {});
// The same, failing on a status outside 200-299 with the answer's error text (kind other).
util::Result<client::Response> send_ok(std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::json>& body = std::nullopt,
                                       std::string_view extra = {});
// GET that must answer 2xx; the body as JSON (null when it is not JSON).
util::Result<nlohmann::json> get(std::string_view path);
util::Result<nlohmann::json> get_background(std::string_view path);

}  // namespace zarv::ui
