// Looking at a container's files for the host: status, listings and reads, every path resolved
// inside the container's root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/proto.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace agent::runtime::files {

// A missing file's error, as the host's copy and file readers know it.
util::Error not_found(std::string_view path, const std::string& id);

// The merged root of a container, mounted when needed from `layers` (top first) or the layers
// it last ran with. "no such container: {}" when the guest has none of that id.
util::Result<util::UniqueFd> open_root(const std::string& id, const std::vector<std::string>& layers = {});

// What the container's processes see while it runs (its mounts included), else `open_root`.
util::Result<util::UniqueFd> open_seen_root(const std::string& id);

// The entry at `path` itself (a final symbolic link is not followed); its name is the path's
// last component ("/" for the root).
util::Result<zarv_proto::FileEntry> lstat_at(int rootfd, std::string_view path);
util::Result<zarv_proto::FileEntry> stat(const std::string& id, std::string_view path);
util::Result<std::vector<zarv_proto::FileEntry>> list(const std::string& id, std::string_view path);
// At most `len` bytes (and never more than fits one frame) from `offset`.
util::Result<std::string> read(const std::string& id, std::string_view path, std::uint64_t offset, std::uint32_t len);

}  // namespace agent::runtime::files
