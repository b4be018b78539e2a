/*
 * Answers stat, folder listing and ranged reads for a path inside a container. Each request first
 * gets a descriptor for the container's root from open_seen_root, which prefers a running
 * container's own view and otherwise falls back to open_root, then resolves the path against that
 * descriptor through the confined helpers. The fallback can mount the root filesystem and leaves
 * it mounted. ENOENT from the path lookup is turned into one error naming both path and container.
 */
#include "runtime/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "proto/faults.hpp"
#include "runtime/confined.hpp"
#include "runtime/containers.hpp"
#include "runtime/ids.hpp"
#include "runtime/paths.hpp"
#include "runtime/rootfs.hpp"

namespace agent::runtime::files {

using util::Kind;
using util::UniqueFd;
using zarv_proto::Fault;
using zarv_proto::fault_text;
using zarv_proto::FileEntry;

namespace {

// st_mode is passed on whole, so the file type bits travel with the permissions and tell a folder
// from a link.
FileEntry from_stat(std::string name, const struct stat& st) {
    return FileEntry{std::move(name), std::uint32_t(st.st_mode), std::uint64_t(st.st_size),
                     std::int64_t(st.st_mtim.tv_sec), std::uint32_t(st.st_mtim.tv_nsec), std::uint64_t(st.st_ino)};
}

}  // namespace

util::Error not_found(std::string_view path, const std::string& id) {
    auto message = fmt::format("Could not find the file {} in container {}", path, id);
    return util::Error{Kind::not_found, ENOENT, fault_text(Fault::not_found, message)};
}

// With no `layers`, a container without a folder is an error. An already mounted root is used as
// it is, and `layers` is then ignored.
util::Result<UniqueFd> open_root(const std::string& id, const std::vector<std::string>& layers) {
    if (!ids::valid_id(id)) return util::fail(Kind::invalid_input, fault_text(Fault::no_container, id));
    struct stat st{};
    // A container that never ran has no folder yet; a copy into it names its layers, from
    // which its root is made as its first start would.
    if (::stat(paths::container(id).c_str(), &st) != 0 && layers.empty())
        return util::fail(Kind::not_found, fault_text(Fault::no_container, id));
    if (!rootfs::mounted(id)) {
        auto use = layers.empty() ? containers::layers_of(id) : layers;
        ZARV_TRY(rootfs::mount(id, use));
    }
    // O_PATH gives a handle that only anchors later lookups; the folder cannot be listed through
    // it.
    UniqueFd fd(::open(rootfs::path(id).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return util::fail_errno(errno, "open the container's root");
    return fd;
}

util::Result<UniqueFd> open_seen_root(const std::string& id) {
    // A running container's own view holds what is mounted into it (the engine's /etc/hosts,
    // /etc/hostname and /etc/resolv.conf, bound host files and folders, volumes); the merged
    // root alone has only the empty points they are mounted on.
    if (ids::valid_id(id))
        if (auto pid = containers::pid_of(id)) {
            // The process may exit between the pid lookup and this open, so a failure here falls
            // through to the merged root instead of being reported.
            UniqueFd fd(::open(fmt::format("/proc/{}/root", *pid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (fd) return fd;
        }
    return open_root(id);
}

util::Result<FileEntry> lstat_at(int rootfd, std::string_view path) {
    auto comps = ZARV_TRY(confined::components(path, true));
    // O_NOFOLLOW with O_PATH opens a final symbolic link itself, so the entry describes the link
    // and not its target.
    auto fd = ZARV_TRY(confined::open(rootfd, path, O_PATH | O_NOFOLLOW));
    struct stat st{};
    if (::fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return util::fail_errno(errno, path);
    // The root has no last component, so it is named "/".
    return from_stat(comps.empty() ? "/" : comps.back(), st);
}

util::Result<FileEntry> stat(const std::string& id, std::string_view path) {
    auto root = ZARV_TRY(open_seen_root(id));
    auto e = lstat_at(root.get(), path);
    if (!e && e.error().code == ENOENT) return std::unexpected(not_found(path, id));
    return e;
}

util::Result<std::vector<FileEntry>> list(const std::string& id, std::string_view path) {
    auto root = ZARV_TRY(open_seen_root(id));
    auto dir = confined::open(root.get(), path, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        if (dir.error().code == ENOENT) return std::unexpected(not_found(path, id));
        if (dir.error().code == ENOTDIR)
            return util::fail(Kind::invalid_input,
                              fault_text(Fault::not_dir, fmt::format("{} is not a directory", path)));
        return std::unexpected(dir.error());
    }
    // On success the DIR owns the descriptor and closedir closes it; if fdopendir fails it is
    // still ours to close.
    int fd = dir->release();
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return util::fail_errno(errno, path);
    }
    std::vector<FileEntry> out;
    // Running size of the listing: an entry named "hosts" adds 4 + 5 + entry_fixed_size.
    std::size_t bytes = 4;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st{};
        // An entry that cannot be examined, such as one deleted since readdir returned it, is left
        // out without failing the listing.
        if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // One listing must fit in one frame; a listing cut short would read as the whole folder.
        bytes += 4 + n.size() + zarv_proto::entry_fixed_size;
        if (bytes > zarv_proto::max_payload - 64) {
            ::closedir(d);
            return util::fail(Kind::invalid_input, fmt::format("{}: too many entries to list", path));
        }
        out.push_back(from_stat(std::move(n), st));
    }
    ::closedir(d);
    return out;
}

util::Result<std::string> read(const std::string& id, std::string_view path, std::uint64_t offset, std::uint32_t len) {
    auto root = ZARV_TRY(open_seen_root(id));
    auto f = confined::open_regular(root.get(), path);
    if (!f) {
        if (f.error().code == ENOENT) return std::unexpected(not_found(path, id));
        return std::unexpected(f.error());
    }
    // A larger `len` is cut to this limit without an error, so a caller wanting more continues at
    // offset plus the size returned.
    std::size_t want = std::min<std::size_t>(len, zarv_proto::max_payload - 64);
    std::string buf(want, '\0');
    std::size_t got = 0;
    // pread may return less than asked, so it repeats until `want` or end of file. With 1000
    // bytes, offset 950 and len 100, it gets 50, then 0, and returns 50 bytes; an offset at or
    // past the end returns an empty string.
    while (got < want) {
        ssize_t n = ::pread(f->get(), buf.data() + got, want - got, off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail_errno(errno, path);
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    buf.resize(got);
    return buf;
}

}  // namespace agent::runtime::files
