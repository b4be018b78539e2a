// A container's root file system: its image layers under a persistent upper and work folder,
// joined by overlayfs. The upper folder keeps what the container wrote across stops, starts and
// restarts of the guest.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace agent::runtime::rootfs {

// The merged root of container `id`, mounted when it is not yet. `layers`: digests, top first.
util::Result<std::string> mount(const std::string& id, const std::vector<std::string>& layers);
bool mounted(const std::string& id);
std::string path(const std::string& id);
std::string upper(const std::string& id);
// Unmounts the merged root (its files stay).
void unmount(const std::string& id);
// Unmounts and deletes everything of the container.
util::Result<void> destroy(const std::string& id);

}  // namespace agent::runtime::rootfs
