// What an image is made of: its layers with their history lines, and its run settings.
#include <fmt/format.h>

#include "builds.hpp"
#include "paths.hpp"
#include "util/time.hpp"

namespace zarv::builds {

using nlohmann::json;

namespace {

// Explains what images are made of, for those in the local store and for those in a build record.
// image_layers() takes manifest data and config from the store through stored(); layers() takes
// them from buildx's history through attachment(). Both end in image(), which joins layers with
// history lines and picks out the run settings. Values are read through copied(), which gives null
// for an absent key or a non-object, so partial documents pass through with gaps.
json copied(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? json() : *it;
}

std::uint64_t size_of(const json& layer) {
    json s = copied(layer, "size");
    // The unsigned case comes first because a size above the signed 64-bit range would not survive
    // the signed read below. Negative or non-integer sizes count as 0.
    if (s.is_number_unsigned()) return s.get<std::uint64_t>();
    if (s.is_number_integer() && s.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(s.get<std::int64_t>());
    return 0;
}

// Only the keys matter here, as in {"/data": {}}, which gives ["/data"]. No object gives null, not
// an empty list.
json names_of(const json& v) {
    if (!v.is_object()) return nullptr;
    json out = json::array();
    for (const auto& [k, _] : v.items()) out.push_back(k);  // keys come sorted
    return out;
}

// Turns the parser's exception into an error result, so that callers can pass it on with ZARV_TRY.
util::Result<json> parse(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return util::fail(util::Kind::invalid_data, e.what());
    }
}

// Accepts ASCII letters and digits only, which also rules out a leading dash that a command line
// would take for an option.
bool plain_id(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

util::Result<json> attachment(const std::string& builder, const std::string& id, const std::string& digest) {
    // 7 characters of prefix and 64 hex digits make 71; upper and lower case both pass. Testing
    // the length first keeps the iterator offset valid.
    bool ok = digest.size() == 71 && digest.starts_with("sha256:") &&
              std::all_of(digest.begin() + 7, digest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!ok) return util::fail(util::Kind::invalid_input, "not a digest");
    auto out = ZARV_TRY(buildx({"history", "inspect", "attachment", "--builder", builder, id, digest}));
    return parse(out.out);
}

}  // namespace

// Looks for an exact name in the store first and falls back to the start of a config digest, so
// "sha256:3fa9" and "3fa9" find the same image.
util::Result<Stored> stored(const zarv_image::store::Store& store, std::string_view name) {
    std::optional<zarv_image::store::Image> found = ZARV_TRY(store.find(name));
    if (!found) {
        std::string_view want = name;
        while (want.starts_with("sha256:")) want.remove_prefix(7);
        // Every digest starts with the empty string, so a bare "sha256:" must not reach the
        // search.
        if (!want.empty())
            for (const auto& img : ZARV_TRY(store.images())) {
                std::string_view d = img.config_digest;
                while (d.starts_with("sha256:")) d.remove_prefix(7);
                // Stops at the first match; a prefix shared by several images is not reported as
                // ambiguous.
                if (d.starts_with(want)) {
                    found = img;
                    break;
                }
            }
    }
    if (!found) return util::fail(util::Kind::not_found, fmt::format("no image {} in Zarv", name));
    json layers = json::array();
    for (const auto& l : found->layers) layers.push_back({{"digest", l.digest}, {"size", l.size}});
    // The same keys as a manifest from a build record, so image() needs no second form.
    json summary = {{"config", {{"digest", found->config_digest}}}, {"layers", layers}};
    std::string blob = ZARV_TRY(store.read_config(found->config_digest));
    json config = ZARV_TRY(parse(blob));
    // Moving the image empties `found`, so this must follow the config read, which uses its
    // digest.
    return Stored{std::move(*found), std::move(summary), std::move(config)};
}

// Walks the history and the layers side by side. The total comes from the layers alone, so history
// entries don't affect it.
json image(const json& manifest, const json& config, const std::optional<std::string>& platform) {
    std::int64_t t = 0;
    if (json c = copied(config, "created"); c.is_string()) t = util::time::parse_unix(c.get<std::string>());
    // A base mark needs the image's own creation time; without one all rows stay unmarked.
    bool base = t > 0;
    json layers = copied(manifest, "layers");
    if (!layers.is_array()) layers = json::array();
    std::size_t cursor = 0;
    json rows = json::array();
    std::uint64_t total = 0;
    for (const auto& l : layers) total += size_of(l);
    if (json history = copied(config, "history"); history.is_array())
        for (const auto& h : history) {
            bool empty = copied(h, "empty_layer") == true;
            json layer;
            // The cursor moves only for entries that made a layer. For history "ADD", "ENV"
            // (empty), "RUN" and layers L0, L1, "ADD" takes L0 and "RUN" takes L1; a further entry
            // would find none and show size 0.
            if (!empty && cursor < layers.size()) layer = layers[cursor++];
            if (base) {
                json c = copied(h, "created");
                std::int64_t when = c.is_string() ? util::time::parse_unix(c.get<std::string>()) : 0;
                // Once false this stays false, so only an unbroken run at the start is marked.
                // With the image made at 50000, entries before 46400 are base; the first at 46400
                // or later ends the run, even if an older one follows.
                base = when < t - 3600;
            }
            // BuildKit's 11-character marker is taken off the end in the loop below, leaving just
            // the instruction.
            std::string by = copied(h, "created_by").is_string() ? copied(h, "created_by").get<std::string>() : "";
            while (by.ends_with(" # buildkit")) by.resize(by.size() - 11);
            // A missing time becomes empty text, so this column is a string in every row.
            json created = copied(h, "created");
            rows.push_back({{"by", by}, {"size", layer.is_null() ? 0 : size_of(layer)},
                            {"digest", copied(layer, "digest")}, {"empty", empty},
                            {"created", created.is_string() ? created : json("")}, {"base", base}});
        }
    // An image with little or no history still shows all its layers, with an empty instruction and
    // no base mark.
    for (; cursor < layers.size(); ++cursor)
        rows.push_back({{"by", ""}, {"size", size_of(layers[cursor])}, {"digest", copied(layers[cursor], "digest")},
                        {"empty", false}, {"created", ""}, {"base", false}});
    std::string plat;
    // A platform passed in wins; otherwise it is put together from the config, with "linux" and
    // "?" for missing parts.
    if (platform) {
        plat = *platform;
    } else {
        json os = copied(config, "os"), arch = copied(config, "architecture");
        plat = (os.is_string() ? os.get<std::string>() : "linux") + "/" + (arch.is_string() ? arch.get<std::string>() : "?");
    }
    json run = copied(config, "config");
    // A config without run settings leaves `run` null, and then this and the lookups below give
    // null too.
    json health = copied(run, "Healthcheck");
    return {{"platform", plat}, {"size", total}, {"config_digest", copied(copied(manifest, "config"), "digest")},
            {"layers", rows},
            {"config",
             {{"cmd", copied(run, "Cmd")}, {"entrypoint", copied(run, "Entrypoint")},
              {"workdir", copied(run, "WorkingDir")}, {"user", copied(run, "User")}, {"env", copied(run, "Env")},
              {"ports", names_of(copied(run, "ExposedPorts"))}, {"labels", copied(run, "Labels")},
              {"volumes", names_of(copied(run, "Volumes"))}, {"healthcheck", copied(health, "Test")},
              {"stopsignal", copied(run, "StopSignal")}}}};
}

// Fails if the store can't be opened, the image is not found or its config is unreadable.
// Materials stay empty, as the store's data is not asked for any.
util::Result<json> image_layers(const std::string& name) {
    auto root = ZARV_TRY(paths::data_dir());
    auto store = ZARV_TRY(zarv_image::store::Store::open(root));
    Stored s = ZARV_TRY(stored(store, name));
    return json{{"name", name},
                {"images", json::array({image(s.summary, s.config, s.image.platform)})},
                {"materials", json::array()}};
}

// Only the record itself is required. Each attachment is then fetched with separate buildx calls,
// one for the manifest and one for its config.
util::Result<json> layers(const std::string& builder, const std::string& id) {
    if (!plain_id(id) || builder.starts_with('-')) return util::fail(util::Kind::invalid_input, "not a build");
    auto out = ZARV_TRY(buildx({"history", "inspect", "--builder", builder, id, "--format", "json"}));
    json record = ZARV_TRY(parse(out.out));
    json images = json::array();
    if (json atts = copied(record, "Attachments"); atts.is_array())
        for (const auto& a : atts) {
            json type = copied(a, "Type"), digest = copied(a, "Digest");
            // Attachments that are not a single image's manifest are skipped, as they would give
            // image() no layers to list.
            if (!digest.is_string() || !(type == "application/vnd.oci.image.manifest.v1+json" ||
                                         type == "application/vnd.docker.distribution.manifest.v2+json"))
                continue;
            auto manifest = attachment(builder, id, digest.get<std::string>());
            // An unreadable manifest drops that image only; the others are still returned.
            if (!manifest) continue;
            json config;
            // A failed config read leaves null, and the image then shows layers without
            // instructions or settings.
            if (json cd = copied(copied(*manifest, "config"), "digest"); cd.is_string())
                if (auto c = attachment(builder, id, cd.get<std::string>())) config = *c;
            json plat = copied(a, "Platform");
            // Without a platform in the attachment, image() derives one from the config.
            images.push_back(image(*manifest, config, plat.is_string() ? std::optional(plat.get<std::string>()) : std::nullopt));
        }
    return json{{"builder", builder}, {"id", id}, {"images", images}, {"materials", copied(record, "Materials")}};
}

}  // namespace zarv::builds
