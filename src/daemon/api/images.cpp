// The image endpoints that answer from the store's records: list, inspect, history, tag, remove
// and prune.
#include "daemon/api/images.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "daemon/api/api.hpp"
#include "daemon/filters/filters.hpp"
#include "daemon/http/http.hpp"
#include "daemon/time/time.hpp"
#include "image/reference.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

using json = nlohmann::json;
using zarv_image::reference::Reference;
using zarv_image::store::Image;

engine::Error bad_request(const util::Error& e) { return engine::Error::bad_request(e.text()); }

// Gives the handlers below one wording for an unknown image; the text repeats the name as the
// client sent it, not a normalised form.
engine::Result<Image> find(engine::Engine& engine, std::string_view name) {
    return find_image(engine, name, fmt::format("No such image: {}", name));
}

// "sha256:" and the digits of the image's configuration, parsed; null when unreadable.
json read_config(const engine::Engine& engine, const Image& image) {
    // Failure to read the bytes becomes null here, so callers that only want optional details
    // carry on without them; image_history reads the store itself because there the failure must
    // be reported.
    auto bytes = engine.store().read_config(image.config_digest);
    if (!bytes) return nullptr;
    // With exceptions turned off, malformed JSON yields a discarded value instead of a throw. It
    // is not an object, so find_member finds nothing in it and callers handle it like null.
    return json::parse(*bytes, nullptr, false);
}

// Returns a pointer into `object`, so the result is valid only while that object lives unchanged.
// Null covers both a missing key and a value that is no object, which lets lookups be chained
// without type checks; a key that holds JSON null still gives a pointer.
const json* find_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only the first star is a wildcard; without one the texts must be equal.
bool glob(std::string_view pattern, std::string_view text) {
    std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == text;
    std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
    // The length test keeps prefix and suffix from claiming the same characters: "ab*ba" needs at
    // least four, so "aba" fails although it starts with "ab" and ends with "ba".
    return text.size() >= prefix.size() + suffix.size() && text.starts_with(prefix) && text.ends_with(suffix);
}

// Looks at the first value only. `present` is set on every call, so a caller can tell an absent
// filter from one whose value is not true; image_prune depends on that difference.
bool first_value_true(const filters::Filters& f, std::string_view key, bool* present) {
    const auto* values = f.values(key);
    *present = values && !values->empty();
    return *present && ((*values)[0] == "1" || (*values)[0] == "true");
}

// The configuration digests that containers refer to, one per container, so repeats are possible.
// It is a snapshot: a container made after the call is not in it.
std::vector<std::string> in_use(engine::Engine& engine) {
    std::vector<std::string> ids;
    for (auto& c : engine.briefs()) ids.push_back(std::move(c.image_id));
    return ids;
}

std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A prune "until" value as a time in Unix seconds: whole or fractional seconds, an RFC 3339
// time, or a duration before now ("90m", "1h30m", "10s"). None for anything else.
std::optional<std::int64_t> until_time(std::string_view value) {
    // Cutting at the first dot separates whole seconds from a fraction: "1700000000.5" gives
    // "1700000000" and "5". The fraction must be digits but is then dropped, so the result is
    // rounded down.
    std::string_view whole = value.substr(0, value.find('.'));
    if (auto secs = util::parse_u64(whole); secs && !whole.empty() && whole[0] != '+') {
        std::string_view fraction = value.size() > whole.size() ? value.substr(whole.size() + 1) : "";
        if (value.size() == whole.size() || (!fraction.empty() && util::parse_u64(fraction) && fraction[0] != '+'))
            return static_cast<std::int64_t>(*secs);
    }
    // The length test comes first because it makes the indexing valid; the shortest accepted form
    // is twenty characters, as in "2024-01-02T03:04:05Z".
    if (value.size() >= 20 && value[4] == '-' && value[10] == 'T') {
        std::int64_t t = time::parse_unix(value);
        // Zero counts as unreadable. The text then falls through to the duration loop, which
        // refuses it at the first "-", since that is no unit.
        if (t != 0) return t;
    }
    std::int64_t total = 0;
    std::size_t i = 0;
    bool any = false;
    // Each turn takes digits and one unit letter and adds them up: "1h30m" is 3600 + 1800 = 5400
    // seconds before now. "1.5h" is refused, because the dot stands where a unit must be.
    while (i < value.size()) {
        std::size_t start = i;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
        // A unit without digits and digits without a unit are both refused; a plain number has
        // already returned above as Unix seconds.
        if (i == start || i == value.size()) return std::nullopt;
        auto n = util::parse_u64(value.substr(start, i - start));
        // The cap keeps one part's product far inside 64 bits: at most 1000000000 * 3600.
        if (!n || *n > 1000000000ULL) return std::nullopt;
        char unit = value[i++];
        std::int64_t scale = unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
        if (scale == 0) return std::nullopt;
        total += static_cast<std::int64_t>(*n) * scale;
        any = true;
    }
    // Reached with nothing read only when the value is empty; without this test an empty value
    // would mean "now".
    if (!any) return std::nullopt;
    return now_unix() - total;
}

