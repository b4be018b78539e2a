// The builder's names, its lookup among the engine's containers and the state its users share.
#include <chrono>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "daemon/builder/builder.hpp"

namespace zarv::daemon::builder {

std::mutex PULL;
std::mutex ENSURE;
std::atomic<std::uint64_t> BUILDS{0};
std::atomic<std::uint64_t> LAST_USE{0};
CancellableList CANCELLABLE;

std::string_view builder_name() { return flavor::BUILDER.get(); }
std::string container_name() { return fmt::format("buildx_buildkit_{}0", builder_name()); }
std::string volume_name() { return container_name() + "_state"; }

std::uint64_t unix_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // A clock set before 1970 gives a negative count; it becomes 0 here, since the cast to
    // unsigned would turn -1 into 18446744073709551615.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

Busy::Busy() { BUILDS.fetch_add(1); }
Busy::~Busy() {
    // The stamp is stored before the count drops, so a thread that sees this build gone from
    // BUILDS already finds LAST_USE renewed; in the other order it could see no builds and a stale
    // time.
    LAST_USE.store(unix_now());
    BUILDS.fetch_sub(1);
}

std::optional<std::pair<std::string, engine::Status>> find(engine::Engine& engine) {
    std::string name = container_name();
    for (auto& c : engine.briefs())
        if (c.name == name) return std::pair{std::move(c.id), c.status};
    return std::nullopt;
}

}  // namespace zarv::daemon::builder
