// What the agent removes of containers: a run's leftovers and a container's whole state, the
// slow part of it on a thread of its own.
#pragma once

#include <string>
#include <vector>

namespace agent::runtime::removals {

// What a run leaves: crun's record (usually gone already with the exit, and another launch of
// crun would find nothing) and the network. The container's other execs went with its pid namespace.
void clear_run(const std::string& id);

// The container's whole state: what its run left, its root and its bundle.
void destroy(const std::string& id);

// Writes the layers a container was run with, when they changed.
void save_layers(const std::string& id, const std::vector<std::string>& layers);

// What is left to do for a container once the host has its answer.
struct Removal {
    enum class Step { whole, ended_run, layer_list } step = Step::whole;
    std::string id;
    std::vector<std::string> layers;  // for layer_list
};

// Queues `job` behind the others. Removals of ended containers run on a thread of their own, in
// the order they came: their unmount and deletes take milliseconds that the host's next request
// must not wait behind.
void later(Removal job);

// Waits until the queued jobs of `id` (every job when empty) are done: a request that would see a
// half-removed container waits for its removal first.
void settle(const std::string& id);

}  // namespace agent::runtime::removals
