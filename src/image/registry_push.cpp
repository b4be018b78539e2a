// Image push: the blobs the registry lacks, then an OCI manifest under the reference's tag.
#include <fmt/format.h>
#include <sys/stat.h>

#include "image/registry.hpp"

namespace zarv_image::registry {

namespace {

// The manifest below is declared as OCI, so Docker layer types are renamed to their OCI equals: a
// type ending in "rootfs.diff.tar.gzip" becomes the one ending in "layer.v1.tar+gzip". A type not
// listed here, an OCI one among them, passes through unchanged.
std::string manifest_layer_type(const std::string& stored) {
    if (stored == "application/vnd.docker.image.rootfs.diff.tar.gzip") return "application/vnd.oci.image.layer.v1.tar+gzip";
    if (stored == "application/vnd.docker.image.rootfs.diff.tar") return "application/vnd.oci.image.layer.v1.tar";
    return stored;
}

// Whether a request to `url` may carry the registry's Authorization: the same scheme, host and
// port as the registry's base URL (an upload location elsewhere gets none).
bool same_origin(const std::string& url, const http1::Url& base) {
    // A URL that fails to parse counts as foreign, so its request goes out without the header.
    auto u = http1::Url::parse(url);
    return u && u->scheme == base.scheme && u->host == base.host && u->port == base.port;
}

}  // namespace

// Blobs go first because a registry may refuse a manifest that names content it doesn't have. The
// first failure ends the push; blobs sent by then are not taken back, and a repeated push asks for
// them again by HEAD.
Result<Pushed> Client::push(const store::Store& store, const store::Image& image, const Reference& ref,
                            const PushFn& progress) const {
    const std::string base = base_url(ref.registry);
    auto base_parsed = http1::Url::parse(base + "/");
    if (!base_parsed) return std::unexpected(Error::from_http(base_parsed.error()));

    auto config_path = store.blob_path(image.config_digest);
    if (!config_path) return std::unexpected(Error::from_io(config_path.error()));
    struct stat st{};
    // The image record carries sizes for its layers; the config's size is taken from its file, and
    // the same number serves the upload and the manifest descriptor.
    if (::stat(config_path->c_str(), &st) != 0)
        return std::unexpected(Error::from_io(util::sys_error(errno, config_path->string())));
    std::uint64_t config_size = static_cast<std::uint64_t>(st.st_size);

    std::vector<std::pair<std::string, std::uint64_t>> blobs;
    for (const auto& l : image.layers) blobs.push_back({l.digest, l.size});
    blobs.push_back({image.config_digest, config_size});

    // Tokens are cached per registry, repository, actions and who(). For repository "team/app" the
    // scope is "repository:team/app:pull,push".
    const std::string key = fmt::format("{}/{} {} {}", ref.registry, ref.repository, "pull,push", who());
    const std::string scope = fmt::format("repository:{}:{}", ref.repository, "pull,push");

    // One request with one token refresh on a 401.
    auto send = [&](const std::function<http1::Request()>& build) -> Result<http1::Response> {
        // At most two requests go out: a 401 on attempt 0 leads to a new token, and the answer to
        // attempt 1 is returned whatever its status. build() runs each time because the request is
        // moved into the agent.
        for (int attempt = 0;; ++attempt) {
            http1::Request req = build();
            req.follow_redirects = false;
            std::optional<std::string> auth = cached_token(key);
            // A cached token wins over the configured one, so the token stored after a challenge
            // is what the second attempt sends.
            if (!auth && credentials && !credentials->registrytoken.empty())
                auth = "Bearer " + credentials->registrytoken;
            if (auth && same_origin(req.url, *base_parsed)) req.headers.push_back({"Authorization", *auth});
            auto r = agent->send(std::move(req));
            if (!r) return std::unexpected(Error::from_http(r.error()));
            if (attempt > 0 || r->status != 401) return std::move(*r);
            std::string challenge = r->header_text("www-authenticate");
            drain(*r);
            auto a = answer(challenge, scope, ref.registry);
            if (!a) {
                Error e = std::move(a).error();
                if (e.kind == ErrorKind::status && e.url.empty()) e.url = base;
                return std::unexpected(std::move(e));
            }
            if (auto reduced = without_scope(challenge)) remember_challenge(ref.registry, *reduced);
            remember_token(key, a->header, a->lifetime);
        }
    };

    for (const auto& [digest, size] : blobs) {
        std::string blob_url = fmt::format("{}/v2/{}/blobs/{}", base, ref.repository, digest);
        auto head = ZARV_TRY_REG(send([&] {
            http1::Request r;
            r.method = "HEAD";
            r.url = blob_url;
            return r;
        }));
        // Just a 200 skips the upload. Other answers, not merely 404, lead to an upload attempt,
        // whose own status check reports a lasting failure.
        if (head.status == 200) {
            progress(PushEvent{PushEvent::Exists{digest}});
            continue;
        }
        drain(head);
        progress(PushEvent{PushEvent::Uploading{digest, size}});
        std::string start_url = fmt::format("{}/v2/{}/blobs/uploads/", base, ref.repository);
        auto started = ZARV_TRY_REG(send([&] {
            http1::Request r;
            r.method = "POST";
            r.url = start_url;
            r.headers.push_back({"Content-Length", "0"});
            return r;
        }));
        started = ZARV_TRY_REG(ok(std::move(started), start_url));
        std::string location = started.header_text("location");
        drain(started);
        // The location may be a bare path and may already have a query. With
        // "/v2/app/blobs/uploads/7?s=1" the base is put in front and "&digest=" behind; without a
        // query the separator is "?".
        if (location.starts_with("/")) location = base + location;
        std::string upload_url =
            fmt::format("{}{}digest={}", location, location.find('?') != std::string::npos ? "&" : "?", digest);
        auto path = store.blob_path(digest);
        if (!path) return std::unexpected(Error::from_io(path.error()));
        auto put = ZARV_TRY_REG(send([&] {
            http1::Request r;
            r.method = "PUT";
            r.url = upload_url;
            r.headers.push_back({"Content-Type", "application/octet-stream"});
            // The body is named by path and size, so a request rebuilt after a 401 describes the
            // whole file again.
            r.body.file = *path;
            r.body.file_size = size;
            return r;
        }));
        put = ZARV_TRY_REG(ok(std::move(put), upload_url));
        drain(put);
        progress(PushEvent{PushEvent::Pushed{digest}});
    }

    nlohmann::json layers = nlohmann::json::array();
    // Layers keep the image's order, which decides how they stack.
    for (const auto& l : image.layers)
        layers.push_back({{"digest", l.digest}, {"mediaType", manifest_layer_type(l.media_type)}, {"size", l.size}});
    nlohmann::json manifest = {
        {"config",
         {{"digest", image.config_digest}, {"mediaType", "application/vnd.oci.image.config.v1+json"}, {"size", config_size}}},
        {"layers", std::move(layers)},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"schemaVersion", 2},
    };
    // The text is kept in one string because the bytes sent and the bytes hashed below must be
    // identical. Invalid UTF-8 is replaced instead of raising an exception.
    std::string bytes = manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string manifest_url = fmt::format("{}/v2/{}/manifests/{}", base, ref.repository, ref.tag);
    auto r = ZARV_TRY_REG(send([&] {
        http1::Request req;
        req.method = "PUT";
        req.url = manifest_url;
        req.headers.push_back({"Content-Type", "application/vnd.oci.image.manifest.v1+json"});
        req.body.bytes = bytes;
        return req;
    }));
    r = ZARV_TRY_REG(ok(std::move(r), manifest_url));
    drain(r);
    return Pushed{store::sha256_digest(bytes), bytes.size()};
}

}  // namespace zarv_image::registry