// The position of a reference's tag separator: its last ':' when no '/' follows it, so that a registry's port
// ("localhost:5000/app") is part of the repository.
std::size_t tag_colon(std::string_view ref) {
    std::size_t colon = ref.rfind(':');
    if (colon == std::string_view::npos) return colon;
    std::size_t slash = ref.rfind('/');
    // In "localhost:5000/app" the colon is at 9 and the slash at 14, so there is no tag; in
    // "localhost:5000/app:1" the last colon follows the slash and is the separator.
    return slash != std::string_view::npos && slash > colon ? std::string_view::npos : colon;
}

}  // namespace

// The lookup can fail in two ways that must stay apart: the engine's own error is passed on as it
// is, while a lookup that worked but found nothing becomes not found.
engine::Result<Image> find_image(engine::Engine& engine, std::string_view name, std::string missing) {
    auto found = engine.image(name);
    if (!found) return engine::fail(found.error());
    if (!*found) return engine::fail(engine::Error::not_found(std::move(missing)));
    return std::move(**found);
}

// A key with an empty value looks the same as an absent one; image_tag uses this to default the
// tag in both cases.
std::string query_value(const http::Pairs& query, std::string_view key) {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return {};
}

// A pattern with a tag must match repository and tag separately, so "ngin*:1.*" fits "nginx:1.25".
// One without a tag may match the repository alone, as "nginx" does, or the whole name, as
// "ngin*25" does. A name without a tag is compared as "latest".
bool reference_matches(std::string_view pattern, std::string_view name) {
    std::size_t colon = tag_colon(name);
    std::string_view repo = colon == std::string_view::npos ? name : name.substr(0, colon);
    std::string_view tag = colon == std::string_view::npos ? std::string_view("latest") : name.substr(colon + 1);
    if (std::size_t pc = tag_colon(pattern); pc != std::string_view::npos)
        return glob(pattern.substr(0, pc), repo) && glob(pattern.substr(pc + 1), tag);
    return glob(pattern, repo) || glob(pattern, name);
}

// Answers from the store's record, except for the health check, which is taken from the raw
// configuration. A configuration that cannot be read or parsed therefore leaves "Healthcheck" null
// and does not fail the request.
engine::Result<json> image_inspect(engine::Engine& engine, std::string_view name) {
    auto found = find(engine, name);
    if (!found) return engine::fail(found.error());
    Image image = std::move(*found);
    json config = read_config(engine, image);
    json health = nullptr;
    if (const json* c = find_member(config, "config"))
        if (const json* h = find_member(*c, "Healthcheck")) health = *h;
    json layers = json::array();
    for (const auto& l : image.layers) layers.push_back(l.digest);
    // The architecture is what follows the last slash: "linux/amd64" gives "amd64". A platform
    // without a slash is used whole.
    std::size_t slash = image.platform.rfind('/');
    return json{
        {"Architecture", slash == std::string::npos ? image.platform : image.platform.substr(slash + 1)},
        {"Config",
         {{"Cmd", image.config.cmd},
          {"Entrypoint", image.config.entrypoint.empty() ? json(nullptr) : json(image.config.entrypoint)},
          {"Env", image.config.env},
          {"Healthcheck", health},
          {"User", image.config.user},
          {"WorkingDir", image.config.working_dir}}},
        {"Created", image.created},
        {"Id", image.config_digest},
        {"Os", "linux"},
        {"RepoDigests", json::array({image.repo_digest()})},
        {"RepoTags", json::array({image.name})},
        {"RootFS", {{"Layers", layers}, {"Type", "layers"}}},
        {"Size", image.size},
    };
}

engine::Result<json> images(const http::Pairs& query, engine::Engine& engine) {
    static constexpr std::string_view ALLOWED[] = {"reference", "dangling", "label"};
    auto f = filters(query, ALLOWED);
    if (!f) return engine::fail(bad_request(f.error()));
    auto records = engine.store().images();
    if (!records) return engine::fail(records.error());
    bool present = false;
    // No stored record is listed as dangling, so asking for dangling images gives an empty list;
    // any other value of this filter leaves the list as it is.
    if (first_value_true(*f, "dangling", &present)) return json::array();
    const auto* refs = f->values("reference");
    json rows = json::array();
    for (const auto& image : *records) {
        if (refs && !refs->empty()) {
            bool any = false;
            // Several patterns widen the list: fitting one of them is enough.
            for (const auto& p : *refs) any = any || reference_matches(p, image.name);
            if (!any) continue;
        }
        if (!f->labels(nullptr)) continue;
        // The -1 values tell the client that the figure was not calculated, which is different
        // from a count of zero.
        rows.push_back({{"Containers", -1},
                        {"Created", time::parse_unix(image.created)},
                        {"Id", image.config_digest},
                        {"Labels", nullptr},
                        {"ParentId", ""},
                        {"Pulled", image.pulled_at},
                        {"RepoDigests", json::array({image.repo_digest()})},
                        {"RepoTags", json::array({image.name})},
                        {"SharedSize", -1},
                        {"Size", image.size},
                        {"VirtualSize", image.size}});
    }
    return rows;
}

