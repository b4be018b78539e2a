// RFC 3339 text of a time in UTC, and back to whole seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace util::time {

using SystemTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ"; a time before 1970 is written as the epoch.
std::string rfc3339(SystemTime t);

// Seconds since the epoch; 0 for a malformed text.
std::int64_t parse_unix(std::string_view text);

}  // namespace util::time
