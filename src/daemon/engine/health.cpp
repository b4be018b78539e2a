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
        if (it == st->containers.end() || !probe_of(*it->second.spec)) return;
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
        if (c.status != Status::Running || c.paused || !probe_of(*c.spec)) return;
        auto h = st->health.find(id);
        if (h == st->health.end() || h->second.running) return;
        h->second.running = true;
        generation = ++h->second.generation;
    }
    if (auto r = util::spawn_detached("zarv-health", [self, id, generation] { health_monitor(self, id, generation); }); !r)
        diag::error("healthcheck not started", {{"error", r.error().text()}});
}

namespace {

// Whether the monitor of `generation` is still the container's.
bool current(const State& st, const std::string& id, std::uint64_t generation) {
    auto h = st.health.find(id);
    return h != st.health.end() && h->second.generation == generation;
}

// One round of the check: the probe and what it runs with, and the wait before it.
struct Round {
    std::vector<std::string> cmd;
    health::Healthcheck hc;
    std::string cwd, user;
    Clock::time_point started;  // the container's start
    std::chrono::nanoseconds wait{};
};

// The next round; none when the container or its probe is gone or the monitor is not current.
std::optional<Round> next_round(Engine& e, const std::string& id, std::uint64_t generation) {
    Round r;
    auto st = e.lock();
    auto it = st->containers.find(id);
    if (it == st->containers.end() || !current(*st, id, generation)) return std::nullopt;
    auto probe = probe_of(*it->second.spec);
    if (!probe) return std::nullopt;
    r.cmd = *probe;
    r.hc = *it->second.spec->healthcheck;
    r.cwd = it->second.spec->cwd;
    r.user = it->second.spec->user;
    r.started = it->second.started.value_or(Clock::now());
    bool starting = st->health.at(id).health.status == "starting";
    if (r.hc.start_period > 0 && Clock::now() - r.started < std::chrono::nanoseconds(r.hc.start_period) && starting)
        r.wait = std::chrono::nanoseconds(health::start_interval_or_default(r.hc));
    else
        r.wait = std::chrono::nanoseconds(health::interval_or_default(r.hc));
    return r;
}

// Waits for the round's time; false when the monitor stopped being current meanwhile.
bool wait_for_round(Engine& e, const std::string& id, std::uint64_t generation, std::chrono::nanoseconds wait) {
    auto deadline = steady::now() + wait;
    auto st = e.lock();
    for (;;) {
        if (!current(*st, id, generation)) return false;
        if (steady::now() >= deadline) return true;
        e.monitor().wait_until(st.guard, deadline);
    }
}

// Reads the probe's output until it ends or `timeout` passes, keeping its first KEEP bytes and
// one more (to tell that there was more); true when it timed out. A probe that timed out is
// killed and its output drained for a while.
bool read_probe_output(Engine& e, const std::string& exec_id, ChunkQueue& output, std::chrono::nanoseconds timeout,
                       std::string& kept) {
    bool timed_out = false;
    auto until = steady::now() + timeout;
    for (;;) {
        auto left = until - steady::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            timed_out = true;
            break;
        }
        auto chunk = output.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                     std::chrono::milliseconds(1));
        if (!chunk) {
            if (output.closed()) break;
            continue;
        }
        if (kept.size() < KEEP + 1) kept.append(chunk->second, 0, KEEP + 1 - kept.size());
    }
    if (timed_out) {
        if (auto link = e.awake()) (void)link->kill(exec_id, 9);
        auto drain_until = steady::now() + std::chrono::seconds(5);
        while (steady::now() < drain_until) {
            auto chunk = output.recv_for(std::chrono::milliseconds(100));
            if (!chunk && output.closed()) break;
        }
    }
    return timed_out;
}

// What one run of the probe gave: its exit code (-1 when it did not run or timed out) and output.
struct ProbeResult {
    std::int64_t code = -1;
    std::string output;
};

ProbeResult run_probe(Engine& e, const std::string& id, const Round& round) {
    ProbeResult res;
    auto timeout = std::chrono::nanoseconds(health::timeout_or_default(round.hc));
    ExecConfig cfg;
    cfg.cmd = round.cmd;
    cfg.cwd = round.cwd;
    cfg.user = round.user;
    auto exec_id = e.exec_create(id, cfg);
    if (!exec_id) {
        res.output = error_text(exec_id.error());
        return res;
    }
    auto s = e.exec_start(*exec_id);
    if (!s) {
        e.forget_exec(*exec_id);
        res.output = error_text(s.error());
        return res;
    }
    std::string kept;
    bool timed_out = read_probe_output(e, *exec_id, *s->output, timeout, kept);
    {
        auto st = e.lock();
        auto it = st->execs.find(*exec_id);
        res.code = it != st->execs.end() && it->second.exit_code ? *it->second.exit_code : -1;
        if (it != st->execs.end()) st->execs.erase(it);
    }
    if (timed_out) {
        res.output = fmt::format("Health check exceeded timeout ({})", health::go_duration(timeout.count()));
        res.code = -1;
    } else if (kept.size() > KEEP) {
        res.output = util::lossy_utf8(std::string_view(kept).substr(0, KEEP)) + "...";
    } else {
        res.output = util::lossy_utf8(kept);
    }
    return res;
}

// Records the probe that ran from `start` to `end` and the status it leads to, which is told
// when it changed; false when the monitor is no longer current.
bool record_probe(Engine& e, const std::string& id, std::uint64_t generation, const Round& round,
                  Clock::time_point start, Clock::time_point end, ProbeResult res) {
    const auto& hc = round.hc;
    std::string before, after;
    bool auto_remove = false;
    {
        auto st = e.lock();
        auto it = st->containers.find(id);
        auto_remove = it != st->containers.end() && it->second.spec->auto_remove;
        if (!current(*st, id, generation)) return false;
        auto& h = st->health.at(id).health;
        before = h.status;
        h.record(health::Probe{time::rfc3339(start), time::rfc3339(end), res.code, std::move(res.output)});
        if (res.code == 0) {
            h.failing_streak = 0;
            h.status = "healthy";
        } else if (h.status == "starting" && hc.start_period > 0 &&
                   start - round.started < std::chrono::nanoseconds(hc.start_period)) {
        } else {
            ++h.failing_streak;
            if (h.failing_streak >= health::retries_or_default(hc)) h.status = "unhealthy";
        }
        after = h.status;
    }
    if (after != before) {
        e.monitor().notify_all();
        e.emit_container("health_status: " + after, id);
        if (!auto_remove) e.save();
    }
    return true;
}

}  // namespace

static void health_monitor(std::shared_ptr<Engine> e, std::string id, std::uint64_t generation) {
    for (;;) {
        auto round = next_round(*e, id, generation);
        if (!round) return;
        if (!wait_for_round(*e, id, generation, round->wait)) return;
        auto start = Clock::now();
        ProbeResult res = run_probe(*e, id, *round);
        auto end = Clock::now();
        if (!record_probe(*e, id, generation, *round, start, end, std::move(res))) return;
    }
}

}  // namespace zarv::daemon::engine
