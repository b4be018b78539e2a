// GET /info, and the filters' parse failure as an engine error.
#include "daemon/api/system.hpp"

#include "base/version.hpp"
#include "daemon/api/api.hpp"
#include "daemon/http/http.hpp"
#include "daemon/time/time.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

// Keeps only the message of the parse failure; volumes() and volume_prune() answer with it when
// their filters cannot be read.
engine::Error filters_error(const util::Error& e) { return engine::Error::bad_request(e.message); }

nlohmann::json info(engine::Engine& e) {
    std::uint64_t all = 0, running = 0;
    for (const auto& c : e.briefs()) {
        ++all;
        // The comparison adds 1 or 0. Whatever is not Running is later reported as stopped: 5
        // containers with 2 running give ContainersStopped 3.
        running += c.status == engine::Status::Running;
    }
    auto images = e.store().images();
    // A store that cannot list its images is reported as having 0, so the rest of the answer still
    // goes out.
    std::uint64_t image_count = images ? images->size() : 0;
    // Empty both when there is no link to the guest and when the link's stats call fails, so the
    // callers below fall back to 0 in either case.
    auto guest_stats = [&]() -> std::optional<zarv_proto::Stats> {
        auto link = e.awake();
        if (!link) return std::nullopt;
        auto s = link->stats();
        if (!s) return std::nullopt;
        return *s;
    };
    auto first = guest_stats();
    // KiB to bytes: 2097152 becomes 2147483648.
    std::uint64_t mem_total = first ? first->mem_total_kib * 1024 : 0;
    // A separate request, which can fail although the first one succeeded: MemTotal may then be
    // set while ZarvAgentMemory is 0.
    auto second = guest_stats();
    std::uint64_t agent_mem = second ? second->agent_rss_kib * 1024 : 0;
    // Taken once, so that stall, target, used and oom_kills in the answer come from the same call.
    // Stall is divided by 100 below: 250 is shown as 2.5.
    engine::Memory mem = e.memory();
    return {
        {"Architecture", "x86_64"},
        {"BuilderVersion", "1"},
        {"CgroupDriver", "cgroupfs"},
        {"CgroupVersion", "2"},
        {"Containers", all},
        {"ContainersPaused", 0},
        {"ContainersRunning", running},
        {"ContainersStopped", all - running},
        {"DefaultRuntime", "zarv"},
        {"DockerRootDir", "/var/lib/zarv"},
        {"Driver", "overlayfs"},
        {"ID", "zarv"},
        {"Images", image_count},
        {"KernelVersion", "6.18-zarv"},
        {"MemTotal", mem_total},
        {"NCPU", e.cpus.load()},
        {"Name", "zarv"},
        {"OSType", "linux"},
        {"OperatingSystem", "Zarv"},
        {"Runtimes", {{"zarv", {{"path", "zarv-init"}}}}},
        {"SecurityOptions", nlohmann::json::array({"name=cgroupns"})},
        {"ServerVersion", version::text()},
        {"Warnings", nlohmann::json::array()},
        {"ZarvAgentMemory", agent_mem},
        {"ZarvCpuPercent", static_cast<double>(e.cpu_usage.load()) / 100.0},
        {"ZarvMemoryCeiling", e.memory_ceiling_bytes.load()},
        {"ZarvMemoryStall", static_cast<double>(mem.stall) / 100.0},
        {"ZarvMemoryTarget", mem.target},
        {"ZarvMemoryUsed", mem.used},
        {"ZarvOomKills", mem.oom_kills},
        {"ZarvStopped", e.stopped.load()},
        {"ZarvVmAwake", e.awake() != nullptr},
    };
}

}  // namespace zarv::daemon::api
