// The guest's root as unpacked from one initramfs: a detached tmpfs that each guest layers an overlay on.
#include "vmm/prepared_root.hpp"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vmm/cpio.hpp"

namespace zarv_vmm::prepared {

namespace fs = std::filesystem;
using util::Kind;
using util::UniqueFd;

namespace {

// The guest's root as unpacked from one initramfs, kept for the boots after the first: a tmpfs
// mount attached nowhere, held only by this process's descriptor, so that it goes with the
// process however that ends. Each guest mounts an overlay of it with a tmpfs of its own on top:
// what one guest writes never reaches the next, and the shared tree is out of every guest's reach
// (it is not in the guest's mount tree).
struct PreparedRoot {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    std::shared_ptr<UniqueFd> tree;
};
std::mutex prepared_mu;
PreparedRoot prepared;

bool overlay_supported() {
    static const bool yes = UniqueFd(::fsopen("overlay", FSOPEN_CLOEXEC)).get() >= 0;
    return yes;
}

}  // namespace

util::Result<std::shared_ptr<UniqueFd>> root(const fs::path& initrd) {
    if (!overlay_supported()) return nullptr;
    UniqueFd file(::open(initrd.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!file || ::fstat(file.get(), &st) != 0) return util::fail_errno(errno, initrd.string());
    std::lock_guard lk(prepared_mu);
    if (prepared.tree && prepared.dev == st.st_dev && prepared.ino == st.st_ino && prepared.size == st.st_size &&
        prepared.mtime.tv_sec == st.st_mtim.tv_sec && prepared.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return prepared.tree;
    UniqueFd context(::fsopen("tmpfs", FSOPEN_CLOEXEC));
    if (!context) return nullptr;
    (void)::fsconfig(context.get(), FSCONFIG_SET_STRING, "mode", "0755", 0);
    // Huge pages where a file fills them: filling the root takes a third of the time with 4 KiB pages.
    (void)::fsconfig(context.get(), FSCONFIG_SET_STRING, "huge", "within_size", 0);
    if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return nullptr;
    auto tree = std::make_shared<UniqueFd>(::fsmount(context.get(), FSMOUNT_CLOEXEC, 0));
    if (!*tree) return nullptr;
    std::size_t size = std::size_t(st.st_size);
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.get(), 0) : nullptr;
    if (map == MAP_FAILED) return util::fail_errno(errno, initrd.string());
    cpio::UnpackError ue;
    bool ok = cpio::unpack(tree->get(), static_cast<const char*>(map), size, &ue);
    if (map) ::munmap(map, size);
    if (!ok)
        return util::fail(Kind::other, fmt::format("VM failed to start: unpack initramfs{}{}: {}", ue.what[0] ? " " : "",
                                                   ue.what, std::strerror(ue.err ? ue.err : EINVAL)));
    prepared = PreparedRoot{st.st_dev, st.st_ino, st.st_size, st.st_mtim, tree};
    return tree;
}

}  // namespace zarv_vmm::prepared
