/*
 * Copies a folder tree from a container's root into an empty volume folder, working on open
 * folders and single names rather than on whole paths. fill finds the source, takes the volume's
 * lock and checks that the volume is empty, then lets a Copier walk the tree: children lists a
 * folder and calls entry for each name, and entry goes back to children for folders. Contents are
 * copied before times are set, because writing would change the times again. When a step fails,
 * fill empties the volume.
 */
#include "runtime/copyup.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "runtime/confined.hpp"
#include "util/fd.hpp"

namespace agent::runtime::copyup {

using util::UniqueFd;

namespace {

// Files with more than one name: the first copy of each, which the later names link to. Past
// this many the later names get copies of their own, rather than holding a descriptor each.
constexpr std::size_t max_linked = 4096;

struct Copier {
    // Keyed by device and inode together, since an inode number is unique only within one file
    // system. The value is the copy's open descriptor, by which linkat can link it without knowing
    // its path.
    std::map<std::pair<dev_t, ino_t>, UniqueFd> linked;

    // `where` serves error texts only; the descriptors and the name decide what is touched.
    util::Result<void> children(int from, int to, const std::string& where);
    util::Result<void> entry(int from_dir, int to_dir, const std::string& name, const std::string& where);
};

// Does what it can and reports nothing: an attribute that cannot be read or set is passed over.
// The list is a run of NUL-terminated names, so after "user.a" at offset 0 the next one starts at
// 7.
void copy_xattrs(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(std::size_t(size) + 1);
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    std::vector<char> value;
    for (std::size_t at = 0; at < std::size_t(size);) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        ssize_t n = ::fgetxattr(from, name, nullptr, 0);
        if (n < 0) continue;
        // One byte more than the value needs, so that an empty value still gives a size of 1:
        // asked with size 0, fgetxattr would only report the length.
        value.resize(std::size_t(n) + 1);
        n = ::fgetxattr(from, name, value.data(), value.size());
        // One the volume's file system does not take (a security module's label, say) is left out.
        if (n >= 0) (void)::fsetxattr(to, name, value.data(), std::size_t(n), 0);
    }
}

// Owner first: changing it clears the set-id bits and file capabilities, which come after it.
util::Result<void> finish(int from, int to, const struct stat& st, const std::string& where) {
    if (::fchown(to, st.st_uid, st.st_gid) != 0) return util::fail_errno(errno, where);
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    if (::fchmod(to, st.st_mode & 07777) != 0) return util::fail_errno(errno, where);
    copy_xattrs(from, to);
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to, times) != 0) return util::fail_errno(errno, where);
    return {};
}

// With null offsets copy_file_range moves both files' positions along, which is what lets the
// buffer loop carry on. Each call asks for up to 1 GiB, so a file of 2.5 GiB takes at least three
// calls and one more that returns 0.
util::Result<void> copy_data(int from, int to, const std::string& where) {
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(1) << 30, 0);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        // These say that this way of copying is not available here. Others, such as a full disk,
        // are final.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
        return util::fail_errno(errno, where);
    }
    // Between file systems that cannot copy for us: through a buffer, from where that stopped.
    std::vector<char> buf(256 * 1024);
    for (;;) {
        auto n = util::read_some(from, buf);
        if (!n) return util::fail(util::with_context(n.error(), where));
        if (*n == 0) return {};
        if (auto w = util::write_all(to, std::string_view(buf.data(), *n)); !w)
            return util::fail(util::with_context(w.error(), where));
    }
}

util::Result<void> Copier::children(int from, int to, const std::string& where) {
    auto listing = ZARV_TRY(confined::list_dir(from, ".", where));
    for (const auto& name : listing.names) ZARV_TRY(entry(listing.fd(), to, name, where + "/" + name));
    return {};
}

