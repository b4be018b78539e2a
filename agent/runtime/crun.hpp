// crun, the OCI runtime the agent runs containers and execs with: its program, its command lines
// and what it leaves behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "runtime/stdio.hpp"
#include "util/error.hpp"

namespace agent::runtime::crun {

// The program to run crun by: a sealed in-memory copy where one could be made.
const std::string& bin();

// crun's command line with `args`, its state in the agent's crun root.
std::vector<std::string> argv(std::vector<std::string> args);

// Runs the crun command line `argv` to its end with the process's standard streams the child
// ends of `io` (closed here once it has ended); a failure carries crun's own complaint from its
// log `log`, or `fallback`.
util::Result<void> launch(const std::vector<std::string>& argv, stdio::Streams& io, const std::filesystem::path& log,
                          std::string_view fallback);

// crun's own complaint, from its log, for an error text.
std::string error(const std::filesystem::path& log, std::string_view fallback);

// The process id crun wrote to its pid file.
util::Result<pid_t> read_pid(const std::filesystem::path& file);

// crun's record of a container: deleted once the container's process has ended.
bool knows(const std::string& id);

}  // namespace agent::runtime::crun
