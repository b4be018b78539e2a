// The VM on demand: sizing, the boot behind the link slot, the user's Stop and Start, idle sleep
// and the shutdown.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/paths.hpp"
#include "daemon/engine/containers.hpp"
#include "daemon/engine/engine.hpp"
#include "diag/log.hpp"
#include "guest/guest.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;
constexpr auto DISK_WAIT = std::chrono::seconds(5);

// Unset, invalid UTF-8 and non-numeric values all give nothing, so the caller moves on to its next
// source.
std::optional<std::uint64_t> env_number(const char* name) {
    auto v = util::env(name);
    if (!v || !util::valid_utf8(*v)) return std::nullopt;
    auto n = util::parse_u64(*v);
    if (!n) return std::nullopt;
    return *n;
}

// Reads the settings file anew at each call, so an edit takes effect at the next boot. Negative,
// fractional or quoted numbers are ignored as if the key were absent.
std::optional<std::uint64_t> resource_number(const char* key) {
    auto r = resources();
    if (!r.is_object()) return std::nullopt;
    auto it = r.find(key);
    if (it == r.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::uint64_t host_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0;
    auto p = static_cast<std::uint64_t>(pages), s = static_cast<std::uint64_t>(size);
    // Dividing first detects a product past 2^64, which is capped instead of wrapping. 4194304
    // pages of 4096 bytes give 16 GiB.
    return p > UINT64_MAX / s ? UINT64_MAX : p * s;
}

// MiB to bytes without wrapping past 2^64.
std::uint64_t mib_bytes(std::uint64_t mib) { return mib > (UINT64_MAX >> 20) ? UINT64_MAX : mib << 20; }

const char* STOPPED_TEXT = "Zarv is stopped: press Start in the Zarv window to run containers again";

}  // namespace

util::Result<fs::path> resources_path() {
    auto dir = ZARV_TRY(paths::state_dir());
    return dir / "vm.json";
}

std::optional<fs::path> stopped_marker() {
    auto dir = paths::state_dir();
    if (!dir) return std::nullopt;
    return *dir / "stopped";
}

