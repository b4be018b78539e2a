// GET /system/df: the disk usage of images, containers and volumes.
#include <set>

#include "daemon/ops/ops.hpp"
#include "daemon/time/time.hpp"

namespace zarv::daemon::ops {

namespace {
// Gathers disk usage from the engine's image store, container copies and volume list into one JSON
// answer. system_df() first collects the image ids in use and sums the layers, then builds the
// image, container and volume rows; system_df_rows() makes the container rows from plain copies,
// needing no engine, and join() writes their command line. A failure to read the image store fails
// the whole request.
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
        // The command shown is the entrypoint followed by the arguments: an entrypoint of "sh" and
        // "-c" with the command "ls" reads "sh -c ls".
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
    // One entry per container, duplicates kept, because the image rows count how often their
    // config digest occurs here.
    std::vector<std::string> used;
    for (auto& c : e.briefs()) used.push_back(std::move(c.image_id));
    std::set<std::string> seen;
    std::uint64_t layers_size = 0;
    // A layer counts once however many images share it, as insert() reports true only for a new
    // digest. Images with layers of 10 and 5 bytes and of the same 10 and 7 bytes add up to 22,
    // not 32.
    for (const auto& img : *images)
        for (const auto& l : img.layers)
            if (seen.insert(l.digest).second) layers_size += l.size;
    auto image_rows = nlohmann::json::array();
    for (const auto& img : *images) {
        // Images that share a config digest under different names each get a row, and each shows
        // the same container count. The SharedSize of -1 is Docker's mark for a size that was not
        // calculated.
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
        // RefCount is the number of users the engine reports for the volume at this moment; Size
        // is left as not calculated.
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
