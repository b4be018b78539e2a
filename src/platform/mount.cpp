// Linux: the kernel's NFS client would reach the unix socket only through a TCP bridge, and a
// bridge on the host's loopback would let any local user past the server's peer check. Without
// an NFS client in the kernel there is nothing to mount with, so the mount fails with a reason.
#include "platform/mount.hpp"

#include <sys/mount.h>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace zarv::platform::mount {

namespace {

bool kernel_has_nfs() {
    auto list = util::read_file("/proc/filesystems", 1 << 20);
    if (!list) return false;
    return list->find("\tnfs\n") != std::string::npos;
}

}  // namespace

util::Result<void> mount_nfs(const std::string&, const std::filesystem::path&, const std::filesystem::path&) {
    if (!kernel_has_nfs()) return util::fail(util::Kind::unsupported, "mount_nfs failed: this kernel has no NFS client");
    return util::fail(util::Kind::unsupported,
                      "mount_nfs failed: mounting through the kernel's NFS client is not supported on Linux");
}

void unmount(const std::filesystem::path& at) {
    // Not through a link: the mount point is a name in the user's home folder.
    (void)::umount2(at.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW);
}

}  // namespace zarv::platform::mount
