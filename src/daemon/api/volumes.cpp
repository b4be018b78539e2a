// The volume endpoints: create, list and prune, and the Docker volume object.
#include <array>

#include "daemon/api/api.hpp"
#include "daemon/api/system.hpp"
#include "daemon/time/time.hpp"

namespace zarv::daemon::api {

using engine::Error;
using engine::fail;

namespace {
constexpr std::array<std::string_view, 5> LIST_KEYS{"dangling", "driver", "label", "label!", "name"};
constexpr std::array<std::string_view, 3> PRUNE_KEYS{"all", "label", "label!"};

// Only the first value counts, and only "1" or "true" is true: ["0", "true"] gives false. `given`
// tells an explicit false from a key that is absent or has no values, which the dangling filter
// needs.
bool first_is_true(const filters::Filters& f, std::string_view key, bool& given) {
    const auto* v = f.values(key);
    given = v && !v->empty();
    return given && ((*v)[0] == "1" || (*v)[0] == "true");
}
}  // namespace

nlohmann::json volume_json(const volumes::Volume& v) {
    // The stored count is in nanoseconds, while the system clock's own tick may be coarser; the
    // cast drops what does not fit a whole tick.
    auto created = time::SystemTime(std::chrono::duration_cast<time::SystemTime::duration>(std::chrono::nanoseconds(v.created_ns)));
    auto options = nlohmann::json::object();
    // Starts from an object, so a volume without options shows {} and not null.
    for (const auto& [k, val] : v.options) options[k] = val;
    return {
        {"CreatedAt", time::rfc3339(created)},
        {"Driver", "local"},
        {"Labels", v.labels.is_object() ? v.labels : nlohmann::json::object()},
        {"Mountpoint", fmt::format("/var/lib/zarv/volumes/{}/_data", v.name)},
        {"Name", v.name},
        {"Options", options},
        {"Scope", "local"},
    };
}

// Every check on the body comes before the engine is called, so a refused request leaves no volume
// behind.
JsonResult volume_create(std::string_view body, engine::Engine& e) {
    auto doc = ZARV_TRY(api::json_body(body));
    if (auto why = api::wrong_type(doc, api::Body::volume)) return fail(Error::bad_request(*why));
    // A body that passed the type check without being an object, such as null, counts as empty: it
    // asks for a local volume with a random name.
    if (!doc.is_object()) doc = nlohmann::json::object();
    // A Driver that is missing, not a string or empty passes as local; only another name is
    // refused.
    if (auto d = doc.find("Driver"); d != doc.end() && d->is_string()) {
        auto driver = d->get<std::string>();
        if (!driver.empty() && driver != "local")
            return fail(Error::bad_request(fmt::format("Zarv supports only local volumes, not {}", driver)));
    }
    std::string name;
    if (auto n = doc.find("Name"); n != doc.end() && n->is_string()) name = n->get<std::string>();
    // An empty Name is treated like a missing one.
    if (name.empty()) name = engine::random_hex(32);
    auto opts = doc.find("DriverOpts");
    auto options = volumes::local_options(opts == doc.end() ? nlohmann::json(nullptr) : *opts);
    if (!options) return fail(Error::of_request(options.error()));
    auto labels = doc.find("Labels");
    auto v = ZARV_TRY(e.volume_ensure_with(name, labels == doc.end() ? nlohmann::json(nullptr) : *labels, *options));
    return volume_json(v);
}

JsonResult volumes(const http::Pairs& query, engine::Engine& e) {
    auto f = api::filters(query, LIST_KEYS);
    if (!f) return fail(filters_error(f.error()));
    auto out = nlohmann::json::array();
    for (const auto& v : e.volume_list()) {
        if (!f->name(v.name) || !f->labels(v.labels)) continue;
        // Every volume is reported as local, so this keeps all or none: ["nfs"] drops each volume,
        // ["nfs", "local"] keeps them, and an empty list does not filter.
        if (const auto* d = f->values("driver"); d && !d->empty() && std::ranges::find(*d, "local") == d->end()) continue;
        bool given = false;
        bool dangling = first_is_true(*f, "dangling", given);
        // Dangling means that no container uses the volume. With dangling=true a volume with two
        // users is skipped (true != false); with dangling=false an unused one is (false != true);
        // without the key both stay.
        if (given && dangling != e.volume_users(v.name).empty()) continue;
        out.push_back(volume_json(v));
    }
    return nlohmann::json{{"Volumes", out}, {"Warnings", nlohmann::json::array()}};
}

JsonResult volume_prune(const http::Pairs& query, engine::Engine& e) {
    auto f = api::filters(query, PRUNE_KEYS);
    if (!f) return fail(filters_error(f.error()));
    bool given = false;
    // `given` is not looked at here: all=false and no "all" at the same time mean that only
    // anonymous volumes are candidates.
    bool all = first_is_true(*f, "all", given);
    auto deleted = nlohmann::json::array();
    for (const auto& v : e.volume_list()) {
        if (!v.anonymous && !all) continue;
        if (!f->labels(v.labels) || !e.volume_users(v.name).empty()) continue;
        // A volume that cannot be removed is left out of the answer, and the loop goes on with the
        // others.
        if (e.volume_remove(v.name, false)) deleted.push_back(v.name);
    }
    return nlohmann::json{{"SpaceReclaimed", 0}, {"VolumesDeleted", deleted}};
}

}  // namespace zarv::daemon::api
