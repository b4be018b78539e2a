// The process guest's own cgroup, one folder in every cgroup v1 hierarchy, below the cgroups of
// the process that starts it. It carries the guest's CPU and memory limits and its balloon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zarv_vmm::cgroup {

struct Group {
    std::vector<std::filesystem::path> dirs;  // one per hierarchy where the folder could be made
    std::filesystem::path memory;             // the memory controller's folder; empty without one
    std::filesystem::path cpu;                // the cpu controller's folder; empty without one
    std::filesystem::path cpuset;             // the cpuset controller's folder; empty without one
};

// Where the folder `name` goes in every v1 hierarchy this process can see; nothing is made yet.
Group plan(const std::string& name);

// Makes the planned folders and sets the limits where the controllers exist. Hierarchies that
// refuse are left out of `g`: a guest without limits still runs.
void make(Group& g, std::uint64_t memory_bytes, std::size_t cpus);

// The files a single-threaded process writes "0" to, to join the group itself; the planned ones,
// of which those a hierarchy refused are missing.
std::vector<std::string> procs_files(const Group& g);

// The balloon: the memory controller's soft limit. False when there is no such controller.
bool set_soft_limit(const Group& g, std::uint64_t bytes);

// Removes the group's folders, deepest first (a runtime inside may have left folders of its own).
// Retries briefly while the kernel still releases the last tasks.
void remove(const Group& g);

// Removes the folders beside this process's own groups whose names are `prefix` and a rest for
// which `ended` holds: groups that a process which ended without cleaning up left behind.
void remove_ended(std::string_view prefix, const std::function<bool(std::string_view rest)>& ended);

}  // namespace zarv_vmm::cgroup