util::Result<void> Copier::entry(int from_dir, int to_dir, const std::string& name, const std::string& where) {
    struct stat st{};
    if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return util::fail_errno(errno, where);
    const char* n = name.c_str();
    // Whatever is there already (a container on the volume wrote it meanwhile) stays.
    auto made = [&](int rc) -> util::Result<bool> {
        // True tells the caller to fill in what it just made; false leaves the existing object
        // alone, contents and metadata included. It reads errno, so it has to run right after the
        // call it judges.
        if (rc == 0) return true;
        if (errno == EEXIST) return false;
        return util::fail_errno(errno, where);
    };

    if (S_ISDIR(st.st_mode)) {
        // Closed to other users until finish sets the real owner and mode.
        if (!ZARV_TRY(made(::mkdirat(to_dir, n, 0700)))) return {};
        UniqueFd src(::openat(from_dir, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        UniqueFd dst(::openat(to_dir, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!src || !dst) return util::fail_errno(errno, where);
        // Entries before metadata: each name made in the folder changes its modification time,
        // which finish then sets back.
        ZARV_TRY(children(src.get(), dst.get(), where));
        return finish(src.get(), dst.get(), st, where);
    }
    if (S_ISREG(st.st_mode)) {
        auto key = std::pair{st.st_dev, st.st_ino};
        if (st.st_nlink > 1) {
            if (auto it = linked.find(key); it != linked.end()) {
                // AT_EMPTY_PATH links the open file itself. With names a, b and c for one inode, a
                // is copied and kept in `linked`, and b and c become links to that copy.
                if (::linkat(it->second.get(), "", to_dir, n, AT_EMPTY_PATH) == 0 || errno == EEXIST) return {};
                return util::fail_errno(errno, where);
            }
        }
        UniqueFd src(::openat(from_dir, n, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!src) return util::fail_errno(errno, where);
        // O_EXCL turns a name that is already there into EEXIST instead of opening it for writing.
        int fd = ::openat(to_dir, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (!ZARV_TRY(made(fd < 0 ? -1 : 0))) return {};
        UniqueFd dst(fd);
        ZARV_TRY(copy_data(src.get(), dst.get(), where));
        ZARV_TRY(finish(src.get(), dst.get(), st, where));
        // Kept only once data and metadata are complete. The link count also covers names outside
        // this tree, so an entry may end up with no later name to serve.
        if (st.st_nlink > 1 && linked.size() < max_linked) linked.emplace(key, std::move(dst));
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        // st_size is the target's length, with 255 as a guess where it is reported as 0. One extra
        // byte is for the final NUL, the other shows growth: a 5-byte target gets a buffer of 7,
        // and a read that fills all 7 is refused because it may be cut short.
        std::vector<char> target(std::size_t(st.st_size > 0 ? st.st_size : 255) + 2);
        ssize_t len = ::readlinkat(from_dir, n, target.data(), target.size());
        if (len < 0) return util::fail_errno(errno, where);
        if (std::size_t(len) >= target.size()) return util::fail(util::Kind::invalid_data, fmt::format("{} changed", where));
        target[std::size_t(len)] = 0;
        if (!ZARV_TRY(made(::symlinkat(target.data(), to_dir, n)))) return {};
    } else {
        // Devices, pipes and sockets: made as they are, with nothing opened.
        if (!ZARV_TRY(made(::mknodat(to_dir, n, (st.st_mode & S_IFMT) | 0600, st.st_rdev)))) return {};
    }
    // Only links and special files get here; folders and regular files returned above by way of
    // finish. Owner goes before mode for the same reason as there, and links skip the mode because
    // Linux gives them none of their own.
    if (::fchownat(to_dir, n, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) return util::fail_errno(errno, where);
    if (!S_ISLNK(st.st_mode) && ::fchmodat(to_dir, n, st.st_mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) return util::fail_errno(errno, where);
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(to_dir, n, times, AT_SYMLINK_NOFOLLOW) != 0) return util::fail_errno(errno, where);
    return {};
}

// Two containers starting on one new volume: the second finds it filled.
std::mutex& lock_for(const std::string& data) {
    // `mu` guards the map only; the caller holds the returned mutex during its copy. The mutexes
    // sit behind pointers and no entry is removed, so the reference stays valid after `mu` is
    // released. The key is plain text, so one folder must be spelled the same way by its callers.
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lk(mu);
    auto& m = locks[data];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

}  // namespace

util::Result<void> fill(const std::string& root, const std::string& target, const std::string& data) {
    UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) return util::fail_errno(errno, root);
    auto src = confined::open(rootfd.get(), target, O_RDONLY | O_DIRECTORY);
    if (!src) {
        if (src.error().code == ENOENT || src.error().code == ENOTDIR) return {};
        return util::fail(util::with_context(src.error(), fmt::format("the image's {}", target)));
    }
    // Taken before the listing, because the check for an empty volume and the copy into it must be
    // one step for other callers.
    std::lock_guard lk(lock_for(data));
    auto dst = ZARV_TRY(confined::list_dir(AT_FDCWD, data, data));
    if (!dst.names.empty()) return {};
    struct stat st{};
    if (::fstat(src->get(), &st) != 0) return util::fail_errno(errno, target);
    Copier c;
    auto r = c.children(src->get(), dst.fd(), target);
    // The volume folder itself takes the owner, mode, attributes and times of the image's folder,
    // again after its entries.
    if (r) r = finish(src->get(), dst.fd(), st, target);
    if (!r) {
        // Listed afresh, since dst.names dates from when the volume was empty. The lock is still
        // held, so a waiting fill sees the volume only after this.
        auto made = confined::list_dir(dst.fd(), ".", data);
        if (made)
            for (const auto& name : made->names) (void)confined::remove_tree(dst.fd(), name);
        return util::fail(util::with_context(r.error(), fmt::format("copy the image's {} into its volume", target)));
    }
    return {};
}

}  // namespace agent::runtime::copyup
