// Manifests and platform choice: the fetch, the cache of manifests fetched by digest, the stage
// that turns a reference into one image manifest.
#include <fmt/format.h>
#include <mutex>

#include "image/registry.hpp"
#include "image/registry_schema.hpp"

namespace zarv_image::registry {

namespace {

// Turns a reference and a platform into the config and layer descriptors that a pull needs.
// Manifests are fetched through the authenticated GET, and those asked for by digest are kept in a
// process-wide cache once their bytes match. When the first document is an index, the entry for
// the platform is chosen and fetched by its digest in a second step. The fetch hands back a body
// even if it does not match its digest, so the resolving step checks again before it parses.
constexpr std::size_t MANIFEST_LIMIT = 4 * 1024 * 1024;

struct ManifestCache {
    std::mutex mu;
    std::map<std::string, std::pair<std::string, std::string>> entries;
    // Sum of the body sizes in entries, without keys and content types. It must change together
    // with entries, under mu.
    std::size_t total = 0;
};
ManifestCache& MANIFESTS() {
    static ManifestCache c;
    return c;
}

bool is_digest_text(std::string_view t) { return t.size() >= 7 && t.starts_with("sha256:"); }

Resolved::Descriptor descriptor(const nlohmann::json& d) {
    return Resolved::Descriptor{schema::jr::text_of(d, "mediaType"), schema::jr::text_of(d, "digest"),
                                schema::jr::u64_of(d, "size")};
}

Result<nlohmann::json> parse_manifest(std::string_view body) {
    auto doc = util::json_reader::read(body, util::json_reader::Shape::of(schema::MANIFEST));
    if (!doc) return std::unexpected(Error::manifest(doc.error().text()));
    return std::move(*doc);
}

// A null value counts as missing, so a document with "manifests": null is read as a single
// manifest.
bool present(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && !it->is_null();
}

}  // namespace

// "arm64" gives linux/arm64, "windows/x86_64" gives windows/amd64, and "linux/arm64/v8" loses its
// third part. An empty half, as in "linux/" or "", gives nothing.
std::optional<Platform> Platform::parse(std::string_view text) {
    Platform p;
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        p.os = "linux";
        p.architecture = std::string(text);
    } else {
        p.os = std::string(text.substr(0, slash));
        std::string_view rest = text.substr(slash + 1);
        p.architecture = std::string(rest.substr(0, rest.find('/')));
    }
    if (p.architecture == "aarch64") p.architecture = "arm64";
    else if (p.architecture == "x86_64" || p.architecture == "x86-64") p.architecture = "amd64";
    if (p.os.empty() || p.architecture.empty()) return std::nullopt;
    return p;
}

void clear_manifest_cache() {
    auto& c = MANIFESTS();
    std::lock_guard lk(c.mu);
    c.entries.clear();
    c.total = 0;
}

Result<std::pair<std::string, std::string>> Client::manifest(const Reference& ref, std::string_view text) const {
    bool by_digest = is_digest_text(text);
    // who() is part of the key, so an entry is found again only by a client with the same who(),
    // registry and repository.
    std::string key = fmt::format("{}/{}@{} {}", ref.registry, ref.repository, text, who());
    auto& cache = MANIFESTS();
    // A tag can be moved to another manifest, so tags go to the registry each time; a digest names
    // fixed bytes.
    if (by_digest) {
        std::lock_guard lk(cache.mu);
        if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
    }
    std::string url = fmt::format("{}/v2/{}/manifests/{}", base_url(ref.registry), ref.repository, text);
    auto r = ZARV_TRY_REG(get(ref, url, MANIFEST_ACCEPT));
    std::string content_type = r.header_text("content-type");
    auto body = r.read_to_string(MANIFEST_LIMIT);
    if (!body) return std::unexpected(Error::from_http(body.error()));
    // Only bytes that hash to the requested digest are stored, so a bad reply cannot be served
    // again from the cache.
    if (by_digest && body->size() <= MANIFEST_LIMIT && store::sha256_digest(*body) == text) {
        std::lock_guard lk(cache.mu);
        // Looked up again because the lock was free during the fetch and another thread may have
        // stored the same key. Replacing that entry leaves total alone, since an equal digest
        // means an equal size.
        auto it = cache.entries.find(key);
        if (it == cache.entries.end()) {
            // The cache is emptied as a whole instead of entry by entry: with 3 MiB held, a 2 MiB
            // body clears it and total becomes 2 MiB. One body fits after that, being at most the
            // limit.
            if (cache.total + body->size() > MANIFEST_LIMIT) {
                cache.entries.clear();
                cache.total = 0;
            }
            cache.entries.emplace(key, std::make_pair(*body, content_type));
            cache.total += body->size();
        } else {
            it->second = {*body, content_type};
        }
    }
    return std::make_pair(std::move(*body), std::move(content_type));
}

