/*
 * Opens, creates, lists and removes files under a root descriptor, without letting a path's
 * symlinks or ".." lead outside that root. Paths go through open(), where the kernel does the
 * confining; make_dirs() and parent() build on it and hand back descriptors, so later steps act on
 * the folder reached and not on a name looked up again. The functions taking a dirfd and a name
 * work on a single entry of an already opened folder and do not follow a symlink there.
 */
#include "runtime/confined.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/text.hpp"

namespace agent::runtime::confined {

using util::UniqueFd;

// Splits a path into its parts; ".." is an error unless the caller allows it, in which case it is
// kept as a part for open() to resolve.
util::Result<std::vector<std::string>> components(std::string_view path, bool allow_dotdot) {
    std::vector<std::string> out;
    for (auto c : util::path_parts(path)) {
        if (c == ".." && !allow_dotdot)
            return util::fail(util::Kind::invalid_input, fmt::format("{} leaves the destination", path));
        out.emplace_back(c);
    }
    return out;
}

// Joins the first n parts, or all if there are fewer. No parts give ".", so the result can always
// be opened relative to a root.
std::string join(const std::vector<std::string>& comps, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < comps.size() && i < n; ++i) {
        if (!s.empty()) s += '/';
        s += comps[i];
    }
    return s.empty() ? "." : s;
}

util::Result<UniqueFd> open(int rootfd, std::string_view path, int flags, mode_t mode) {
    open_how how{};
    how.flags = std::uint64_t(flags | O_CLOEXEC);
    if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
    // Absolute symlinks and ".." resolve as if rootfd were "/": a link to /etc/passwd reaches the
    // root's own etc/passwd. Magic links, such as those in /proc/self/fd, would jump past that and
    // are refused.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    std::string p(path);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    if (p.empty()) p = ".";
    for (;;) {
        long fd = ::syscall(SYS_openat2, rootfd, p.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(int(fd));
        // openat2 gives EAGAIN when a rename or mount elsewhere kept it from being sure that a
        // ".." stayed inside the root; trying again is the expected answer.
        if (errno == EINTR || errno == EAGAIN) continue;
        return util::fail_errno(errno, p);
    }
}

// Resolves an existing path inside root and asks the kernel for the name of what was reached. That
// name is compared as text, so root must itself be free of symlinks and of a trailing slash. The
// added "/" keeps /a/bc from passing as below /a/b.
util::Result<std::string> real_path_below(const std::string& root, std::string_view path) {
    UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) return util::fail_errno(errno, root);
    auto fd = ZARV_TRY(open(rootfd.get(), path, O_PATH));
    char buf[PATH_MAX];
    ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), buf, sizeof buf);
    if (n < 0) return util::fail_errno(errno, path);
    std::string real(buf, std::size_t(n));
    // What the descriptor reached through a mount not seen from here has no path of ours.
    if (real != root && !real.starts_with(root + "/"))
        return util::fail(util::Kind::permission_denied, fmt::format("{} leads out of {}", path, root));
    return real;
}