// Gives JSON null when the file is missing, unreadable or malformed. Parsing runs without
// exceptions and reports bad text as a discarded value, which is turned into null so that callers
// need a single check.
nlohmann::json resources() {
    auto path = resources_path();
    if (!path) return nullptr;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return nullptr;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

// The environment wins and is not bounded by the host; the settings file comes next, kept between
// 1 GiB and the host's memory.
std::uint64_t memory_ceiling() {
    if (auto mib = env_number("ZARV_MEMORY_MIB")) return mib_bytes(*mib);
    std::uint64_t host = host_memory();
    if (auto mib = resource_number("memory_mib")) {
        // A host smaller than the floor keeps the floor.
        return std::max(GiB, std::min(mib_bytes(*mib), host));
    }
    // Half the host within fixed bounds: 6 GiB gives 3, 64 GiB gives 8, and a host whose size
    // could not be read (0) gives 2.
    return std::clamp(host / 2, 2 * GiB, 8 * GiB);
}

// Takes the environment, then the settings file, then 2, and caps it at the online processors: a
// wish for 16 on a host with 8 gives 8. Zero is raised to 1.
std::uint64_t vm_cpus() {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::uint64_t have = online > 0 ? static_cast<std::uint64_t>(online) : 2;
    std::uint64_t want = 2;
    if (auto n = env_number("ZARV_CPUS")) want = *n;
    else if (auto r = resource_number("cpus")) want = *r;
    if (want == 0) return 1;
    return std::min(want, have);
}

// ---- the link slot

util::Result<std::shared_ptr<vmlink::VmLink>> Engine::vm() {
    // Held for the whole boot, so requests that come together wait for one VM and share it. The
    // state lock is taken inside this one; calling `vm` with the state lock held would reverse
    // that order and could deadlock.
    std::unique_lock slot(link_mu_);
    // A link that ended (its VM stopped) is replaced, also when the slot was not emptied then.
    if (link_ && !link_->windows().closed()) return link_;
    link_.reset();
    // Tested under the slot's lock and only when a boot would be needed, so a link that is still
    // live is handed out regardless.
    if (stopped) return util::fail(util::Kind::other, STOPPED_TEXT);
    std::uint64_t ceiling = memory_ceiling(), n = vm_cpus();
    memory_ceiling_bytes = ceiling;
    cpus = n;
    auto t0 = std::chrono::steady_clock::now();

    // The engine keeps the link and the link keeps the handler, so a strong pointer here could
    // form a cycle that frees neither. Events that arrive after the engine is gone are dropped.
    std::weak_ptr<Engine> weak = self_;
    vmlink::EventHandler handler = [weak](const vmlink::LinkEvent& ev) {
        if (auto e = weak.lock()) e->on_event(ev);
    };
    util::Result<std::shared_ptr<vmlink::VmLink>> made;
    if (options_.booter) {
        made = options_.booter->boot(ceiling, n, handler);
    } else {
        guest::BootConfig cfg;
        cfg.memory_mib = ceiling >> 20;
        cfg.cpus = static_cast<std::size_t>(n);
        cfg.console = false;
        cfg.devices = true;
        auto g = guest::Guest::boot(cfg);
        // The guest of an engine that was just killed lets go of the data disk only once the kernel
        // has ended its processes: give it a moment before calling the disk taken.
        for (auto until = t0 + DISK_WAIT; !g && g.error().kind == util::Kind::would_block &&
                                          std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            g = guest::Guest::boot(cfg);
        }
        if (!g) {
            diag::error("VM did not boot", {{"error", g.error().text()}});
            return util::fail(g.error());
        }
        made = vmlink::VmLink::create(std::move(*g), handler);
    }
    if (!made) {
        if (options_.booter) diag::error("VM did not boot", {{"error", made.error().text()}});
        return util::fail(made.error());
    }
    // Stays local until the setup below is done. If a step fails, the slot remains empty and the
    // next request starts over with a new boot.
    std::shared_ptr<vmlink::VmLink> link = std::move(*made);

    std::vector<std::string> ids;
    std::set<std::string> layers;
    {
        auto st = lock();
        // The ids are copied so that the state lock is not held during the guest calls.
        for (const auto& [id, c] : st->containers) ids.push_back(id);
    }
    ZARV_TRY(link->retain(ids));
    ZARV_TRY(remove_pending_volumes(*link));
    auto images = store_.images();
    if (images) {
        for (const auto& img : *images)
            for (const auto& l : img.layers) layers.insert(l.digest);
        {
            auto st = lock();
            // Containers add their own layers, since the image they came from may have been
            // deleted while they still need its files. Without a readable image list this set
            // would be incomplete and would drop layers in use, hence the branch that prunes
            // nothing.
            for (const auto& [id, c] : st->containers) layers.insert(c.layers.begin(), c.layers.end());
        }
        ZARV_TRY(link->retain_layers(std::vector<std::string>(layers.begin(), layers.end())));
    } else {
        diag::warn("kept every unpacked layer: images unreadable", {{"error", images.error().text()}});
    }
    // The guest-to-host services: the host's loopback, the user's SSH agent, the engine itself.
    ZARV_TRY(link->listen(ports::host_bound_port, ports::serve_host_bound));
    ZARV_TRY(link->listen(ports::ssh_agent_port, ports::serve_ssh_agent));
    ZARV_TRY(link->listen(ports::engine_api_port, ports::serve_engine_api));
    lock_memory()->target = ceiling;
    // Cleared before the link is published, so that a later end of this VM is treated as
    // unexpected.
    asleep = false;
    link_ = link;
    if (diag::enabled(diag::Level::info)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        diag::info("VM booted",
                   {{"ms", std::to_string(ms)}, {"cpus", std::to_string(n)}, {"memory_mib", std::to_string(ceiling >> 20)}});
    }
    return link;
}

// Gives the live link or null and never boots, for work that is not worth starting a VM for. It
// still waits if a boot holds the slot.
std::shared_ptr<vmlink::VmLink> Engine::awake() {
    std::lock_guard slot(link_mu_);
    if (link_ && link_->windows().closed()) return nullptr;
    return link_;
}

// ---- the end of a link

void Engine::on_event(const vmlink::LinkEvent& event) {
    if (std::holds_alternative<vmlink::LinkEvent::Closed>(event.value)) {
        end_of_link();
        return;
    }
    on_guest_event(event);
}

// Brings the host's records in line with a VM that is gone, as no exit events will follow for what
// ran in it. Locks are taken in the order state, networks, log.
void Engine::end_of_link() {
    {
        auto st = lock();
        auto now = Clock::now();
        auto nets = lock_networks();
        for (auto& [id, c] : st->containers) {
            if (c.status != Status::Running) continue;
            c.status = Status::Exited;
            // The guest can no longer report a status, so a fixed 255 is stored, and `vm_stopped`
            // tells it from a process that returned 255 itself.
            c.exit_code = 255;
            c.vm_stopped = true;
            c.paused = false;
            c.pid = 0;
            c.input_live = false;
            c.finished = now;
            // This count is what a "next-exit" wait compares; without the step it would sleep on
            // after the notify.
            ++c.exits;
            // Readers of attach, exec and followed logs see their stream end, as at any exit.
            end_outputs(c.attach);
            if (c.log) {
                std::lock_guard g(c.log->mu);
                c.log->end_followers();
            }
            c.forwards.reset();
            // The main network is found through the container's mode, and a mode that names no
            // known network has nothing to release.
            if (const auto* primary = nets->find(c.spec->network_mode)) {
                std::string name = primary->name;
                if (c.ip) nets->release(name, *c.ip);
                if (c.ip6) nets->release6(name, *c.ip6);
            }
            c.ip.reset();
            c.ip6.reset();
            // Addresses go back to their networks before the lists are cleared, as the lists are
            // the record of which ones were held.
            for (const auto& [net, ip] : c.extra_ips) nets->release(net, ip);
            for (const auto& [net, ip] : c.extra_ip6s) nets->release6(net, ip);
            c.extra_ips.clear();
            c.extra_ifs.clear();
            c.extra_ip6s.clear();
        }
        for (auto& [id, run] : st->health) {
            // A new generation sets results of the interrupted health run apart from those of a
            // later one.
            if (run.running) ++run.generation;
            run.running = false;
        }
        for (auto& [id, e] : st->execs) {
            if (!e.running) continue;
            e.running = false;
            e.pid = 0;
            end_outputs(e.outputs);
        }
    }
    monitor_.notify_all();
    // With this flag set the end was expected, so the warning and the save are skipped; the
    // records above are updated either way.
    if (asleep) return;
    save();
    diag::warn("the VM stopped unexpectedly; the next request boots a new one");
    // The reader may deliver this while a boot holds the slot; the next request replaces the
    // ended link then.
    if (std::unique_lock slot(link_mu_, std::try_to_lock); slot.owns_lock()) {
        // Checked again because the slot may already hold a newer, live link that must stay.
        if (link_ && link_->windows().closed()) link_.reset();
    }
}

// ---- Stop and Start

Result<void> Engine::stop_all() {
    // Set before the VM goes down: a request arriving in between would otherwise boot a new one
    // through `vm`.
    stopped = true;
    if (auto marker = stopped_marker()) {
        std::error_code ec;
        fs::create_directories(marker->parent_path(), ec);
        // Creates an empty file whose presence is the whole message. Errors are ignored here, so
        // the stop goes ahead even if the marker cannot be written.
        std::ofstream(*marker, std::ios::trunc);
    }
    diag::info("Zarv stopped: the VM stays off until Start");
    return sleep_now();
}

void Engine::unstop() {
    // The exchange makes repeated calls log once. The marker is removed regardless, and no VM is
    // booted here: the next call of `vm` does that.
    if (stopped.exchange(false)) diag::info("Zarv started");
    if (auto marker = stopped_marker()) {
        std::error_code ec;
        fs::remove(*marker, ec);
    }
}

}  // namespace zarv::daemon::engine
