// What a stored image is made of, as the engine serves it and the app shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "image/store.hpp"
#include "util/error.hpp"

namespace zarv::builds {

// The value at `key` of an object; null when `v` is no object or has no such key.
nlohmann::json field(const nlohmann::json& v, const char* key);
// JSON text parsed; text that is no JSON is invalid_data with the parser's words.
util::Result<nlohmann::json> parse_json(std::string_view text);
// A build or record id: letters and digits only, so it can go on a command line as one word.
bool plain_id(std::string_view id);

struct Stored {
    zarv_image::store::Image image;
    nlohmann::json summary;
    nlohmann::json config;
};
util::Result<Stored> stored(const zarv_image::store::Store& store, std::string_view name);
nlohmann::json image(const nlohmann::json& manifest, const nlohmann::json& config,
                     const std::optional<std::string>& platform);
util::Result<nlohmann::json> image_layers(const std::string& name);

}  // namespace zarv::builds
