// Health-check records: a container's check definition, its state and the probes it ran.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zarv::daemon::health {

// A check definition; 0 and an empty Test mean the monitor's defaults.
struct Healthcheck {
    std::vector<std::string> test;
    std::int64_t interval = 0;
    std::int64_t timeout = 0;
    std::int64_t start_period = 0;
    std::int64_t start_interval = 0;
    std::int64_t retries = 0;
    bool operator==(const Healthcheck&) const = default;
};

// One finished probe.
struct Probe {
    std::string start;
    std::string end;
    std::int64_t exit_code = 0;
    std::string output;
    bool operator==(const Probe&) const = default;
};

// The health state of one container.
struct Health {
    std::string status;
    std::uint32_t failing_streak = 0;
    std::deque<Probe> log;
    bool operator==(const Health&) const = default;
};

}  // namespace zarv::daemon::health