namespace {

// Reopens what an O_PATH descriptor has open for reading, once it is known to be a regular file:
// through the descriptor's own entry in /proc, which names that file and no path to look up again.
util::Result<UniqueFd> reopen_regular(UniqueFd path_fd, std::string_view what) {
    // An O_PATH descriptor can be examined without really opening the file, so a FIFO or device is
    // turned away before an open could block or have side effects.
    struct stat st{};
    if (::fstat(path_fd.get(), &st) != 0) return util::fail_errno(errno, what);
    if (!S_ISREG(st.st_mode))
        return util::fail(util::Kind::invalid_input, fmt::format("{} is not a regular file", what));
    UniqueFd fd(::open(fmt::format("/proc/self/fd/{}", path_fd.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return util::fail_errno(errno, what);
    struct stat again{};
    if (::fstat(fd.get(), &again) != 0) return util::fail_errno(errno, what);
    if (again.st_dev != st.st_dev || again.st_ino != st.st_ino || !S_ISREG(again.st_mode))
        return util::fail(util::Kind::invalid_input, fmt::format("{} is not a regular file", what));
    int flags = ::fcntl(fd.get(), F_GETFL);
    // O_NONBLOCK was only for the open itself; readers get an ordinary blocking descriptor.
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

util::Result<UniqueFd> open_regular(int rootfd, std::string_view path) {
    // With O_PATH, O_NOFOLLOW yields the final symlink itself, which then fails the regular-file
    // test. Symlinks earlier in the path are still followed inside the root.
    auto fd = ZARV_TRY(open(rootfd, path, O_PATH | O_NOFOLLOW));
    return reopen_regular(std::move(fd), path);
}

// This uses plain openat with no root to hold it, so name must be a single entry of dirfd, not a
// path.
util::Result<UniqueFd> open_regular_at(int dirfd, const std::string& name) {
    UniqueFd fd(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return util::fail_errno(errno, name);
    return reopen_regular(std::move(fd), name);
}

// Works like mkdir -p and returns the last folder; no parts return the root. For {a, b} it opens
// "a", then "a/b", each from rootfd, so a symlinked folder on the way still resolves inside the
// root.
util::Result<UniqueFd> make_dirs(int rootfd, const std::vector<std::string>& comps) {
    UniqueFd cur = ZARV_TRY(open(rootfd, ".", O_PATH | O_DIRECTORY));
    for (std::size_t i = 0; i < comps.size(); ++i) {
        std::string prefix = join(comps, i + 1);
        auto next = open(rootfd, prefix, O_PATH | O_DIRECTORY);
        if (!next && next.error().code == ENOENT) {
            // EEXIST is fine if someone else just made the folder. It also comes from a dangling
            // symlink, and then the second open fails and reports it.
            if (::mkdirat(cur.get(), comps[i].c_str(), 0755) != 0 && errno != EEXIST)
                return util::fail_errno(errno, fmt::format("mkdir {}", prefix));
            next = open(rootfd, prefix, O_PATH | O_DIRECTORY);
        }
        if (!next) return std::unexpected(next.error());
        cur = std::move(*next);
    }
    return cur;
}

// Returns the opened parent folder and the last part unresolved, so the caller can act on the
// entry itself, even if it is a symlink or does not exist yet.
util::Result<Parent> parent(int rootfd, const std::vector<std::string>& comps, bool create) {
    if (comps.empty()) return util::fail(util::Kind::invalid_input, "the root itself has no parent");
    std::vector<std::string> dirs(comps.begin(), comps.end() - 1);
    Parent p;
    if (create) {
        p.dir = ZARV_TRY(make_dirs(rootfd, dirs));
    } else {
        p.dir = ZARV_TRY(open(rootfd, join(dirs), O_PATH | O_DIRECTORY));
    }
    p.name = comps.back();
    return p;
}

util::Result<Listing> list_dir(int dirfd, const std::string& name, const std::string& what) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return util::fail_errno(errno, what);
    Listing l;
    // From here the stream owns fd; only when fdopendir fails is it still ours to close.
    l.dir.reset(::fdopendir(fd));
    if (!l.dir) {
        ::close(fd);
        return util::fail_errno(errno, what);
    }
    while (dirent* e = ::readdir(l.dir.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") l.names.push_back(std::move(n));
    }
    return l;
}

// Removes an entry and everything below it, children first. Entries already gone count as removed,
// and a symlink is unlinked, never followed.
util::Result<void> remove_tree(int dirfd, const std::string& name) {
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return util::fail_errno(errno, name);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return util::fail_errno(errno, name);
        return {};
    }
    auto listing = ZARV_TRY(list_dir(dirfd, name, name));
    util::Result<void> r;
    for (const auto& n : listing.names) {
        // After the first failure the remaining entries are left alone and that error is returned;
        // what was removed before stays removed.
        if (r) r = remove_tree(listing.fd(), n);
    }
    listing.dir.reset();
    if (!r) return r;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return util::fail_errno(errno, name);
    return {};
}

}  // namespace agent::runtime::confined
