// What a build made: the images of a build record, read through buildx's history.
#include "builds/builds.hpp"

namespace zarv::builds {

using nlohmann::json;

namespace {

// Lists the images a build produced by following digests through buildx's history: record, then
// each image manifest attached to it, then the config that manifest names. layers() walks that
// chain and hands each pair to image(), while attachment() fetches one JSON blob by digest. A
// missing record fails the call; a missing blob costs only its own part.
util::Result<json> attachment(const std::string& builder, const std::string& id, const std::string& digest) {
    // "sha256:" is 7 characters and the hash 64 hex digits, 71 in all. The length is tested first,
    // so `begin() + 7` stays in range.
    bool ok = digest.size() == 71 && digest.starts_with("sha256:") &&
              std::all_of(digest.begin() + 7, digest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!ok) return util::fail(util::Kind::invalid_input, "not a digest");
    auto out = ZARV_TRY(buildx({"history", "inspect", "attachment", "--builder", builder, id, digest}));
    return parse_json(out.out);
}

}  // namespace

util::Result<json> layers(const std::string& builder, const std::string& id) {
    if (!plain_id(id) || builder.starts_with('-')) return util::fail(util::Kind::invalid_input, "not a build");
    auto out = ZARV_TRY(buildx({"history", "inspect", "--builder", builder, id, "--format", "json"}));
    json record = ZARV_TRY(parse_json(out.out));
    json images = json::array();
    if (json atts = field(record, "Attachments"); atts.is_array())
        for (const auto& a : atts) {
            json type = field(a, "Type"), digest = field(a, "Digest");
            // Attachments of other types are passed over, since only an image manifest has the
            // layers that image() reads.
            if (!digest.is_string() || !(type == "application/vnd.oci.image.manifest.v1+json" ||
                                         type == "application/vnd.docker.distribution.manifest.v2+json"))
                continue;
            auto manifest = attachment(builder, id, digest.get<std::string>());
            if (!manifest) continue;
            json config;
            // If the config can't be read it stays null: the layers are still listed, but without
            // history and run settings.
            if (json cd = field(field(*manifest, "config"), "digest"); cd.is_string())
                if (auto c = attachment(builder, id, cd.get<std::string>())) config = *c;
            json plat = field(a, "Platform");
            images.push_back(image(*manifest, config, plat.is_string() ? std::optional(plat.get<std::string>()) : std::nullopt));
        }
    return json{{"builder", builder}, {"id", id}, {"images", images}, {"materials", field(record, "Materials")}};
}

}  // namespace zarv::builds
