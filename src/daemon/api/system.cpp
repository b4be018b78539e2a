// GET /info and GET /system/df, the shared body reader, and the routes of the network, volume,
// system, event, statistics, layer, commit, update and prune handlers.
#include "daemon/api/system.hpp"

#include <set>

#include "daemon/api/api.hpp"
#include "daemon/http/http.hpp"
#include "daemon/time/time.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace zarv::daemon::api {


engine::Error filters_error(const util::Error& e) { return engine::Error::bad_request(e.message); }

std::optional<util::Result<Outcome>> route_system(const Match& m, const http::Request& r,
                                                  const std::shared_ptr<engine::Engine>& engine, int out) {
    engine::Engine& e = *engine;
    switch (m.route) {
        case Route::info: return reply(out, info(e), 200);
        case Route::system_df: return reply(out, ops::system_df(e), 200);
        case Route::events: return ops::events(out, r.pairs, e);
        case Route::network_list: return reply(out, networks(e, r.pairs), 200);
        case Route::network_create: return reply(out, network_create(e, r.body), 201);
        case Route::network_inspect: return reply(out, network_inspect(e, m.id), 200);
        case Route::network_prune: return reply(out, network_prune(e, r.pairs), 200);
        case Route::network_remove: {
            auto gone = e.network_remove(m.id);
            if (!gone) return error(out, gone.error());
            return reply(out, nlohmann::json(nullptr), 204);
        }
        case Route::network_connect: return reply_empty(out, ops::connect(e, r.body, m.id), 200);
        case Route::network_disconnect: return reply_empty(out, ops::disconnect(e, r.body, m.id), 200);
        case Route::volume_list: return reply(out, volumes(r.pairs, e), 200);
        case Route::volume_create: return reply(out, volume_create(r.body, e), 201);
        case Route::volume_prune: return reply(out, volume_prune(r.pairs, e), 200);
        case Route::volume_get: {
            auto v = e.volume_get(m.id);
            if (!v) return error(out, engine::Error::not_found(fmt::format("get {}: no such volume", m.id)));
            return reply(out, volume_json(*v), 200);
        }
        case Route::volume_remove: {
            if (auto gone = e.volume_remove(m.id, r.flag("force")); !gone) return error(out, gone.error());
            return reply(out, nlohmann::json(nullptr), 204);
        }
        case Route::resources_get: return reply(out, resources(e), 200);
        case Route::resources_set: {
            if (auto s = set_resources(r.body); !s) return error(out, s.error());
            return reply(out, resources(e), 200);
        }
        case Route::proxy_set: return reply(out, set_proxy(r.body), 200);
        case Route::k8s_forward: return reply(out, k8s_forward(e, r.body), 200);
        case Route::stats: return ops::stats(out, r.pairs, e, m.id);
        case Route::top: return reply(out, ops::top(e, m.id), 200);
        case Route::changes: return reply(out, ops::changes(e, m.id), 200);
        case Route::export_fs: return ops::export_fs(out, e, m.id);
        case Route::commit: return reply(out, ops::commit(r, e), 201);
        case Route::update: return reply(out, ops::update(r.body, e, m.id), 200);
        case Route::container_prune: return reply(out, ops::container_prune(r.pairs, e), 200);
        default: return std::nullopt;
    }
}

nlohmann::json info(engine::Engine& e) {
    std::uint64_t all = 0, running = 0;
    for (const auto& c : e.briefs()) {
        ++all;
        running += c.status == engine::Status::Running;
    }
    auto images = e.store().images();
    std::uint64_t image_count = images ? images->size() : 0;
    auto guest_stats = [&]() -> std::optional<zarv_proto::Stats> {
        auto link = e.awake();
        if (!link) return std::nullopt;
        auto s = link->stats();
        if (!s) return std::nullopt;
        return *s;
    };
    auto first = guest_stats();
    std::uint64_t mem_total = first ? first->mem_total_kib * 1024 : 0;
    auto second = guest_stats();
    std::uint64_t agent_mem = second ? second->agent_rss_kib * 1024 : 0;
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

namespace zarv::daemon::ops {

namespace {
std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}
}  // namespace

nlohmann::json system_df_rows(const std::vector<engine::ContainerCopy>& containers) {
    auto rows = nlohmann::json::array();
    for (const auto& c : containers) {
        std::vector<std::string> words = c.spec.entrypoint;
        words.insert(words.end(), c.spec.cmd.begin(), c.spec.cmd.end());
        std::string state_word(engine::status_text(c.status));
        rows.push_back({
            {"Command", join(words)},
            {"Created", engine::to_ns(c.created) / 1'000'000'000},
            {"Id", c.id},
            {"Image", c.spec.image},
            {"ImageID", c.spec.image_id},
            {"Labels", c.spec.labels},
            {"Names", nlohmann::json::array({"/" + c.name})},
            {"SizeRootFs", 0},
            {"SizeRw", 0},
            {"State", state_word},
            {"Status", state_word},
        });
    }
    return rows;
}

JsonResult system_df(engine::Engine& e) {
    auto images = e.store().images();
    if (!images) return engine::fail(engine::Error(images.error()));
    std::vector<std::string> used;
    for (auto& c : e.briefs()) used.push_back(std::move(c.image_id));
    std::set<std::string> seen;
    std::uint64_t layers_size = 0;
    for (const auto& img : *images)
        for (const auto& l : img.layers)
            if (seen.insert(l.digest).second) layers_size += l.size;
    auto image_rows = nlohmann::json::array();
    for (const auto& img : *images) {
        image_rows.push_back({
            {"Containers", std::ranges::count(used, img.config_digest)},
            {"Created", time::parse_unix(img.created)},
            {"Id", img.config_digest},
            {"Labels", nullptr},
            {"ParentId", ""},
            {"RepoDigests", nlohmann::json::array()},
            {"RepoTags", nlohmann::json::array({img.name})},
            {"SharedSize", -1},
            {"Size", img.size},
            {"VirtualSize", img.size},
        });
    }
    nlohmann::json containers = system_df_rows(e.containers());
    auto volume_rows = nlohmann::json::array();
    for (const auto& v : e.volume_list()) {
        volume_rows.push_back({
            {"Driver", "local"},
            {"Labels", v.labels},
            {"Mountpoint", fmt::format("/var/lib/zarv/volumes/{}/_data", v.name)},
            {"Name", v.name},
            {"Options", nlohmann::json::object()},
            {"Scope", "local"},
            {"UsageData", {{"RefCount", e.volume_users(v.name).size()}, {"Size", -1}}},
        });
    }
    // The builder is not built into this engine: its cache is reported empty and never started.
    return nlohmann::json{{"BuildCache", nlohmann::json::array()},
                          {"Containers", containers},
                          {"Images", image_rows},
                          {"LayersSize", layers_size},
                          {"Volumes", volume_rows}};
}

}  // namespace zarv::daemon::ops
