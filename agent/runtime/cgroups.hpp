// A container's cgroup: limits, counters and processes. The guest mounts the v1 controllers
// (crun refuses a hybrid layout); the counters the host expects are shaped like cgroup v2, so
// each figure is read from whichever file exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/proto.hpp"
#include "util/error.hpp"

namespace agent::runtime::cgroups {

// The folder of a container in one controller ("memory", "cpu", …), or in the unified tree.
std::string dir(const std::string& controller, const std::string& id);

util::Result<void> apply(const std::string& id, const zarv_proto::Limits& limits);
util::Result<zarv_proto::ContainerStats> stats(const std::string& id, int pid);
std::uint64_t oom_kills(const std::string& id);
// One line per process: UID, PID, PPID, C, STIME, TTY, TIME and CMD, separated by tabs.
util::Result<std::vector<std::string>> top(const std::string& id);

}  // namespace agent::runtime::cgroups
