// Process queries behind the CPU meter: finding the process guest among the daemon's children
// and reading the processor time of its whole process tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zarv::daemon::vmcpu {

// Process ids of the system, at most `limit` of them.
std::vector<int> pids(std::size_t limit = 8192);
// Whether the process is this daemon's guest: a child of this process whose children live in a
// pid namespace of their own.
bool is_ours(int pid);
// The same, with the process's details read under `proc` in place of /proc.
bool is_ours(int pid, const std::filesystem::path& proc);
// User and system time of the process and every live process below it, with the time of the
// children they have reaped, in nanoseconds.
std::optional<std::uint64_t> tree_cpu_ns(int pid);

// CPU use in hundredths of a percent from two samples: 0 … 10,000, halves rounded away from 0.
std::uint32_t usage(std::uint64_t cpu_ns_before, std::uint64_t cpu_ns_now, std::uint64_t wall_ns, std::uint64_t cpus);

}  // namespace zarv::daemon::vmcpu
