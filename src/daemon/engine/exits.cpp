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
    if (auto ip = std::exchange(c.ip, std::nullopt)) e.release_ip(c.spec.network_mode, *ip);
    for (const auto& [net, ip] : std::exchange(c.extra_ips, {})) e.release_ip(net, ip);
    c.extra_ifs.clear();
    e.release_ip6s(c);
}

void Engine::on_guest_event(const vmlink::LinkEvent& event) {
    if (const auto* out = std::get_if<vmlink::LinkEvent::Output>(&event.value)) {
        auto st = lock();
        std::string id(out->id);
        if (auto it = st->containers.find(id); it != st->containers.end()) {
            offer(it->second.attach, out->stream, out->data);
            auto log = it->second.log;
            if (!log) return;
            std::unique_lock g(log->mu);
            st.guard.unlock();
            log->append(out->stream == zp::Stream::Stderr ? logfile::STDERR : logfile::STDOUT, out->data);
            return;
        }
        if (auto it = st->execs.find(id); it != st->execs.end()) offer(it->second.outputs, out->stream, out->data);
        return;
    }
    if (const auto* ex = std::get_if<vmlink::LinkEvent::Exited>(&event.value)) {
        std::string id(ex->id);
        std::string code = std::to_string(ex->code);
        auto st = lock();
        if (auto it = st->execs.find(id); it != st->execs.end()) {
            auto& x = it->second;
            x.running = false;
            x.exit_code = ex->code;
            x.pid = 0;
            end_outputs(x.outputs);
            std::string container = x.container_id;
            bool quiet = x.config.quiet;
            st.guard.unlock();
            monitor_.notify_all();
            if (!quiet) emit_container("exec_die", container, {{"execID", id}, {"exitCode", code}});
            return;
        }
        auto it = st->containers.find(id);
        bool present = it != st->containers.end();
        std::string image;
        nlohmann::json attrs;
        std::optional<ports::Forwards> forwards;
        std::optional<std::chrono::milliseconds> delay;
        bool removed = false;
        std::shared_ptr<logfile::Log> log;
        std::vector<std::string> anon;
        if (present) {
            image = it->second.spec.image;
            attrs = container_attrs(it->second);
        }
        if (auto h = st->health.find(id); h != st->health.end()) close_monitor(h->second);
        if (present) {
            auto& c = it->second;
            c.status = Status::Exited;
            c.exit_code = ex->code;
            c.pid = 0;
            c.oom_killed = ex->oom_killed;
            c.vm_stopped = SHUTTING_DOWN.load();
            if (ex->oom_killed && diag::enabled(diag::Level::warn))
                diag::write(diag::Level::warn, "container killed for memory", {{"name", c.name}, {"exit_code", code}});
            ++c.exits;
            c.input_live = false;
            release_addresses(*this, c);
            c.paused = false;
            forwards = std::move(c.forwards);
            c.forwards.reset();
            c.finished = Clock::now();
            end_outputs(c.attach);
            if (c.log) {
                std::lock_guard g(c.log->mu);
                c.log->end_followers();
            }
            if (!SHUTTING_DOWN.load()) {
                delay = restart_due(c.spec.restart, c.stopped_by_user, c.spec.auto_remove, c.restart_count, ex->code);
                if (delay) ++c.restart_count;
            }
            if (c.spec.auto_remove) {
                log = c.log;
                anon = c.spec.anon_volumes;
                st->containers.erase(it);
                note_removed(*st, id, ex->code);
                removed = true;
            }
        }
        auto send = [this, id, image, attrs, code, removed] {
            emit_container_with("die", id, image, attrs, {{"exitCode", code}});
            if (removed) emit("container", "destroy", id, attrs, std::pair{id, image});
        };
        bool held = false;
        if (auto h = st->unannounced.find(id); present && h != st->unannounced.end()) {
            h->second.push_back(send);
            held = true;
        }
        st.guard.unlock();
        if (present && !held) send();
        forwards.reset();
        if (removed) {
            if (log) {
                std::lock_guard g(log->mu);
                log->remove();
            }
            for (const auto& v : anon) delete_volume_data(v);
            trim_wanted = true;
        }
        monitor_.notify_all();
        if (present && !removed) save();
        if (delay) {
            auto self = strong();
            if (!self) return;
            auto ms = *delay;
            (void)util::spawn_detached("zarv-restart", [self, id, ms] {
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
        return;
    }
    if (std::holds_alternative<vmlink::LinkEvent::MemoryPressure>(event.value)) {
        auto link = awake();
        auto mem = lock_memory();
        std::uint64_t target = std::min(mem->target + GIB, memory_ceiling_bytes.load());
        if (target != mem->target) {
            mem->target = target;
            if (link) link->set_memory_target(target);
        }
    }
}

}  // namespace zarv::daemon::engine
