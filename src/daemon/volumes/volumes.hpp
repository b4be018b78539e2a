// Named volumes: their records, the volume table and its file "volumes.json", and the checks of
// the local driver's options. The data itself lives in the guest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::daemon::volumes {

using Options = std::map<std::string, std::string>;

struct Volume {
    std::string name;
    std::uint64_t created_ns = 0;
    nlohmann::json labels;  // an object of strings, or null
    bool anonymous = false;
    Options options;  // type, device, o

    bool operator==(const Volume&) const = default;
};

struct Volumes {
    std::vector<Volume> list;  // creation order, names unique
    std::filesystem::path path;

    // The volume of that name, made (and saved) when there is none; invalid_input for a bad name.
    [[nodiscard]] util::Result<Volume> ensure_with(const std::string& name, const nlohmann::json& labels, bool anonymous,
                                                   const Options& options);
    const Volume* find(std::string_view name) const;
    // Writes the whole table; a failure is logged ("saving volumes failed") and the table in
    // memory keeps the change.
    void save() const;
};

// The whole table as "volumes.json" holds it, and back.
std::string encode(const std::vector<Volume>& list);
[[nodiscard]] util::Result<std::vector<Volume>> decode(std::string_view text);

// The local driver's options of a volume create request or mount; invalid_input for what they
// get wrong.
[[nodiscard]] util::Result<Options> local_options(const nlohmann::json& value);

// The "o" option's fields for the guest: an "addr=" field naming a host rather than an address
// gets the address `resolve` gives (unchanged when it gives nothing).
std::string guest_mount_fields(std::string_view o,
                               const std::function<std::optional<std::string>(std::string_view)>& resolve);

// [a-zA-Z0-9][a-zA-Z0-9_.-]*
bool valid_name(std::string_view name);

}  // namespace zarv::daemon::volumes
