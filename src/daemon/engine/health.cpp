// Health checks: one monitor thread per monitored container and generation, running the probe
// as an exec instance on its schedule and keeping the status, the streak and the probe log.
#include <fmt/format.h>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/containers.hpp"
#include "daemon/time/time.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::engine {

namespace {

using steady = std::chrono::steady_clock;
constexpr std::size_t KEEP = 4096;

// The probe command of a container's spec, or nothing.
std::optional<std::vector<std::string>> probe_of(const Spec& spec) {
    if (!spec.healthcheck) return std::nullopt;
    return health::Healthcheck::probe(spec.healthcheck->test, spec.shell);
}

std::string error_text(const Error& e) { return e.text(); }

}  // namespace

void Engine::health_start(std::string_view id_view) {
    std::string id(id_view);
    {
        auto st = lock();
        auto it = st->containers.find(id);
        if (it == st->containers.end() || !probe_of(it->second.spec)) return;
        auto& run = st->health[id];
        if (run.health.status.empty()) run.health.status = "starting";
        close_monitor(run);
        run.health.status = "starting";
        run.health.failing_streak = 0;
    }
    health_resume(id);
}

static void health_monitor(std::shared_ptr<Engine> e, std::string id, std::uint64_t generation);

void Engine::health_resume(std::string_view id_view) {
    std::string id(id_view);
    auto self = strong();
    if (!self) return;
    std::uint64_t generation = 0;
    {
        auto st = lock();
        auto it = st->containers.find(id);
        if (it == st->containers.end()) return;
        const auto& c = it->second;
        if (c.status != Status::Running || c.paused || !probe_of(c.spec)) return;
        auto h = st->health.find(id);
        if (h == st->health.end() || h->second.running) return;
        h->second.running = true;
        generation = ++h->second.generation;
    }
    if (auto r = util::spawn_detached("zarv-health", [self, id, generation] { health_monitor(self, id, generation); }); !r)
        diag::error("healthcheck not started", {{"error", r.error().text()}});
}

static void health_monitor(std::shared_ptr<Engine> e, std::string id, std::uint64_t generation) {
    auto current = [&](State& st) {
        auto h = st.health.find(id);
        return h != st.health.end() && h->second.generation == generation;
    };
    for (;;) {
        std::vector<std::string> cmd;
        health::Healthcheck hc;
        std::string cwd, user;
        Clock::time_point started;
        std::chrono::nanoseconds wait{};
        {
            auto st = e->lock();
            auto it = st->containers.find(id);
            if (it == st->containers.end() || !current(*st)) return;
            auto probe = probe_of(it->second.spec);
            if (!probe) return;
            cmd = *probe;
            hc = *it->second.spec.healthcheck;
            cwd = it->second.spec.cwd;
            user = it->second.spec.user;
            started = it->second.started.value_or(Clock::now());
            bool starting = st->health.at(id).health.status == "starting";
            if (hc.start_period > 0 && Clock::now() - started < std::chrono::nanoseconds(hc.start_period) && starting)
                wait = std::chrono::nanoseconds(health::start_interval_or_default(hc));
            else
                wait = std::chrono::nanoseconds(health::interval_or_default(hc));
        }
        auto deadline = steady::now() + wait;
        {
            auto st = e->lock();
            for (;;) {
                if (!current(*st)) return;
                if (steady::now() >= deadline) break;
                e->monitor().wait_until(st.guard, deadline);
            }
        }
        auto start = Clock::now();
        auto timeout = std::chrono::nanoseconds(health::timeout_or_default(hc));
        std::int64_t code = -1;
        std::string output;
        ExecConfig cfg;
        cfg.cmd = cmd;
        cfg.cwd = cwd;
        cfg.user = user;
        auto exec_id = e->exec_create(id, cfg);
        if (!exec_id) {
            output = error_text(exec_id.error());
        } else if (auto s = e->exec_start(*exec_id); !s) {
            e->forget_exec(*exec_id);
            output = error_text(s.error());
        } else {
            std::string kept;
            bool timed_out = false;
            auto until = steady::now() + timeout;
            for (;;) {
                auto left = until - steady::now();
                if (left <= std::chrono::nanoseconds::zero()) {
                    timed_out = true;
                    break;
                }
                auto chunk = s->output->recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                                 std::chrono::milliseconds(1));
                if (!chunk) {
                    if (s->output->closed()) break;
                    continue;
                }
                if (kept.size() < KEEP + 1) kept.append(chunk->second, 0, KEEP + 1 - kept.size());
            }
            if (timed_out) {
                if (auto link = e->awake()) (void)link->kill(*exec_id, 9);
                auto drain_until = steady::now() + std::chrono::seconds(5);
                while (steady::now() < drain_until) {
                    auto chunk = s->output->recv_for(std::chrono::milliseconds(100));
                    if (!chunk && s->output->closed()) break;
                }
            }
            {
                auto st = e->lock();
                auto it = st->execs.find(*exec_id);
                code = it != st->execs.end() && it->second.exit_code ? *it->second.exit_code : -1;
                if (it != st->execs.end()) st->execs.erase(it);
            }
            if (timed_out) {
                output = fmt::format("Health check exceeded timeout ({})", health::go_duration(timeout.count()));
                code = -1;
            } else if (kept.size() > KEEP) {
                output = util::lossy_utf8(std::string_view(kept).substr(0, KEEP)) + "...";
            } else {
                output = util::lossy_utf8(kept);
            }
        }
        auto end = Clock::now();
        std::string before, after;
        bool auto_remove = false;
        {
            auto st = e->lock();
            auto it = st->containers.find(id);
            auto_remove = it != st->containers.end() && it->second.spec.auto_remove;
            if (!current(*st)) return;
            auto& h = st->health.at(id).health;
            before = h.status;
            h.record(health::Probe{time::rfc3339(start), time::rfc3339(end), code, output});
            if (code == 0) {
                h.failing_streak = 0;
                h.status = "healthy";
            } else if (h.status == "starting" && hc.start_period > 0 &&
                       start - started < std::chrono::nanoseconds(hc.start_period)) {
            } else {
                ++h.failing_streak;
                if (h.failing_streak >= health::retries_or_default(hc)) h.status = "unhealthy";
            }
            after = h.status;
        }
        if (after != before) {
            e->monitor().notify_all();
            e->emit_container("health_status: " + after, id);
            if (!auto_remove) e->save();
        }
    }
}

}  // namespace zarv::daemon::engine
