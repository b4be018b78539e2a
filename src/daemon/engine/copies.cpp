// Copies of the engine's tables for readers: each taken under one short hold of its lock, so
// that what a reader builds of it (an API answer) is built with no lock held.
#include "daemon/engine/engine.hpp"

namespace zarv::daemon::engine {

namespace {

// The caller holds the state lock: c and state refer into the live tables. The spec is copied
// whole, so the result shares no spec with the record.
ContainerCopy copy_of(const std::string& key, const Container& c, const State& state) {
    ContainerCopy out;
    out.id = c.id;
    out.name = c.name;
    out.spec = *c.spec;
    out.extra_ips = c.extra_ips;
    out.extra_ip6s = c.extra_ip6s;
    if (c.forwards) out.published = c.forwards->listeners();
    if (c.log) out.log_dir = c.log->dir();
    out.created = c.created;
    out.started = c.started;
    out.finished = c.finished;
    out.exit_code = c.exit_code;
    out.restart_count = c.restart_count;
    out.pid = c.pid;
    out.oom_killed = c.oom_killed;
    out.vm_stopped = c.vm_stopped;
    out.ip = c.ip;
    out.paused = c.paused;
    out.ip6 = c.ip6;
    out.status = c.status;
    // Health sits in a table of its own under the container's id; without an entry there, the copy
    // keeps its default health.
    if (auto h = state.health.find(key); h != state.health.end()) out.health = h->second.health;
    return out;
}

}  // namespace

std::vector<ContainerCopy> Engine::containers() {
    std::vector<ContainerCopy> out;
    auto st = lock();
    out.reserve(st->containers.size());
    for (const auto& [id, c] : st->containers) out.push_back(copy_of(id, c, *st));
    return out;
}

Result<ContainerCopy> Engine::container(std::string_view reference) {
    auto st = lock();
    auto id = engine::resolve(*st, reference);
    if (!id) return fail(id.error());
    // The lookup uses the same hold of the lock as resolve, so the record cannot be removed in
    // between.
    return copy_of(*id, st->containers.at(*id), *st);
}

std::vector<ContainerBrief> Engine::briefs() {
    std::vector<ContainerBrief> out;
    auto st = lock();
    out.reserve(st->containers.size());
    for (const auto& [id, c] : st->containers) out.push_back({id, c.name, c.spec->image_id, c.status});
    return out;
}

network::Networks Engine::networks() {
    auto nets = lock_networks();
    // The return value is copied before nets is destroyed, so the lock still covers the copying.
    return *nets;
}

std::optional<network::Network> Engine::network(std::string_view name_or_id) {
    auto nets = lock_networks();
    // The pointer leads into the locked table, hence a clone rather than the pointer itself.
    if (const auto* n = nets->find(name_or_id)) return n->clone();
    return std::nullopt;
}

Memory Engine::memory() {
    auto m = lock_memory();
    return *m;
}

// Returns when the container is not running, is gone, or the deadline passes, and does not tell
// which; a caller that cares must look again. The id must be the full key, since nothing resolves
// it here.
void Engine::await_down(std::string_view id, std::chrono::steady_clock::time_point deadline) {
    auto st = lock();
    for (;;) {
        // Looked up afresh in each round: the wait lets go of the lock, and the record may be
        // erased meanwhile.
        auto it = st->containers.find(std::string(id));
        if (it == st->containers.end() || it->second.status != Status::Running) break;
        if (monitor_.wait_until(st.guard, deadline) == std::cv_status::timeout) break;
    }
}

}  // namespace zarv::daemon::engine
