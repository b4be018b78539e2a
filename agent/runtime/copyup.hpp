// A new volume takes what the image has at the path it is mounted on: files, folders, links,
// devices, owners, modes, times and extended attributes, before the container starts.
#pragma once

#include <string>

#include "util/error.hpp"

namespace agent::runtime::copyup {

// Copies the folder at `target` in the container's root `root` (resolved inside it: neither ".."
// nor a link leads out) into the volume folder `data` when that is empty. A missing path, one
// that is no folder, and a volume that holds anything are left alone. Links are copied as links.
// A copy that fails takes back what it made, so that a later start tries again.
util::Result<void> fill(const std::string& root, const std::string& target, const std::string& data);

}  // namespace agent::runtime::copyup
