// What another engine holds, item by item, marked with whether this engine has one of the same name.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::import {

struct Source {
    std::string_view context;
    std::string_view label;
};

inline constexpr std::array<Source, 2> SOURCES{{{"orbstack", "OrbStack"}, {"desktop-linux", "Docker Desktop"}}};

// The row of `context` (compared exactly), or "unknown source {}".
util::Result<Source> find_source(std::string_view context);

// A volume name of 64 hexadecimal digits: one the engine made up.
bool anonymous(std::string_view name);

// What this engine already has, by name.
struct Present {
    std::vector<std::string> images, volumes, containers;
};
// The names in this engine's listings (rows without them skipped).
Present present_from(const std::vector<nlohmann::json>& images, const std::vector<nlohmann::json>& volumes,
                     const std::vector<nlohmann::json>& containers);
// The inventory object of the source's listings against what is present.
nlohmann::json inventory_from(std::string_view source, const Present& here, const std::vector<nlohmann::json>& images,
                              const std::vector<nlohmann::json>& volumes, const std::vector<nlohmann::json>& containers);

// Lists the source's images, volumes and containers through its docker context.
util::Result<nlohmann::json> inventory(std::string_view source);

}  // namespace zarv::import
