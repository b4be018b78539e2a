// What a running share reports to its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace zarv::share {

struct Connecting {
    std::string server;
};
struct Live {
    std::string url;
    std::uint32_t rate = 0;         // bytes per second, 0 for no limit
    std::uint64_t remaining = 0;    // bytes left this month, the largest value for no limit
    bool warning = false;           // visitors see a warning page first
    std::vector<std::string> domains;
};
struct Request {
    std::string method;
    std::string path;
    std::uint16_t status = 0;  // 0 when no status line was seen
    std::uint64_t ms = 0;
    std::uint64_t bytes_in = 0;   // from the visitor
    std::uint64_t bytes_out = 0;  // to the visitor
    std::chrono::system_clock::time_point at;
};
struct Notice {
    std::string text;
};
struct Reconnecting {
    std::string reason;
    std::chrono::nanoseconds delay{0};
};
struct Ended {
    std::string reason;
    bool error = false;
};

using Event = std::variant<Connecting, Live, Request, Notice, Reconnecting, Ended>;
// Called from several threads at once.
using EventSink = std::function<void(const Event&)>;

}  // namespace zarv::share
