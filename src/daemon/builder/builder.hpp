// The engine's BuildKit container ("the builder"): its names and shared state, its settings,
// the options and answer lines of a classic build, and the cache prune and build cancel.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/http/request.hpp"
#include "util/error.hpp"

namespace zarv::daemon::builder {

// ---------------------------------------------------------------------------------------------
// Names and the state every user of the builder shares

inline constexpr std::string_view IMAGE = "moby/buildkit:buildx-stable-1";
inline constexpr std::string_view LABEL = "dev.zarv.builder";

// "zarv-build" (development: "zarv-dev-build"): the buildx builder.
std::string_view builder_name();
// buildx's name for the first node of that builder: "buildx_buildkit_zarv-build0".
std::string container_name();
// "buildx_buildkit_zarv-build0_state".
std::string volume_name();

// One pull of the BuildKit image at a time.
extern std::mutex PULL;
// Held while the builder is created, started, unpaused and awaited, reconfigured or paused.
// Order: ENSURE, then PULL, then the engine's locks.
extern std::mutex ENSURE;
// Live Busy guards.
extern std::atomic<std::uint64_t> BUILDS;
// Unix seconds of the builder's last use; 0 unset.
extern std::atomic<std::uint64_t> LAST_USE;

struct Cancellable {
    std::string build_id;
    std::string container_id;
    std::string pattern;  // the build's work folder, on its buildctl command line
    bool cancelled = false;  // a cancel request interrupted it
};
struct CancellableList {
    std::mutex mu;  // never held together with ENSURE
    std::vector<Cancellable> entries;
};
extern CancellableList CANCELLABLE;

// Keeps the idle pause away while a BuildKit command runs; its end stamps LAST_USE.
class Busy {
public:
    Busy();
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

std::uint64_t unix_now();

// The builder container's id and state, when there is one.
std::optional<std::pair<std::string, engine::Status>> find(engine::Engine& engine);

// ---------------------------------------------------------------------------------------------
// Settings: the cache limit and the idle pause

util::Result<std::filesystem::path> settings_path();
// builder.json's value; null when missing, not JSON or HOME is unset.
nlohmann::json settings();
std::uint64_t cache_limit();
// The default cache limit for a file system of `disk` bytes (0: unknown).
std::uint64_t default_limit(std::uint64_t disk);
std::uint64_t disk_total();
std::uint64_t idle_secs();
nlohmann::json settings_report(engine::Engine& engine);
engine::Result<void> set_settings(std::string_view body);
// Starts the idle watcher; the engine is held weakly from then on.
void watch(std::shared_ptr<engine::Engine> engine);
// One pass of the idle watcher (exposed for tests).
void idle_pass(engine::Engine& engine);

// ---------------------------------------------------------------------------------------------
// Build options and answer lines

using NamedTexts = std::vector<std::pair<std::string, std::string>>;

struct Options {
    std::vector<std::string> tags;
    std::string dockerfile = "Dockerfile";
    std::string target;
    NamedTexts build_args;
    NamedTexts labels;
    std::string platform;
    std::string network_mode;
    std::vector<std::string> extra_hosts;
    std::vector<std::string> ulimits;
    std::vector<std::string> cache_from;
    std::string build_id;
    std::optional<std::string> remote;
    std::uint64_t shm_size = 0;
    bool no_cache = false;
    bool pull = false;
    bool quiet = false;

    static engine::Result<Options> parse(const http::Request& request);
};

engine::Result<nlohmann::json> json_query(const http::Pairs& pairs, std::string_view key);
engine::Result<std::string> clean_path(std::string_view path);

struct RegistryAuth {
    std::optional<std::string> auth;
    std::optional<std::string> identitytoken;
};
// From "X-Registry-Config"; any defect leaves the registry, or everything, out.
std::map<std::string, RegistryAuth> registry_auths(const http1::Headers& headers);

// The build's answer lines, one chunk each; after the first failed write every line is dropped.
struct Out {
    int conn;
    bool gone = false;

