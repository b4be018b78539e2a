// The registry client: one shared HTTP agent per proxy setting, authentication with token and
// challenge caches, manifests and platform choice, parallel resumable pulls, pushes, hub search.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "http1/client.hpp"
#include "image/cancel.hpp"
#include "image/reference.hpp"
#include "image/store.hpp"
#include "util/error.hpp"

namespace zarv_image::registry {

using reference::Reference;

// Addresses and trust of registry traffic, read once from the environment.
struct Settings {
    std::string hub_api_host;     // where the hub registry is spoken to (ZARV_HUB_API_HOST)
    std::string hub_token_realm;  // the hub's token service (ZARV_HUB_TOKEN_REALM)
    std::string hub_service;      // the hub registry's service name (ZARV_HUB_SERVICE)
    std::string hub_search_url;   // the hub's search service (ZARV_HUB_SEARCH_URL)
    std::string hub_repositories_url;  // the hub's repository service (ZARV_HUB_REPOSITORIES_URL)
    std::string extra_ca_file;    // PEM roots trusted beside the built-in ones (ZARV_REGISTRY_CA_FILE)
    // host=ip entries ahead of the system resolver (ZARV_REGISTRY_RESOLVE: "name=ip,name=ip")
    std::vector<std::pair<std::string, std::vector<std::string>>> resolve;

    static Settings from_env();
};
const Settings& settings();

enum class ErrorKind { http, status, no_platform, manifest, not_found, io, cancelled };

struct Error {
    ErrorKind kind = ErrorKind::http;
    std::string text;  // http, manifest, not_found
    std::string url;   // status
    std::uint16_t status = 0;
    std::string body;
    std::string wanted;                  // no_platform
    std::vector<std::string> available;  // no_platform
    util::Error io;                      // io
    bool transport = false;              // an io error of the network, not of the disk

    static Error http(std::string text) { return Error{ErrorKind::http, std::move(text)}; }
    static Error from_http(const util::Error& e) { return http(e.message); }
    static Error status_error(std::string url, std::uint16_t status, std::string body);
    static Error manifest(std::string text) { return Error{ErrorKind::manifest, std::move(text)}; }
    static Error not_found(std::string text) { return Error{ErrorKind::not_found, std::move(text)}; }
    static Error from_io(util::Error e, bool transport = false);
    static Error cancelled() { return Error{ErrorKind::cancelled}; }

    std::string display() const;
    // An I/O error of kind "other" with the display text.
    util::Error to_util() const;
};

template <class T = void>
using Result = std::expected<T, Error>;

struct Credentials {
    std::string username, password, auth, serveraddress, identitytoken, registrytoken;

    // From the "X-Registry-Auth" header (base64 of a JSON object); nothing when unreadable or empty.
    static std::optional<Credentials> from_header(std::string_view header);
    // "Basic {}" of username:password; nothing without a user name.
    std::optional<std::string> basic() const;
    bool operator==(const Credentials&) const = default;
};

struct Platform {
    std::string os, architecture;

    static std::optional<Platform> parse(std::string_view text);
    static Platform host_linux() { return {"linux", "amd64"}; }
    std::string to_string() const { return os + "/" + architecture; }
    bool operator==(const Platform&) const = default;
};

struct Progress {
    struct Start {
        std::uint64_t layers = 0, bytes = 0, already = 0;
    };
    struct Layer {
        std::string digest;
        std::uint64_t size = 0;
        bool present = false;
    };
    struct Downloading {
        std::string digest;
        std::uint64_t current = 0, total = 0;
    };
    struct LayerDone {
        std::string digest;
        std::uint64_t bytes = 0;
        bool present = false;
    };
    std::variant<Start, Layer, Downloading, LayerDone> event;
};
using ProgressFn = std::function<void(const Progress&)>;

struct PushEvent {
    struct Exists {
        std::string digest;
    };
    struct Uploading {
        std::string digest;
        std::uint64_t size = 0;
    };
    struct Pushed {
        std::string digest;
    };
    std::variant<Exists, Uploading, Pushed> event;
};
using PushFn = std::function<void(const PushEvent&)>;

struct Pushed {
    std::string digest;
    std::uint64_t size = 0;
};

// The proxy settings for registry traffic, as the engine's provider answers.
struct ProxySettings {
    enum class Form { no_answer, direct, proxy } form = Form::no_answer;
    std::string url;
    std::vector<std::string> no_proxy;
    bool operator==(const ProxySettings&) const = default;
};
using ProxySourceFn = std::function<ProxySettings()>;

// Set once per process (only the engine sets it); other processes follow the usual environment.
class ProxySource {
public:
    // False when a source was set before (the first one stays).
    bool set(ProxySourceFn fn);
    std::optional<ProxySettings> ask() const;  // nothing while unset

private:
    mutable std::mutex mu_;
    ProxySourceFn fn_;
};
extern ProxySource PROXY_SOURCE;

// An Authorization value and how long it serves.
struct Answer {
    std::string header;
    std::chrono::nanoseconds lifetime{};
};

class Client {
public:
    std::optional<Credentials> credentials;
    std::shared_ptr<http1::Agent> agent;

