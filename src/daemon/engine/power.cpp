// Idle sleep, the explicit power-off and the shutdown of the daemon.
#include <thread>

#include "daemon/engine/engine.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::engine {

namespace {

// Builders are known by the start of their name alone, so any container named this way may be
// paused and stopped when idle.
bool is_builder(std::string_view name) { return name.starts_with("buildx_buildkit_"); }

std::uint64_t unix_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// An unset variable and one that isn't a number both give the fallback.
std::uint64_t env_or(const char* name, std::uint64_t fallback) {
    auto v = util::env(name);
    if (!v) return fallback;
    auto n = util::parse_u64(*v);
    return n ? *n : fallback;
}

void power_off(vmlink::VmLink& link) {
    link.shutdown();
    if (!link.wait_stopped(std::chrono::seconds(10))) diag::warn("the VM did not power off in 10 s; stopped it");
}

}  // namespace

// Powers the VM off only if no container is running, and tells whether it did. A paused container
// still has the status Running and so prevents it. The link mutex is held to the end, power-off
// included, so whoever needs it may wait 10 seconds or more.
bool Engine::sleep_if_idle() {
    std::lock_guard slot(link_mu_);
    bool running = false;
    {
        auto st = lock();
        for (const auto& [id, c] : st->containers)
            if (c.status == Status::Running) running = true;
    }
    if (running || !link_) return false;
    // The link is taken out and asleep is set before the power-off, so the loss of the connection
    // that follows is seen as planned.
    std::shared_ptr<vmlink::VmLink> link = std::move(link_);
    link_.reset();
    asleep = true;
    {
        auto mem = lock_memory();
        mem->used = 0;
        mem->stall = 0;
    }
    power_off(*link);
    return true;
}

// Stops the running containers one after another, then the VM. The first failure ends it, with the
// VM still up and the earlier containers already stopped. If a container starts meanwhile, the VM
// stays up and the call still succeeds.
Result<void> Engine::sleep_now() {
    std::vector<std::string> ids;
    {
        auto st = lock();
        for (const auto& [id, c] : st->containers)
            if (c.status == Status::Running) ids.push_back(id);
    }
    for (const auto& id : ids) {
        auto t = stop_timeout(id);
        if (!t) return fail(t.error());
        if (auto s = stop(id, *t); !s) return s;
    }
    if (sleep_if_idle()) diag::info("VM stopped on request");
    return {};
}

// Works in two steps: it pauses builders that have been idle long enough, then reads the state
// afresh and puts the VM to sleep if at most paused builders are left. A builder that isn't paused
// counts as other work and keeps the VM awake.
void Engine::sleeper_cycle(std::uint64_t builder_idle_secs, std::uint64_t idle_secs) {
    std::uint64_t now = unix_secs(), last = last_activity.load();
    // If the clock was set back, the last activity lies in the future; that counts as no idle time
    // instead of wrapping to a huge one.
    std::uint64_t idle = now > last ? now - last : 0;

    std::vector<std::string> to_pause;
    {
        auto st = lock();
        bool exec_running = false, any = false, all_builders = true;
        for (const auto& [id, e] : st->execs) exec_running |= e.running;
        for (const auto& [id, c] : st->containers) {
            if (c.status != Status::Running) continue;
            any = true;
            if (!is_builder(c.name)) all_builders = false;
        }
        // Any running container that isn't a builder blocks the pause. With a limit of 300
        // seconds, an idle time of 299 does nothing and 300 pauses.
        if (any && !exec_running && idle >= builder_idle_secs && all_builders)
            for (const auto& [id, c] : st->containers)
                if (c.status == Status::Running && !c.paused) to_pause.push_back(id);
    }
    for (const auto& id : to_pause) {
        if (!pause(id, true)) continue;
        // A build can start between the check above and the pause. Looking again once the
        // container is frozen catches it, and the pause is undone.
        if (running_execs(id) == 0) {
            diag::info("paused an idle BuildKit container; the next build resumes it", {{"id", id.substr(0, 12)}});
        } else {
            (void)pause(id, false);
        }
    }

    std::vector<std::string> paused_builders;
    bool other = false, exec_running = false;
    {
        auto st = lock();
        for (const auto& [id, e] : st->execs) exec_running |= e.running;
        for (const auto& [id, c] : st->containers) {
            if (c.status != Status::Running) continue;
            if (is_builder(c.name) && c.paused) paused_builders.push_back(id);
            else other = true;
        }
    }
    // With the defaults of 60 and 300 seconds, an unpaused builder keeps the VM up past 60; once
    // it is paused at 300, this limit has long been passed.
    if (other || exec_running || idle < idle_secs) return;
    // A builder that doesn't stop is only logged; it still counts as running, so sleep_if_idle
    // leaves the VM up.
    for (const auto& id : paused_builders)
        if (auto s = stop(id, 10); !s)
            diag::warn("paused BuildKit container did not stop", {{"id", id.substr(0, 12)}, {"error", s.error().debug()}});
    if (sleep_if_idle())
        diag::info("VM asleep: idle; the next request wakes it", {{"idle_s", std::to_string(idle_secs)}});
}

