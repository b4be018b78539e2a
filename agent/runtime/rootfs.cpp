#include "runtime/rootfs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/confined.hpp"
#include "runtime/ids.hpp"
#include "runtime/layers.hpp"
#include "runtime/paths.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace agent::runtime::rootfs {

std::string path(const std::string& id) { return (paths::container(id) / "rootfs").string(); }
std::string upper(const std::string& id) { return (paths::container(id) / "upper").string(); }

bool mounted(const std::string& id) {
    // Asked of the folder itself: the mount table grows with every container that runs, and
    // reading it holds the lock every mount of every start side by side takes.
    std::string root = path(id);
    struct statx sx{};
    if (::statx(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0) return false;
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
    // A kernel that cannot tell: the root of a mount lies on another device than its parent.
    struct stat up{};
    return ::stat(paths::container(id).c_str(), &up) == 0 && makedev(sx.stx_dev_major, sx.stx_dev_minor) != up.st_dev;
}

util::Result<std::string> mount(const std::string& id, const std::vector<std::string>& layers) {
    ZARV_TRY(ids::check_id(id));
    std::string root = path(id);
    if (mounted(id)) return root;
    layers::Store store(paths::layers());
    std::string lower;
    for (const auto& digest : layers) {
        auto dir = ZARV_TRY(store.dir(digest));
        if (!store.has(digest)) return util::fail(util::Kind::not_found, fmt::format("layer {} is not in the guest", digest));
        if (!lower.empty()) lower += ':';
        lower += dir.string();
    }
    auto base = paths::container(id);
    for (const char* d : {"upper", "work", "rootfs"}) ZARV_TRY(util::create_dirs(base / d, 0755));
    // An image without layers still needs a lower folder.
    if (lower.empty()) {
        ZARV_TRY(util::create_dirs(base / "empty", 0755));
        lower = (base / "empty").string();
    }
    std::string data = fmt::format("lowerdir={},upperdir={},workdir={}", lower, upper(id), (base / "work").string());
    if (data.size() >= 4096) return util::fail(util::Kind::invalid_input, "too many layers for one overlay");
    if (::mount("overlay", root.c_str(), "overlay", 0, data.c_str()) != 0)
        return util::fail_errno(errno, fmt::format("mount the root of {}", id));
    return root;
}

void unmount(const std::string& id) {
    std::string root = path(id);
    while (::umount2(root.c_str(), MNT_DETACH) == 0) {
    }
}

util::Result<void> destroy(const std::string& id) {
    ZARV_TRY(ids::check_id(id));
    unmount(id);
    util::UniqueFd dir(::open(paths::containers().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {};
    return confined::remove_tree(dir.get(), id);
}

}  // namespace agent::runtime::rootfs