    // A client without credentials on the shared agent (made or reused for the proxy settings).
    static Client make();

    // One registry GET with authentication, one challenge answer and one resend on a stale connection.
    Result<http1::Response> get(const Reference& ref, const std::string& url,
                                std::optional<std::string_view> accept = std::nullopt) const;
    // Fetches a token for the remembered challenge while two connections to the registry open.
    std::optional<Error> warm_up(const Reference& ref) const;

    // "-" without credentials, else a digest of them.
    std::string who() const;
    Result<Answer> answer(std::string_view challenge, std::string_view default_scope, std::string_view registry) const;
    Result<Answer> token(const std::map<std::string, std::string>& params, std::optional<std::string_view> scope,
                         std::string_view registry) const;
    static std::optional<std::string> cached_token(const std::string& key);
    static void remember_token(const std::string& key, std::string header, std::chrono::nanoseconds lifetime);

    // A manifest or index document: body bytes and Content-Type.
    Result<std::pair<std::string, std::string>> manifest(const Reference& ref, std::string_view reference_text) const;

    Result<store::Image> pull_with(const store::Store& store, const Reference& ref, const Platform& platform,
                                   const ProgressFn& progress, const cancel::Cancel& cancel) const;
    Result<std::uint64_t> download_with(const store::Store& store, const Reference& ref, std::string_view digest,
                                        std::uint64_t limit, const std::function<void(std::uint64_t)>& progress,
                                        const cancel::Cancel& cancel) const;

    Result<Pushed> push(const store::Store& store, const store::Image& image, const Reference& ref,
                        const PushFn& progress) const;

    Result<std::vector<nlohmann::json>> search(std::string_view term, std::uint32_t limit) const;
    Result<std::vector<std::string>> hub_tags(std::string_view repository) const;
};

// The response when its status is 2xx; else `Status` with the URL, the status and the body text.
Result<http1::Response> ok(http1::Response response, std::string_view url);
// Reads and drops the body (at most 64 KiB) so the connection can serve again.
void drain(http1::Response& response);

// Challenge parameters, names in lower case.
std::map<std::string, std::string> parse_challenge(std::string_view challenge);
// "Bearer realm=\"…\",service=\"…\"" of a Bearer challenge, without its scope; nothing otherwise.
std::optional<std::string> without_scope(std::string_view challenge);

// The Accept value of every manifest request.
inline constexpr std::string_view MANIFEST_ACCEPT =
    "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";

// Where a registry is spoken to: the hub's API host for the hub registry, the name otherwise.
std::string registry_host(std::string_view registry);
// "http://host" for local hosts, else "https://host".
std::string base_url(std::string_view registry);

// The wait of a blob download before its next attempt, after `failures` failed ones in a row
// (at least 1): 500 ms, 1 s, 2 s, 4 s, then 8 s.
std::chrono::milliseconds backoff(int failures);

// The manifest stage of a pull: one image manifest for the wanted platform.
struct Resolved {
    std::string manifest_digest;
    std::optional<std::string> index_digest;
    std::string content_type;  // of the first answer
    struct Descriptor {
        std::string media_type, digest;
        std::uint64_t size = 0;
    };
    Descriptor config;
    std::vector<Descriptor> layers;
};
Result<Resolved> resolve_manifest(const Client& client, const Reference& ref, const Platform& platform,
                                  const cancel::Cancel& cancel);

// The process-wide caches (for tests): tokens, challenges and manifests.
void clear_caches();
void clear_manifest_cache();
std::optional<std::string> remembered_challenge(const std::string& registry);
void remember_challenge(const std::string& registry, std::string challenge);
// The clock the token cache reads (for tests, which move it by hand); empty: the steady clock.
void set_token_clock(std::function<std::chrono::steady_clock::time_point()> now);

namespace detail {
template <class T>
T take(Result<T>&& r) { return std::move(*r); }
inline void take(Result<void>&&) {}
}  // namespace detail

}  // namespace zarv_image::registry

// ZARV_TRY for registry results.
#define ZARV_TRY_REG(expr)                                                       \
    ({                                                                           \
        auto&& zarv_try_reg_ = (expr);                                           \
        if (!zarv_try_reg_) return std::unexpected(std::move(zarv_try_reg_).error()); \
        ::zarv_image::registry::detail::take(std::move(zarv_try_reg_));          \
    })
