// The build image mirror: a read-only registry on the loopback interface that serves the images of
// the engine's store to BuildKit (manifests and blobs, GET and HEAD), so that a Dockerfile's base
// image already stored is never downloaded. Paths carry a random token:
//   /v2/{token}/{registry}/{repository}/manifests/{tag or digest}
//   /v2/{token}/{registry}/{repository}/blobs/{digest}
// Anything the store does not hold is 404, so BuildKit falls back to the real registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "image/store.hpp"
#include "util/fd.hpp"

namespace zarv::daemon::engine {
class Engine;
}

namespace zarv::daemon::mirror {

// The port tried first: 47391, and 47392 for the development flavour.
std::uint16_t preferred_port();

// Starts the mirror once per process and gives its port; nothing when it could not listen. Later
// calls give the first call's result and do nothing. The accept thread holds the engine weakly.
std::optional<std::uint16_t> start(const std::shared_ptr<engine::Engine>& engine);

// The port of a mirror already started; nothing before `start` or when it failed. Never starts it.
std::optional<std::uint16_t> listening();

// The path token: 32 lower-case hexadecimal characters, made once per process and kept in
// "build-mirror-token" in the per-user state folder (mode 0600) across restarts.
std::string token();

// The token file's path, or nothing without HOME.
std::optional<std::filesystem::path> token_path();

// One request, taken apart from its path.
struct Request {
    std::string registry;    // as image-reference parsing gives it ("docker.io" for the hub)
    std::string repository;  // the full path ("library/busybox")
    bool manifest = false;   // else a blob
    std::string reference;   // a tag or a digest for a manifest, a digest for a blob

    bool operator==(const Request&) const = default;
};

// The request a path names with this token; nothing (404) when it names none. A query string
// is cut off; the path is not percent-decoded. An empty `token` matches no path.
std::optional<Request> parse(std::string_view path, std::string_view token);

struct Manifest {
    std::string bytes;   // compact OCI image manifest JSON
    std::string digest;  // "sha256:" and the hex of its SHA-256
};

// The OCI manifest of a stored image, built afresh from its record: the same record always gives
// the same bytes. Nothing when the config blob is missing.
std::optional<Manifest> manifest(const zarv_image::store::Store& store, const zarv_image::store::Image& image);

// Whether an image name parses as a reference of exactly this registry and repository.
bool lookup(std::string_view registry, std::string_view repository, std::string_view name);

// The status line and head of an answer: `status` such as "200 OK", the body's length and extra
// header lines, each ending in CR LF.
std::string answer(std::string_view status, std::uint64_t length, std::string_view extra = {});

// Serves one accepted connection (one request) on a thread of its own.
void serve(const std::shared_ptr<engine::Engine>& engine, util::UniqueFd conn);

}  // namespace zarv::daemon::mirror