Result<Resolved> resolve_manifest(const Client& client, const Reference& ref, const Platform& platform,
                                  const cancel::Cancel& cancel) {
    auto first = client.manifest(ref, ref.tag);
    if (!first) {
        // Checked before the error is examined, so a request that failed during a cancel is
        // reported as cancelled. The second fetch does the same.
        if (cancel.is_cancelled()) return std::unexpected(Error::cancelled());
        Error e = std::move(first).error();
        // Registries also answer 401 or 403 for repositories that do not exist, hence the wording
        // below. A body that names a wrong user name or password is passed on unchanged, so the
        // user sees the real cause.
        if (e.kind == ErrorKind::status && (e.status == 401 || e.status == 403) &&
            e.body.find("incorrect username or password") == std::string::npos) {
            std::string name = ref.short_name();
            // The last separator is the one before the tag: "localhost:5000/app:1" becomes
            // "localhost:5000/app", with the port kept.
            std::size_t cut = ref.is_digest() ? name.rfind('@') : name.rfind(':');
            if (cut != std::string::npos) name.resize(cut);
            return std::unexpected(Error::not_found(fmt::format(
                "pull access denied for {}, repository does not exist or may require 'docker login'", name)));
        }
        if (e.kind == ErrorKind::status && e.status == 404)
            return std::unexpected(
                Error::not_found(fmt::format("manifest for {} not found: manifest unknown", ref.short_name())));
        return std::unexpected(std::move(e));
    }
    auto& [body, content_type] = *first;
    // The caller's own digest is the reference here, so the check comes before any field of the
    // body is used.
    if (is_digest_text(ref.tag) && store::sha256_digest(body) != ref.tag)
        return std::unexpected(Error::manifest("manifest failed digest check"));
    auto doc = ZARV_TRY_REG(parse_manifest(body));
    Resolved out;
    out.content_type = content_type;
    nlohmann::json chosen;
    if (!present(doc, "manifests")) {
        // For a plain manifest the digest is computed from the received bytes, so a pull by tag
        // also records which content it got.
        out.manifest_digest = store::sha256_digest(body);
        chosen = std::move(doc);
    } else {
        out.index_digest = store::sha256_digest(body);
        const nlohmann::json* entry = nullptr;
        std::vector<std::string> available;
        for (const auto& e : doc.at("manifests")) {
            if (!present(e, "platform")) continue;
            const auto& p = e.at("platform");
            std::string os = p.at("os").get<std::string>();
            std::string arch = p.at("architecture").get<std::string>();
            // The first match wins. The pointer refers into doc, which must stay unchanged until
            // the digest has been read from it.
            if (!entry && os == platform.os && arch == platform.architecture) entry = &e;
            // Entries whose system is "unknown" are not runnable images and would only confuse the
            // list shown when nothing matches.
            if (os != "unknown") available.push_back(os + "/" + arch);
        }
        if (!entry) {
            Error e{ErrorKind::no_platform};
            e.wanted = platform.to_string();
            e.available = std::move(available);
            return std::unexpected(std::move(e));
        }
        std::string digest = entry->at("digest").get<std::string>();
        auto second = client.manifest(ref, digest);
        if (!second) {
            if (cancel.is_cancelled()) return std::unexpected(Error::cancelled());
            return std::unexpected(std::move(second).error());
        }
        if (store::sha256_digest(second->first) != digest)
            return std::unexpected(Error::manifest(fmt::format("manifest {} failed digest check", digest)));
        chosen = ZARV_TRY_REG(parse_manifest(second->first));
        out.manifest_digest = digest;
    }
    // Also catches an index entry that leads to another index, since only one level is followed.
    if (!present(chosen, "config") || !present(chosen, "layers"))
        return std::unexpected(Error::manifest(fmt::format("{} has no config or layers", out.content_type)));
    out.config = descriptor(chosen.at("config"));
    // The manifest's order is kept because layers stack in that order.
    for (const auto& l : chosen.at("layers")) out.layers.push_back(descriptor(l));
    return out;
}

}  // namespace zarv_image::registry
