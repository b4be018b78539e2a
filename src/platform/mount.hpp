// Mounting the container-files server where the Mac runs /sbin/mount_nfs and /sbin/umount.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace zarv::platform::mount {

// Mounts the server listening on `socket` read-only at `at`. `options` is the Mac client's option
// list; a layer that cannot use it says why in its error ("mount_nfs failed: {}").
util::Result<void> mount_nfs(const std::string& options, const std::filesystem::path& socket,
                             const std::filesystem::path& at);

// Force-unmounts whatever is mounted at `at`; every failure is ignored.
void unmount(const std::filesystem::path& at);

}  // namespace zarv::platform::mount
