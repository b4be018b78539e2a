// Guest events: container and exec output to their readers and the log, exits with their events,
// the restart policy with its back-off, automatic removal, and memory pressure.
#include <thread>

#include <fmt/format.h>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/containers.hpp"
#include "diag/log.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::engine {

namespace {
namespace zp = zarv_proto;
constexpr std::uint64_t GIB = 1073741824;
}  // namespace

std::chrono::milliseconds restart_delay(std::uint32_t restart_count) {
    std::uint64_t ms = 100ull << std::min<std::uint32_t>(restart_count, 10);
    return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 60000));
}

std::optional<std::chrono::milliseconds> restart_due(const RestartPolicy& policy, bool stopped_by_user,
                                                     bool auto_remove, std::uint32_t restart_count,
                                                     std::int32_t exit_code) {
    if (stopped_by_user || auto_remove) return std::nullopt;
    bool due = false;
    if (policy.name == "always" || policy.name == "unless-stopped") due = true;
    if (policy.name == "on-failure")
        due = exit_code != 0 && (policy.max_retries == 0 || restart_count < policy.max_retries);
    if (!due) return std::nullopt;
    return restart_delay(restart_count);
}

void release_addresses(Engine& e, Container& c) {
    if (auto ip = std::exchange(c.ip, std::nullopt)) e.release_ip(c.spec->network_mode, *ip);
    for (const auto& [net, ip] : std::exchange(c.extra_ips, {})) e.release_ip(net, ip);
    c.extra_ifs.clear();
    e.release_ip6s(c);
}