// `next_layer` carries the position from one call to the next, so entries must be passed in the
// configuration's own order, starting from 0. With three entries of which the second is empty, the
// sizes come from layer 0, nothing and layer 1.
json history_row(const json& entry, const std::vector<zarv_image::store::Layer>& layers, std::size_t& next_layer) {
    std::uint64_t size = 0;
    const json* empty = find_member(entry, "empty_layer");
    // Only a boolean true marks an empty layer; a missing member or one of another type takes a
    // layer. When the history has more such entries than there are layers, the surplus rows get
    // size 0.
    if (!(empty && empty->is_boolean() && empty->get<bool>())) {
        if (next_layer < layers.size()) size = layers[next_layer].size;
        ++next_layer;
    }
    auto text = [&](std::string_view key) {
        const json* v = find_member(entry, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    const json* created = find_member(entry, "created");
    return json{{"Comment", text("comment")},
                {"Created", created && created->is_string() ? time::parse_unix(created->get<std::string>()) : 0},
                {"CreatedBy", text("created_by")},
                {"Id", "<missing>"},
                {"Size", size},
                {"Tags", nullptr}};
}

engine::Result<json> image_history(engine::Engine& engine, std::string_view name) {
    auto found = find(engine, name);
    if (!found) return engine::fail(found.error());
    Image image = std::move(*found);
    auto bytes = engine.store().read_config(image.config_digest);
    if (!bytes) return engine::fail(bytes.error());
    json config = json::parse(*bytes, nullptr, false);
    json rows = json::array();
    // A configuration without a history array is no error; the answer is then an empty list.
    if (const json* history = find_member(config, "history"); history && history->is_array()) {
        std::size_t next = 0;
        for (const auto& entry : *history) rows.push_back(history_row(entry, image.layers, next));
    }
    // The configuration lists the oldest step first and the answer the newest. The reversal must
    // wait until all rows are built, because layers are matched to entries in the original order.
    std::reverse(rows.begin(), rows.end());
    if (!rows.empty()) {
        // After the reversal the first row stands for the finished image, so it alone gets the id
        // and the name; the others keep "<missing>".
        rows[0]["Id"] = image.config_digest;
        rows[0]["Tags"] = json::array({image.name});
    }
    return rows;
}

// Removes one name, and reports the image itself as deleted only when that was its last name. If
// "app:1" and "app:2" share a digest, removing "app:1" answers with "Untagged" alone, and removing
// "app:2" afterwards adds "Deleted".
engine::Result<json> image_remove(engine::Engine& engine, std::string_view name) {
    auto found = find(engine, name);
    if (!found) return engine::fail(found.error());
    Image image = std::move(*found);
    auto records = engine.store().images();
    if (!records) return engine::fail(records.error());
    bool shared = false;
    for (const auto& other : *records)
        shared = shared || (other.name != image.name && other.config_digest == image.config_digest);
    // Containers block the removal only of the last name, since with another name left the image
    // stays in the store. The test comes before remove_image so that a refusal changes nothing.
    if (!shared) {
        std::vector<std::string> users;
        for (const auto& c : engine.briefs())
            if (c.image_id == image.config_digest) users.push_back(c.id.substr(0, 12));
        if (!users.empty())
            return engine::fail(engine::Error::conflict(fmt::format(
                "conflict: unable to remove repository reference \"{}\" (must force) - container {} is using its "
                "referenced image",
                name, users[0])));
    }
    auto removed = engine.store().remove_image(image.name);
    if (!removed) return engine::fail(removed.error());
    // Events follow the successful store change, so listeners are not told of a removal that
    // failed.
    engine.emit_image("untag", image.config_digest, image.name);
    json rows = json::array({{{"Untagged", image.name}}});
    if (!shared) {
        engine.emit_image("delete", image.config_digest, image.name);
        rows.push_back({{"Deleted", image.config_digest}});
    }
    return rows;
}

// Stores the found image's record again under a new name. Only the local copy is renamed and the
// old name is not removed here, so both then lead to the same configuration digest.
engine::Result<json> image_tag(const http::Pairs& query, engine::Engine& engine, std::string_view name) {
    auto found = find(engine, name);
    if (!found) return engine::fail(found.error());
    Image image = std::move(*found);
    std::string repo = query_value(query, "repo"), tag = query_value(query, "tag");
    if (repo.empty()) return engine::fail(engine::Error::bad_request("repository name must have at least one component"));
    if (tag.empty()) tag = "latest";
    // Parsing the joined text checks repository and tag together; "app" with no tag becomes
    // "app:latest".
    auto parsed = Reference::parse(fmt::format("{}:{}", repo, tag));
    if (!parsed)
        return engine::fail(engine::Error::bad_request(fmt::format("invalid reference format: {}", parsed.error().input)));
    // The parsed short form is stored, not the client's spelling.
    image.name = parsed->short_name();
    if (auto put = engine.store().put_image(image); !put) return engine::fail(put.error());
    engine.emit_image("tag", image.config_digest, image.name);
    return json(nullptr);
}

// All filters are read and checked before the first removal, so a bad value is refused with the
// store untouched. An image must then pass each test in the loop to be removed.
engine::Result<json> image_prune(const http::Pairs& query, engine::Engine& engine) {
    static constexpr std::string_view ALLOWED[] = {"dangling", "until", "label", "label!"};
    auto f = filters(query, ALLOWED);
    if (!f) return engine::fail(bad_request(f.error()));
    bool present = false;
    // Without the filter the prune keeps to untagged images, the narrower choice; true means the
    // same.
    bool untagged_only = first_value_true(*f, "dangling", &present) || !present;
    // Only a clear "false" widens the prune to tagged images; a value it cannot read is refused.
    if (present && !untagged_only) {
        const std::string& v = (*f->values("dangling"))[0];
        if (v != "false" && v != "0")
            return engine::fail(engine::Error::bad_request(fmt::format("invalid filter 'dangling={}'", v)));
    }
    // An "until" value that reads as no time is refused rather than ignored: ignoring it would
    // widen the prune to every image.
    std::vector<std::int64_t> untils;
    if (const auto* values = f->values("until"))
        for (const auto& v : *values) {
            auto t = until_time(v);
            if (!t) return engine::fail(engine::Error::bad_request(fmt::format("invalid filter 'until={}'", v)));
            untils.push_back(*t);
        }
    bool by_label = f->values("label") || f->values("label!");
    // Taken once before the loop; images whose digest is in this list are skipped whatever the
    // filters say.
    std::vector<std::string> used = in_use(engine);
    auto records = engine.store().images();
    if (!records) return engine::fail(records.error());
    json rows = json::array();
    std::uint64_t reclaimed = 0;
    for (const auto& image : *records) {
        if (std::find(used.begin(), used.end(), image.config_digest) != used.end()) continue;
        // A record whose name starts with "sha256:" is one that has no tag.
        if (untagged_only && !image.name.starts_with("sha256:")) continue;
        if (!untils.empty()) {
            // An image whose time is unknown is never older than a limit.
            std::int64_t created = time::parse_unix(image.created);
            bool before = false;
            // With several limits, being older than one is enough, so the latest decides: for
            // limits 100 and 200, an image created at 150 passes.
            for (auto u : untils) before = before || (created != 0 && created < u);
            if (!before) continue;
        }
        // The configuration is read and parsed only when a label filter needs it. An image with no
        // readable labels is tested as having an empty set.
        if (by_label) {
            json config = read_config(engine, image);
            json labels = nullptr;
            if (const json* c = find_member(config, "config"))
                if (const json* l = find_member(*c, "Labels"); l && l->is_object()) labels = *l;
            if (!f->labels(labels.is_null() ? json::object() : labels)) continue;
        }
        auto removed = engine.store().remove_image(image.name);
        // An error here ends the prune, but images already removed stay removed and their events
        // have been sent.
        if (!removed) return engine::fail(removed.error());
        // The store had nothing to remove under this name, so no row, size or event is recorded
        // for it.
        if (!*removed) continue;
        reclaimed += image.size;
        rows.push_back({{"Untagged", image.name}});
        engine.emit_image("untag", image.config_digest, image.name);
        // The records are read again after each removal because the list being walked is a
        // snapshot that still holds removed names. When two names of one image are pruned, only
        // the second removal finds no record left and reports "Deleted".
        auto left = engine.store().images();
        if (!left) return engine::fail(left.error());
        bool still = false;
        for (const auto& other : *left) still = still || other.config_digest == image.config_digest;
        if (!still) {
            rows.push_back({{"Deleted", image.config_digest}});
            engine.emit_image("delete", image.config_digest, image.name);
        }
    }
    // An empty result is given as null, not as an empty array.
    return json{{"ImagesDeleted", rows.empty() ? json(nullptr) : rows}, {"SpaceReclaimed", reclaimed}};
}

}  // namespace zarv::daemon::api
