// Named volumes and the volume file.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarv::daemon::volumes {

struct Volume {
    std::string name;
    std::uint64_t created_ns = 0;
    nlohmann::json labels;
    bool anonymous = false;
    std::map<std::string, std::string> options;
    bool operator==(const Volume&) const = default;
};

// The volume table and the path of "volumes.json".
struct Volumes {
    std::vector<Volume> list;
    std::filesystem::path path;
};

// "volumes.json" as text, and back; the failure text ends in " at line L column C".
std::string encode(const std::vector<Volume>& list);
std::expected<std::vector<Volume>, std::string> decode(std::string_view text);

}  // namespace zarv::daemon::volumes