namespace {

// Output goes to the attached readers, then to the log (the state lock let go, the log's held).
void on_output(Engine& e, const vmlink::LinkEvent::Output& out) {
    auto st = e.lock();
    std::string id(out.id);
    if (auto it = st->containers.find(id); it != st->containers.end()) {
        offer(it->second.attach, out.stream, out.data);
        auto log = it->second.log;
        if (!log) return;
        std::unique_lock g(log->mu);
        st.guard.unlock();
        log->append(out.stream == zp::Stream::Stderr ? logfile::STDERR : logfile::STDOUT, out.data);
        return;
    }
    if (auto it = st->execs.find(id); it != st->execs.end()) offer(it->second.outputs, out.stream, out.data);
}

void on_exec_exited(Engine& e, Engine::Locked<State> st, Exec& x, const std::string& id, std::int32_t exit_code) {
    x.running = false;
    x.exit_code = exit_code;
    x.pid = 0;
    end_outputs(x.outputs);
    std::string container = x.container_id;
    bool quiet = x.config.quiet;
    st.guard.unlock();
    e.monitor().notify_all();
    if (!quiet) e.emit_container("exec_die", container, {{"execID", id}, {"exitCode", std::to_string(exit_code)}});
}

// What a container's exit leaves to do once the state lock is let go.
struct ExitAftermath {
    std::optional<ports::Forwards> forwards;
    std::optional<std::chrono::milliseconds> delay;  // a restart is due after it
    bool removed = false;
    std::shared_ptr<logfile::Log> log;  // of a removed container
    std::vector<std::string> anon;      // a removed container's anonymous volumes
};

// The container's record as its run ended: exited, its addresses, ports and outputs let go, a
// restart due by its policy, or its removal when it removes itself.
ExitAftermath record_exit(Engine& e, State& st, std::unordered_map<std::string, Container>::iterator it,
                          const vmlink::LinkEvent::Exited& ex, const std::string& code) {
    ExitAftermath after;
    std::string id = it->first;
    auto& c = it->second;
    c.status = Status::Exited;
    c.exit_code = ex.code;
    c.pid = 0;
    c.oom_killed = ex.oom_killed;
    c.vm_stopped = SHUTTING_DOWN.load();
    if (ex.oom_killed && diag::enabled(diag::Level::warn))
        diag::write(diag::Level::warn, "container killed for memory", {{"name", c.name}, {"exit_code", code}});
    ++c.exits;
    c.input_live = false;
    release_addresses(e, c);
    c.paused = false;
    after.forwards = std::move(c.forwards);
    c.forwards.reset();
    c.finished = Clock::now();
    c.attach_ended = c.attach;
    end_outputs(c.attach);
    if (c.log) {
        std::lock_guard g(c.log->mu);
        c.log->end_followers();
    }
    if (!SHUTTING_DOWN.load()) {
        after.delay = restart_due(c.spec->restart, c.stopped_by_user, c.spec->auto_remove, c.restart_count, ex.code);
        if (after.delay) ++c.restart_count;
    }
    if (c.spec->auto_remove) {
        after.log = c.log;
        after.anon = c.spec->anon_volumes;
        st.containers.erase(it);
        note_removed(st, id, ex.code);
        after.removed = true;
    }
    return after;
}

// Starts the container again after `delay`, unless it was started or stopped meanwhile.
void restart_later(Engine& e, const std::string& id, std::chrono::milliseconds delay) {
    auto self = e.strong();
    if (!self) return;
    (void)util::spawn_detached("zarv-restart", [self, id, ms = delay] {
        std::this_thread::sleep_for(ms);
        bool go = false;
        {
            auto st = self->lock();
            if (auto it = st->containers.find(id); it != st->containers.end())
                go = it->second.status == Status::Exited && !it->second.stopped_by_user;
        }
        if (!go) return;
        if (auto r = self->start_inner(id, StartBy::Policy); !r && diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "container did not restart",
                        {{"id", short_id(id)}, {"error", r.error().debug()}});
    });
}

// A container's exit (or that of an id no longer known): its "die" event, held while a start
// of it is under way, then what the exit leaves to do.
void on_container_exited(Engine& e, Engine::Locked<State> st, const std::string& id,
                         const vmlink::LinkEvent::Exited& ex) {
    std::string code = std::to_string(ex.code);
    auto it = st->containers.find(id);
    bool present = it != st->containers.end();
    std::string image;
    nlohmann::json attrs;
    if (present) {
        image = it->second.spec->image;
        attrs = container_attrs(it->second);
    }
    if (auto h = st->health.find(id); h != st->health.end()) close_monitor(h->second);
    ExitAftermath after;
    if (present) after = record_exit(e, *st, it, ex, code);
    auto send = [&e, id, image, attrs, code, removed = after.removed] {
        e.emit_container_with("die", id, image, attrs, {{"exitCode", code}});
        if (removed) e.emit("container", "destroy", id, attrs, std::pair{id, image});
    };
    bool held = false;
    if (auto h = st->unannounced.find(id); present && h != st->unannounced.end()) {
        h->second.push_back(send);
        held = true;
    }
    st.guard.unlock();
    if (present && !held) send();
    after.forwards.reset();
    if (after.removed) {
        if (after.log) {
            std::lock_guard g(after.log->mu);
            after.log->remove();
        }
        for (const auto& v : after.anon) e.delete_volume_data(v);
        e.trim_wanted = true;
    }
    e.monitor().notify_all();
    if (present && !after.removed) e.save();
    if (after.delay) restart_later(e, id, *after.delay);
}

void on_exited(Engine& e, const vmlink::LinkEvent::Exited& ex) {
    std::string id(ex.id);
    auto st = e.lock();
    if (auto it = st->execs.find(id); it != st->execs.end()) {
        Exec& x = it->second;
        return on_exec_exited(e, std::move(st), x, id, ex.code);
    }
    on_container_exited(e, std::move(st), id, ex);
}

// The guest is short of memory: the balloon gives it a GiB more, up to the ceiling.
void on_memory_pressure(Engine& e) {
    auto link = e.awake();
    auto mem = e.lock_memory();
    std::uint64_t target = std::min(mem->target + GIB, e.memory_ceiling_bytes.load());
    if (target != mem->target) {
        mem->target = target;
        if (link) link->set_memory_target(target);
    }
}

}  // namespace

void Engine::on_guest_event(const vmlink::LinkEvent& event) {
    if (const auto* out = std::get_if<vmlink::LinkEvent::Output>(&event.value)) return on_output(*this, *out);
    if (const auto* ex = std::get_if<vmlink::LinkEvent::Exited>(&event.value)) return on_exited(*this, *ex);
    if (std::holds_alternative<vmlink::LinkEvent::MemoryPressure>(event.value)) on_memory_pressure(*this);
}

}  // namespace zarv::daemon::engine
