// A process started inside a running container by the agent itself: a child joins the
// container's cgroups and namespaces, forks into its pid namespace, takes the process's user,
// capabilities and limits and execs. crun's exec writes the new pid to each cgroup.procs, and the
// first such write after a quiet spell waits for an RCU grace period (5-20 ms here); a
// single-threaded process moving itself by "tasks" skips it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <linux/filter.h>
#include <sys/types.h>

#include "runtime/oci.hpp"
#include "runtime/procs.hpp"
#include "util/error.hpp"

namespace agent::runtime::enter {

struct Spec {
    pid_t target = 0;  // a process of the container (its first), whose cgroups and namespaces are joined
    oci::Process process;
    procs::Stdio io;                     // without a terminal; -1 gives the container's /dev/null
    std::optional<std::string> console;  // with one: the socket that receives its master end
    std::vector<sock_filter> filter;     // the system-call filter it runs under; none when empty
};

// The started process's pid in the guest. Fails with the runtime's words when the process could
// not be started, a missing program as "exec: \"NAME\": executable file not found in $PATH".
util::Result<pid_t> spawn(const Spec& spec);

}  // namespace agent::runtime::enter
