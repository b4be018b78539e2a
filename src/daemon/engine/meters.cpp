// The memory balloon and the CPU meter: two background threads that hold the engine only for
// one period at a time. The CPU meter also hands freed heap back after containers went.
#include <malloc.h>

#include <thread>

#include "daemon/engine/engine.hpp"
#include "daemon/vmcpu/vmcpu.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::engine {

namespace {
constexpr std::uint64_t MiB = 1ull << 20;
// The process the CPU meter found last, or 0 for none. It saves a search through the processes on
// each round.
std::atomic<int> VM_PID{0};
}  // namespace

// Aims for the guest's use plus 256 MiB, within the ceiling, and returns a new target only if it
// is worth sending. The readings in mem are updated either way. With a target of 2048 MiB, a
// ceiling of 4096 and 500 in use, 756 is wanted, but shrinking is limited to 256 per step: 1792,
// 1536, 1280, 1024, 768. The remaining 12 MiB are then too little to act on.
std::optional<std::uint64_t> balloon_step(Memory& mem, std::uint64_t ceiling, const zarv_proto::Stats& s) {
    std::uint64_t used;
    if (s.mem_used_kib != 0) {
        // Sizes too large for bytes stick at the maximum; wrapping would make a full guest look
        // empty.
        used = s.mem_used_kib > UINT64_MAX / 1024 ? UINT64_MAX : s.mem_used_kib * 1024;
    } else {
        std::uint64_t in_guest = s.mem_total_kib > s.mem_available_kib ? s.mem_total_kib - s.mem_available_kib : 0;
        in_guest = in_guest > UINT64_MAX / 1024 ? UINT64_MAX : in_guest * 1024;
        // Without a direct figure, what the balloon holds also looks used from inside the guest,
        // so it is taken off. With a ceiling of 4096 MiB and a target of 1024, 3072 are held, and
        // 3500 seen in the guest means 428 really used.
        std::uint64_t held = ceiling > mem.target ? ceiling - mem.target : 0;
        used = in_guest > held ? in_guest - held : 0;
    }
    mem.used = used;
    mem.stall = s.mem_stall;
    mem.oom_kills = s.oom_kills;
    std::uint64_t wanted = used > UINT64_MAX - 256 * MiB ? UINT64_MAX : used + 256 * MiB;
    wanted = std::min(std::max(wanted, 256 * MiB), std::max(ceiling, 256 * MiB));
    // Lets the ceiling win over the 256 MiB minimum when it is the smaller of the two.
    wanted = std::min(wanted, ceiling);
    // Only shrinking is limited; growth goes to the wanted size at once, so the guest isn't kept
    // short of memory.
    if (wanted < mem.target) wanted = std::max(wanted, mem.target >= 256 * MiB ? mem.target - 256 * MiB : 0);
    std::uint64_t diff = wanted > mem.target ? wanted - mem.target : mem.target - wanted;
    // The target stays unchanged here, so small drifts add up against it until they reach 64 MiB.
    if (diff < 64 * MiB) return std::nullopt;
    mem.target = wanted;
    return wanted;
}

// The thread holds the engine for one round only, and skips the round when there is no link or no
// statistics. The guest is asked before the memory lock is taken, so a slow answer doesn't block
// others who need that lock.
void Engine::start_balloon() {
    if (util::env("ZARV_NO_BALLOON")) return;
    std::weak_ptr<Engine> weak = self_;
    (void)util::spawn_detached("zarv-balloon", [weak] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            auto e = weak.lock();
            if (!e) return;
            auto link = e->awake();
            if (!link) continue;
            auto stats = link->stats();
            if (!stats) continue;
            auto mem = e->lock_memory();
            if (auto t = balloon_step(*mem, e->memory_ceiling_bytes.load(), *stats)) link->set_memory_target(*t);
        }
    });
}

// Usage comes from the difference between two readings, so the first round after a reset only
// stores a reading and shows 0.
void Engine::start_cpu_meter() {
    std::weak_ptr<Engine> weak = self_;
    (void)util::spawn_detached("zarv-cpu", [weak] {
        std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> prev;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            auto e = weak.lock();
            if (!e) return;
            // Exchange clears the request as it reads it, so one request gives one trim. It stands
            // before the checks on the VM, so heap is handed back during sleep too.
            if (e->trim_wanted.exchange(false)) ::malloc_trim(0);
            // Drops the old reading as well as the value; otherwise the next figure would span the
            // time the VM was away.
            auto reset = [&] {
                prev.reset();
                e->cpu_usage = 0;
            };
            if (!e->awake()) {
                reset();
                continue;
            }
            int pid = VM_PID.load();
            // The system can give a finished process's number to another program, so the
            // remembered one is checked again on each round.
            if (pid == 0 || !vmcpu::is_ours(pid)) {
                pid = 0;
                for (int p : vmcpu::pids())
                    if (p > 0 && vmcpu::is_ours(p)) {
                        pid = p;
                        break;
                    }
                VM_PID = pid;
            }
            if (pid == 0) {
                reset();
                continue;
            }
            auto cpu = vmcpu::tree_cpu_ns(pid);
            if (!cpu) {
                reset();
                continue;
            }
            auto now = std::chrono::steady_clock::now();
            // A total below the last one can't be a continuation of the same count, and the
            // unsigned difference would be huge.
            if (!prev || *cpu < prev->second) {
                e->cpu_usage = 0;
            } else {
                auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - prev->first).count();
                e->cpu_usage = vmcpu::usage(prev->second, *cpu, static_cast<std::uint64_t>(wall), e->cpus.load());
            }
            prev = std::pair(now, *cpu);
        }
    });
}

}  // namespace zarv::daemon::engine