// An idle time of 0 turns off both the sleep and the pausing of builders. Checks come every 5
// seconds, so sleep can begin that much after the limit.
void Engine::start_sleeper() {
    std::uint64_t idle = env_or("ZARV_IDLE_SECS", 60);
    if (idle == 0) return;
    std::uint64_t builder = env_or("ZARV_BUILDER_IDLE_SECS", 300);
    std::weak_ptr<Engine> weak = self_;
    (void)util::spawn_detached("zarv-sleeper", [weak, builder, idle] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            auto e = weak.lock();
            if (!e) return;
            e->sleeper_cycle(builder, idle);
        }
    });
}

// A frozen process can't run its signal handler, so the container is thawed before the signal is
// sent. The flag is cleared only after the guest has accepted the thaw; on failure the container
// stays marked as paused.
void Engine::thaw_for_signal(std::string_view id) {
    if (!is_paused(id)) return;
    auto link = vm();
    if (!link) return;
    if (!(*link)->freeze(id, false)) return;
    {
        auto st = lock();
        if (auto it = st->containers.find(std::string(id)); it != st->containers.end()) it->second.paused = false;
    }
    health_resume(id);
}

// Saves state and logs first, signals the running containers, kills those that outlast their
// deadline, and powers the VM off last. Saving comes before any contact with the guest, so it is
// done even if the VM is asleep or stops answering.
void Engine::shutdown() {
    diag::info("VM stopping for shutdown");
    SHUTTING_DOWN = true;
    save();
    flush_logs();

    std::vector<std::string> ids;
    {
        auto st = lock();
        for (const auto& [id, c] : st->containers)
            if (c.status == Status::Running) ids.push_back(id);
    }
    auto link = awake();
    if (!link) return;

    // A container still to stop: the deadline is when it gets killed, and killed holds when that
    // was done, or nothing before then.
    struct Pending {
        std::string id;
        std::chrono::steady_clock::time_point deadline;
        std::optional<std::chrono::steady_clock::time_point> killed;
    };
    std::vector<Pending> pending;
    // Deadlines count from this one moment, so the grace periods run side by side and don't add
    // up.
    auto start = std::chrono::steady_clock::now();
    for (const auto& id : ids) {
        std::uint32_t sig = 15;
        std::uint64_t secs = 10;
        {
            auto st = lock();
            auto it = st->containers.find(id);
            if (it == st->containers.end()) continue;
            const Spec& s = *it->second.spec;
            if (s.stop_signal) sig = *s.stop_signal;
            // Negative is tested before the conversion to unsigned. A timeout of -1 or 300 gives
            // 120 seconds, and 30 stays 30, so no container can hold up the shutdown for longer.
            if (s.stop_timeout) secs = *s.stop_timeout < 0 ? 120 : std::min<std::uint64_t>(*s.stop_timeout, 120);
        }
        thaw_for_signal(id);
        (void)link->kill(id, sig);
        pending.push_back({id, start + std::chrono::seconds(secs), std::nullopt});
    }

    // Kills are collected under the state lock and written after it is released, so that a
    // slow guest connection never holds the container table.
    for (;;) {
        std::vector<std::string> to_kill;
        {
            auto st = lock();
            auto now = std::chrono::steady_clock::now();
            // This loop only watches: a container leaves the list when its status in the table
            // changes or its entry disappears.
            std::erase_if(pending, [&](const Pending& p) {
                auto it = st->containers.find(p.id);
                return it == st->containers.end() || it->second.status != Status::Running;
            });
            if (pending.empty()) break;
            for (auto& p : pending)
                if (!p.killed && now >= p.deadline) {
                    to_kill.push_back(p.id);
                    p.killed = now;
                }
            // Gives up on containers that still show as running more than 2 seconds after their
            // kill, so a guest that doesn't report back can't hang the shutdown.
            bool all_done = std::all_of(pending.begin(), pending.end(), [&](const Pending& p) {
                return p.killed && now - *p.killed > std::chrono::seconds(2);
            });
            if (all_done) break;
            // With kills waiting, the loop skips the wait and sends them at once.
            if (to_kill.empty()) {
                auto wait = std::chrono::milliseconds(100);
                std::optional<std::chrono::steady_clock::duration> soonest;
                for (const auto& p : pending)
                    if (!p.killed) soonest = std::min(soonest.value_or(p.deadline - now), p.deadline - now);
                // Sleeps until the next deadline, but between 10 and 250 ms: 40 ms stays 40, and 5
                // seconds becomes 250. If all have been killed, it stays at 100.
                if (soonest)
                    wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*soonest),
                                      std::chrono::milliseconds(10), std::chrono::milliseconds(250));
                // Releases the state lock while waiting, so other threads can record that a
                // container has ended.
                monitor_.wait_for(st.guard, wait);
            }
        }
        for (const auto& id : to_kill) (void)link->kill(id, 9);
    }
    // The link is fetched again because the wait may have been long and the VM may have gone
    // meanwhile.
    link.reset();
    if (auto l = awake()) {
        // A planned power-off, as the idle sleep's: the end of the link it brings is expected.
        asleep = true;
        power_off(*l);
    }
}

}  // namespace zarv::daemon::engine
