// Copies from another engine into this one: an image by save and load, a named volume by tar between
// two helper containers, a container by its description re-created here (stopped).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::import {

// Images that carry the tar the volume helpers run, in the order they are looked for.
inline constexpr std::array<std::string_view, 5> HELPER_IMAGES{"alpine:latest", "busybox:latest", "alpine:3.22",
                                                               "debian:trixie", "ubuntu:24.04"};

util::Result<void> image(std::string_view source, std::string_view name);
util::Result<void> volume(std::string_view source, std::string_view name);
util::Result<void> container(std::string_view source, std::string_view name);

// The first helper image the source has, copied here when this engine lacks it.
util::Result<std::string> helper_image(std::string_view source);

// Docker's rule for a local volume's name; a path such as "/x" or "../x" breaks it.
util::Result<void> check_volume_name(std::string_view name);

// The create request for a container of the source's description (its "inspect" object).
nlohmann::json create_body(const nlohmann::json& desc);

}  // namespace zarv::import