    void line(const nlohmann::json& value);
    void stream(std::string_view text);
};

// ---------------------------------------------------------------------------------------------
// Cache prune and build cancel

// The buildctl argument list of a prune request (checked before the builder is looked at).
engine::Result<std::vector<std::string>> prune_args(const http::Pairs& pairs);
// The ids and total size of `buildctl prune --format '{{json .}}'` output.
std::pair<std::vector<std::string>, std::uint64_t> parse_prune(std::string_view output);
// Bytes as megabytes in the shortest plain decimal form: 1500000 → "1.5".
std::string megabytes(std::uint64_t bytes);
engine::Result<nlohmann::json> prune(const http::Pairs& pairs, engine::Engine& engine);
nlohmann::json cancel(const http::Pairs& pairs, engine::Engine& engine);

// ---------------------------------------------------------------------------------------------
// Files into the builder

// A tar entry: with bytes a regular file, without a folder.
using Entry = std::pair<std::string, std::optional<std::string>>;
// `private_modes`: files 0600 and folders 0700, for secrets.
std::string tar(const std::vector<Entry>& entries, bool private_modes = false);
// buildkitd.toml for a cache limit; `mirrors` holds the mirror sections (possibly empty).
std::string config_text(std::uint64_t limit, std::string_view mirrors);
// The registries the image mirror stands in for: the hub, then those of the stored images,
// each once, local registries left out.
std::vector<std::string> mirror_registries(const std::vector<zarv_image::store::Image>& images);
// The sections naming the mirror at `host` ("198.19.248.254:PORT") for each registry.
std::string mirror_sections(std::string_view host, std::string_view token, const std::vector<std::string>& registries);

// A byte source: at most buf.size() bytes, 0 at its end.
using Feed = std::function<util::Result<std::size_t>(std::span<char>)>;
// Feeds `bytes`, then whatever `then` gives.
Feed feed_of(std::string bytes, Feed then = {});

// What a build body's first bytes say it is.
enum class BodyKind : std::uint8_t { tar, gzip, bzip2, xz, zstd, dockerfile };
BodyKind classify(std::string_view head);

}  // namespace zarv::daemon::builder

#include "daemon/api/router.hpp"
#include "http1/message.hpp"

namespace zarv::daemon::api {
struct ContainerSteps;
}  // namespace zarv::daemon::api

namespace zarv::daemon::builder {

using Progress = std::function<void(std::string_view)>;

// The pinned BuildKit image the builder is pulled as.
inline constexpr std::string_view PINNED =
    "moby/buildkit@sha256:4f3e4b5f2ddbd0b8d4f4c73e7f3b0d8f83bd1b5b1d07a3d9b3a5c3c8a9f5c6d2";

engine::Result<zarv_image::store::Image> ensure_image(engine::Engine& engine, const Progress& progress);
engine::Result<std::string> create(engine::Engine& engine, const Progress& progress);
engine::Result<std::string> ensure_running(engine::Engine& engine, const Progress& progress);
void before_start(engine::Engine& engine, std::string_view target);
// A container create named as buildx names the builder's node makes the builder itself, with
// its own request; none when the request is not the builder's.
std::optional<engine::Result<nlohmann::json>> create_for_buildx(engine::Engine& engine,
                                                                 const std::optional<std::string>& name);
// Puts a tar stream into a folder of a container through the guest's copy service.
engine::Result<void> copy_in(engine::Engine& engine, std::string_view id, std::string_view folder, const Feed& read);
// Copies buildkitd.toml into the builder; a failure is logged.
void write_config(engine::Engine& engine, const std::string& id);
engine::ExecConfig internal_exec(const std::vector<std::string>& args, bool stdin_attached,
                                 const std::vector<std::string>& env);

struct Collected {
    std::optional<std::int32_t> exit_code;  // none when the engine recorded none
    std::string output;
};
// Runs a command in the builder fed with `input` until it returns 0 bytes.
engine::Result<Collected> exec_with_input(engine::Engine& engine, std::string_view id,
                                          const std::vector<std::string>& args, const Feed& input);

// POST /build.
util::Result<api::Outcome> build(const http::Request& request, engine::Engine& engine, int conn,
                                 http1::Reader& reader);

// The builder's part of the route table: the build, the cache prune, the build cancel and the
// builder's settings.
api::Routes routes();
// The builder's say in the API's container create and start: buildx's node is made as the
// builder, and the builder's configuration is written before it starts.
api::ContainerSteps container_steps();

}  // namespace zarv::daemon::builder

namespace zarv::daemon::builder {

// The buildctl command line of a build whose work folder is `work`.
std::vector<std::string> buildctl_args(const Options& options, std::string_view work);
// The failure text of a buildctl that exited with `code`, from its last progress lines.
std::string buildctl_error(const std::vector<std::string>& recent, std::int64_t code);
// Runs the build in the builder, relays its progress and loads its image; the failure
// otherwise.
[[nodiscard]] util::Result<std::vector<zarv_image::store::Image>> buildctl(
    engine::Engine& engine, const std::string& id, const std::string& work, const Options& options,
    const std::vector<std::string>& env, Out& out, int conn_dup);

}  // namespace zarv::daemon::builder
