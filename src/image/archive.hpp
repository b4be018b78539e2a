// Loading `docker save` tar streams into the image store.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/store.hpp"
#include "util/error.hpp"

namespace zarv_image::archive {

// Where the archive's bytes come from: one read of at most buf.size() bytes, 0 at the end.
using Read = std::function<util::Result<std::size_t>(std::span<char> buf)>;

// Reads the whole stream once, front to back, and stores every image its "manifest.json" names,
// one record per tag. Returns the stored records in manifest order, then tag order.
// Every element is checked before the first record is stored; on failure nothing the load
// wrote stays behind.
util::Result<std::vector<store::Image>> load(const Read& read, const store::Store& store);
// The same from a descriptor (a file, a pipe, a socket).
util::Result<std::vector<store::Image>> load_fd(int fd, const store::Store& store);

// The record of a loaded image: its configuration's platform, creation time and run settings.
store::Image from_config(std::string name, const std::string& config_digest, const nlohmann::json& config,
                         std::vector<store::Layer> layers);

// The layer media type the file's first bytes suggest: gzip, zstd or plain tar.
util::Result<std::string> media_type_of(const std::filesystem::path& path);

}  // namespace zarv_image::archive
