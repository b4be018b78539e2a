// Which builder plain `docker build` uses: the docker tool's settings that route it to Zarv's
// buildx builder, and the record of what they held before.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::buildwith {

enum class With : std::uint8_t { docker, zarv };
std::optional<With> parse_with(std::string_view text);

// The files of the docker tool, of buildx and of Zarv that the routing reads and changes.
struct Places {
    std::filesystem::path docker;  // $DOCKER_CONFIG, else ~/.docker
    std::filesystem::path buildx;  // $BUILDX_CONFIG, else <docker>/buildx
    std::filesystem::path state;   // build.json in the per-user state folder
    std::string builder;
    std::string context;

    std::filesystem::path config() const { return docker / "config.json"; }
    std::filesystem::path current() const { return buildx / "current"; }
    std::filesystem::path instance(std::string_view name) const { return buildx / "instances" / name; }

    std::optional<With> saved() const;
    bool ask(bool other_engine) const;
    util::Result<void> save(With with, bool automatic) const;
    bool ready() const;
    // True when taken, false when buildx does not know the builder yet.
    util::Result<bool> take() const;
    util::Result<void> give_back() const;
    util::Result<void> shadow() const;
    nlohmann::json status(const std::optional<std::string>& engine) const;
};

util::Result<Places> places();

// A missing file reads as an empty object; text that is not JSON is an error.
util::Result<nlohmann::json> read_json(const std::filesystem::path& path);
// Pretty, two-space indent, no final line feed; through write_bytes.
util::Result<void> write_json(const std::filesystem::path& path, const nlohmann::json& value);
// Beside the file as "<stem>.zarv-tmp", then renamed over it; a link is written at its target, an
// existing file keeps its mode, a new one is 0600.
util::Result<void> write_bytes(const std::filesystem::path& path, std::string_view bytes);

// The display name of another Docker engine on this machine, or none.
std::optional<std::string> other_engine();
// The automatic routing, run after the builder setup.
util::Result<void> apply();

// The routing status as one compact JSON text.
std::string event();

}  // namespace zarv::buildwith
