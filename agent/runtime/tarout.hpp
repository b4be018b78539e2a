// Writing tar archives of a container's files: a path for a copy out, the whole root for an
// export, the container's own layer for a commit. Nothing below the starting point is followed
// through a symbolic link.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace agent::runtime::tarout {

using Sink = std::function<util::Result<void>(std::string_view)>;

// The tree at `path` below `rootfd` (not following a final symbolic link), its entries named
// from `name` on ("" for the tree's contents at the archive's root).
util::Result<void> write_tree(int rootfd, std::string_view path, const std::string& name, const Sink& sink);

// A container's whole root for an export, without the empty mount points the runtime made for the
// files it mounts over /etc/hosts, /etc/hostname and /etc/resolv.conf. `lowerfds` are the image's
// layers, top-most first.
util::Result<void> write_root(int rootfd, const std::vector<int>& lowerfds, const Sink& sink);

// The upper folder of an overlay as an image layer: overlay whiteouts become OCI whiteouts, and the
// runtime's own entries (mount points, /.dockerenv, /etc/mtab) and the folders that hold only them
// stay out.
util::Result<void> write_layer(int upperfd, const std::vector<int>& lowerfds, const Sink& sink);

// "A /path", "C /path", "D /path" lines for what the upper folder changes over the lower ones.
util::Result<std::string> changes(int upperfd, const std::vector<int>& lowerfds);

}  // namespace agent::runtime::tarout
