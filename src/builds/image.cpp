// What a stored image is made of: its layers with their history lines, and its run settings. The
// engine serves it too (GET /zarv/images/layers), so it stands apart from the docker tool's side.
#include <fmt/format.h>

#include "base/paths.hpp"
#include "builds/image.hpp"
#include "util/time.hpp"

namespace zarv::builds {

using nlohmann::json;

namespace {

// Describes an image as JSON from two inputs: a manifest that lists the layers and a config with
// history and run settings. image_layers() opens the local store, stored() finds the image and
// builds a manifest-like summary for it, and image() combines that with the parsed config. Lookups
// go through field(), which turns absent parts into null, so incomplete documents still give a
// result. A layer size that is missing, negative or no integer counts as 0.
std::uint64_t size_of(const json& layer) {
    json s = field(layer, "size");
    if (s.is_number_unsigned()) return s.get<std::uint64_t>();
    if (s.is_number_integer() && s.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(s.get<std::int64_t>());
    return 0;
}

// Ports and volumes are stored as objects whose keys carry the information: {"80/tcp": {}} becomes
// ["80/tcp"]. Null is kept apart from an empty list.
json names_of(const json& v) {
    if (!v.is_object()) return nullptr;
    json out = json::array();
    for (const auto& [k, _] : v.items()) out.push_back(k);  // keys come sorted
    return out;
}

}  // namespace

// Returns a copy, and null for anything but an object, so calls can be nested without a check at
// each level.
json field(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? json() : *it;
}

util::Result<json> parse_json(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return util::fail(util::Kind::invalid_data, e.what());
    }
}

bool plain_id(std::string_view id) {
    // Plain ranges are compared, so the result does not depend on the locale.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Tries the name as the store knows it, then as the start of a config digest, with or without
// "sha256:". The first image that matches in the store's order is taken, even if a short prefix
// fits several.
util::Result<Stored> stored(const zarv_image::store::Store& store, std::string_view name) {
    std::optional<zarv_image::store::Image> found = ZARV_TRY(store.find(name));
    if (!found) {
        std::string_view want = name;
        while (want.starts_with("sha256:")) want.remove_prefix(7);
        // An empty prefix would match the first image there is, so it is left to fail as not
        // found.
        if (!want.empty())
            for (const auto& img : ZARV_TRY(store.images())) {
                std::string_view d = img.config_digest;
                while (d.starts_with("sha256:")) d.remove_prefix(7);
                if (d.starts_with(want)) {
                    found = img;
                    break;
                }
            }
    }
    if (!found) return util::fail(util::Kind::not_found, fmt::format("no image {} in Zarv", name));
    json layers = json::array();
    for (const auto& l : found->layers) layers.push_back({{"digest", l.digest}, {"size", l.size}});
    // Shaped like a registry manifest, so that image() reads both through the same keys.
    json summary = {{"config", {{"digest", found->config_digest}}}, {"layers", layers}};
    std::string blob = ZARV_TRY(store.read_config(found->config_digest));
    json config = ZARV_TRY(parse_json(blob));
    // The image is moved out last, because the lines above still read its digest and layers.
    return Stored{std::move(*found), std::move(summary), std::move(config)};
}

// Builds one row per history entry, then one for each layer that no entry claimed. The given
// platform wins over the one in the config.
json image(const json& manifest, const json& config, const std::optional<std::string>& platform) {
    std::int64_t t = 0;
    if (json c = field(config, "created"); c.is_string()) t = util::time::parse_unix(c.get<std::string>());
    // Without a usable creation time there is nothing to compare with, and no row is marked as
    // base.
    bool base = t > 0;
    json layers = field(manifest, "layers");
    if (!layers.is_array()) layers = json::array();
    std::size_t cursor = 0;
    json rows = json::array();
    std::uint64_t total = 0;
    for (const auto& l : layers) total += size_of(l);
    if (json history = field(config, "history"); history.is_array())
        for (const auto& h : history) {
            bool empty = field(h, "empty_layer") == true;
            json layer;
            // Entries flagged empty use up no layer. With entries A, B (empty), C and two layers,
            // A gets the first and C the second. Once the layers run out, an entry gets size 0 and
            // a null digest.
            if (!empty && cursor < layers.size()) layer = layers[cursor++];
            if (base) {
                json c = field(h, "created");
                std::int64_t when = c.is_string() ? util::time::parse_unix(c.get<std::string>()) : 0;
                // Base rows are the leading ones made over an hour before the image. For an image
                // made at 10000 the bound is 6400: 6399 is base, 6400 is not, and from there on
                // every row is non-base.
                base = when < t - 3600;
            }
            // The suffix cut below is 11 characters long: "COPY . /app # buildkit" becomes "COPY .
            // /app".
            std::string by = field(h, "created_by").is_string() ? field(h, "created_by").get<std::string>() : "";
            while (by.ends_with(" # buildkit")) by.resize(by.size() - 11);
            json created = field(h, "created");
            rows.push_back({{"by", by}, {"size", layer.is_null() ? 0 : size_of(layer)},
                            {"digest", field(layer, "digest")}, {"empty", empty},
                            {"created", created.is_string() ? created : json("")}, {"base", base}});
        }
    // Layers beyond the history still get a row, so that the row sizes add up to the total.
    for (; cursor < layers.size(); ++cursor)
        rows.push_back({{"by", ""}, {"size", size_of(layers[cursor])}, {"digest", field(layers[cursor], "digest")},
                        {"empty", false}, {"created", ""}, {"base", false}});
    std::string plat;
    if (platform) {
        plat = *platform;
    } else {
        json os = field(config, "os"), arch = field(config, "architecture");
        // A config without either key gives "linux/?".
        plat = (os.is_string() ? os.get<std::string>() : "linux") + "/" + (arch.is_string() ? arch.get<std::string>() : "?");
    }
    json run = field(config, "config");
    json health = field(run, "Healthcheck");
    return {{"platform", plat}, {"size", total}, {"config_digest", field(field(manifest, "config"), "digest")},
            {"layers", rows},
            {"config",
             {{"cmd", field(run, "Cmd")}, {"entrypoint", field(run, "Entrypoint")},
              {"workdir", field(run, "WorkingDir")}, {"user", field(run, "User")}, {"env", field(run, "Env")},
              {"ports", names_of(field(run, "ExposedPorts"))}, {"labels", field(run, "Labels")},
              {"volumes", names_of(field(run, "Volumes"))}, {"healthcheck", field(health, "Test")},
              {"stopsignal", field(run, "StopSignal")}}}};
}

util::Result<json> image_layers(const std::string& name) {
    auto root = ZARV_TRY(paths::data_dir());
    auto store = ZARV_TRY(zarv_image::store::Store::open(root));
    Stored s = ZARV_TRY(stored(store, name));
    // A list with one image and no materials, so a stored image has the same "images" and
    // "materials" keys as a build's result from layers().
    return json{{"name", name},
                {"images", json::array({image(s.summary, s.config, s.image.platform)})},
                {"materials", json::array()}};
}

}  // namespace zarv::builds
