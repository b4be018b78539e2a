/*
 * Unpacks a tar stream into a folder below a root descriptor, with libarchive doing the parsing.
 * `extract` gives libarchive a callback that pulls bytes from the caller's source, then walks the
 * headers and hands each entry to `one_entry`. That function resolves the entry's parent folder
 * through `confined` and from there works with a folder descriptor and a single name, not with a
 * whole path. File data has to be read before the next header is asked for, because both come from
 * the same forward-only stream. Owner, mode and times go on last, through a descriptor of the
 * object just made.
 */
#include "runtime/untar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/confined.hpp"

namespace agent::runtime::untar {

using util::Kind;
using util::UniqueFd;

// Only the end of the type counts, so "application/vnd.oci.image.layer.v1.tar+gzip" gives gzip
// although it also contains "tar". Bare tar is accepted by its own endings or the exact name; an
// empty or other type is an error, not a guess at uncompressed.
util::Result<Compression> compression_of(std::string_view media_type) {
    if (media_type.ends_with("gzip")) return Compression::gzip;
    if (media_type.ends_with("zstd")) return Compression::zstd;
    if (media_type.ends_with(".tar") || media_type.ends_with("+tar") || media_type == "application/x-tar")
        return Compression::none;
    return util::fail(Kind::unsupported, fmt::format("unsupported layer media type {}", media_type));
}

namespace {

// State behind the libarchive callback. `source` is borrowed and must outlive the archive handle.
// `error` keeps the source's own message, which lets `extract` tell a failed source from a
// malformed archive.
struct Reading {
    const Source* source;
    std::string buf = std::string(262144, '\0');
    std::string error;
};

// libarchive reads straight out of `buf` until it asks for more, so the buffer lives in `Reading`
// and is refilled only here. A return of 0 means end of input and -1 an error, which matches what
// the source reports.
la_ssize_t read_cb(struct archive* a, void* data, const void** out) {
    auto* r = static_cast<Reading*>(data);
    auto n = (*r->source)(std::span<char>(r->buf.data(), r->buf.size()));
    if (!n) {
        r->error = n.error().text();
        archive_set_error(a, EIO, "%s", r->error.c_str());
        return -1;
    }
    *out = r->buf.data();
    return la_ssize_t(*n);
}

// Frees the handle on every way out of `extract`. Copying one would free the same handle twice.
struct Archive {
    struct archive* a = archive_read_new();
    ~Archive() { archive_read_free(a); }
};

util::Error entry_error(std::string_view path, std::string_view what) {
    return util::Error{Kind::invalid_data, 0, fmt::format("{}: {}", path, what)};
}
util::Error entry_errno(std::string_view path, int err) {
    return util::sys_error(err, path);
}

// A symbolic link counts as existing but not as a folder, even when it points to one. When the
// lookup fails the name is taken as absent, and the caller's create call then reports the actual
// errno.
bool is_dir_at(int dirfd, const std::string& name, bool* exists) {
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *exists = false;
        return false;
    }
    *exists = true;
    return S_ISDIR(st.st_mode);
}

// Makes room for a non-folder at `name`: whatever is there goes, unless it is a folder the
// options keep.
util::Result<void> clear_for_non_dir(int dirfd, const std::string& name, const std::string& path, const Options& o) {
    bool exists = false;
    bool dir = is_dir_at(dirfd, name, &exists);
    if (!exists) return {};
    if (dir) {
        if (o.no_overwrite_dir_non_dir)
            return std::unexpected(entry_error(path, "cannot overwrite directory with non-directory"));
        return confined::remove_tree(dirfd, name);
    }
    // ENOENT is fine here: the name may have gone since the check above, and a free name is all
    // that is wanted.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(entry_errno(path, errno));
    return {};
}

// The access time falls back to the modification time when the archive has none. A modification
// time that is missing too reads as 0, the epoch.
timespec entry_time(archive_entry* e, bool access) {
    timespec t{};
    if (access && archive_entry_atime_is_set(e)) {
        t.tv_sec = archive_entry_atime(e);
        t.tv_nsec = archive_entry_atime_nsec(e);
    } else {
        t.tv_sec = archive_entry_mtime(e);
        t.tv_nsec = archive_entry_mtime_nsec(e);
    }
    return t;
}

// The mode of what an O_PATH descriptor has open. Kernels before fchmodat2 take it through the
// descriptor's own entry in /proc, which names the open file, not a path to look up again.
void chmod_path_fd(int fd, mode_t mode) {
#ifndef SYS_fchmodat2
    constexpr long SYS_fchmodat2 = 452;
#endif
    // Only ENOSYS (the kernel lacks the call) and EINVAL lead on to the /proc way. Another errno
    // is a real refusal, and the mode stays as it was.
    if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return;
    if (errno != ENOSYS && errno != EINVAL) return;
    (void)::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), mode);
}

// Owner, mode and times of an entry, set on a descriptor and never by name: a process in the
// container could swap the name for a link to anywhere between our create and these calls.
// `path_fd` is an O_PATH descriptor (folders, links, devices); else a file open for writing.
void set_owner_mode_time_fd(int fd, bool path_fd, archive_entry* e, const Options& o, bool link) {
    uid_t uid = o.keep_owners ? uid_t(archive_entry_uid(e)) : 0;
    gid_t gid = o.keep_owners ? gid_t(archive_entry_gid(e)) : 0;
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so 0104755
    // would become 04755.
    mode_t mode = mode_t(archive_entry_perm(e) & 07777);
    // The kernel expects the access time first and the modification time second.
    timespec times[2] = {entry_time(e, true), entry_time(e, false)};
    if (!path_fd) {
        // The owner first: changing it clears set-id bits the mode then sets.
        (void)::fchown(fd, uid, gid);
        (void)::fchmod(fd, mode);
        (void)::futimens(fd, times);
        return;
    }
    (void)::fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
    // Linux has no separate permissions for symbolic links, so they get an owner and times but no
    // mode.
    if (!link) chmod_path_fd(fd, mode);
    (void)::utimensat(fd, "", times, AT_EMPTY_PATH);
}

// The same for `name` in `dirfd`, which this extraction has just made as a `type`: opened
// without following a link, and left alone when something else has taken its place.
void set_owner_mode_time(int dirfd, const std::string& name, archive_entry* e, const Options& o, mode_t type) {
    UniqueFd fd(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    // fstat works on an O_PATH descriptor, and the type found must be the one just created before
    // anything is changed. Comparing with libarchive's AE_IF values works because they equal the
    // S_IF ones.
    if (!fd || ::fstat(fd.get(), &st) != 0 || (st.st_mode & S_IFMT) != type) return;
    set_owner_mode_time_fd(fd.get(), true, e, o, type == S_IFLNK);
}

util::Result<std::uint64_t> write_file(struct archive* a, int dirfd, const std::string& name, const std::string& path,
                                       archive_entry* e, const Options& o) {
    // O_EXCL needs the name to be free, which is why callers run `clear_for_non_dir` first. Mode
    // 0600 keeps the contents from other users until the final mode is set.
    UniqueFd f(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return std::unexpected(entry_errno(path, errno));
    std::uint64_t total = 0;
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        // Each block comes with its own offset, so the holes of a sparse file are skipped and not
        // written as zeros.
        int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes are negative and fall with severity: a warning still delivers its
        // block, and only what is worse than ARCHIVE_WARN ends the entry.
        if (r < ARCHIVE_WARN) return std::unexpected(entry_error(path, archive_error_string(a) ? archive_error_string(a) : "read error"));
        const char* p = static_cast<const char*>(buf);
        std::size_t left = size;
        off_t at = offset;
        // pwrite may take less than asked. With 10 bytes for offset 4096 and 6 written, the next
        // round writes 4 at 4102.
        while (left > 0) {
            ssize_t n = ::pwrite(f.get(), p, left, at);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(entry_errno(path, errno));
            }
            p += n;
            left -= std::size_t(n);
            at += n;
        }
        // Counts the data blocks, not the file's length, so holes add nothing to the statistics.
        total += size;
    }
    // Sparse files end in a hole: give them their full size.
    if (archive_entry_size_is_set(e) && std::uint64_t(archive_entry_size(e)) > 0)
        (void)::ftruncate(f.get(), archive_entry_size(e));
    if (o.xattrs) {
        archive_entry_xattr_reset(e);
        const char* xname;
        const void* value;
        size_t vsize;
        while (archive_entry_xattr_next(e, &xname, &value, &vsize) == ARCHIVE_OK)
            (void)::fsetxattr(f.get(), xname, value, vsize, 0);
    }
    // Comes after the writes and the truncation, since both would move the modification time set
    // here.
    set_owner_mode_time_fd(f.get(), false, e, o, false);
    return total;
}

util::Result<void> one_entry(struct archive* a, archive_entry* e, int rootfd, const std::vector<std::string>& base,
                             const Options& o, Stats& stats) {
    const char* raw = archive_entry_pathname(e);
    std::string path = raw ? raw : "";
    auto rel = confined::components(path, false);
    if (!rel) return std::unexpected(entry_error(path, "path leaves the destination"));
    // Entry names are relative to the destination: with base "srv" and entry "a/b" the components
    // are srv, a, b.
    std::vector<std::string> comps = base;
    comps.insert(comps.end(), rel->begin(), rel->end());
    mode_t type = archive_entry_filetype(e);
    if (rel->empty()) {
        // The destination itself ("./"): only its mode and owner.
        if (type == AE_IFDIR && !base.empty()) {
            auto p = ZARV_TRY(confined::parent(rootfd, comps, true));
            set_owner_mode_time(p.dir.get(), p.name, e, o, S_IFDIR);
        }
        return {};
    }
    auto par = confined::parent(rootfd, comps, true);
    if (!par) return std::unexpected(util::with_context(par.error(), path));
    int dirfd = par->dir.get();
    // O_PATH folder descriptors do not take *at writes everywhere: reopen for real.
    UniqueFd dir(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(entry_errno(path, errno));
    dirfd = dir.get();
    // A reference into `par`, which therefore has to stay alive to the end of the function.
    const std::string& name = par->name;
    // Counts whiteouts, links and kinds skipped further down as well, but not the "./" entry
    // handled above.
    ++stats.entries;

    if (o.overlay_whiteouts && name.starts_with(".wh.")) {
        // The opaque marker speaks about the folder it lies in, so the attribute goes on `dirfd`
        // and no file is made. Overlayfs then hides what lower layers have in that folder.
        if (name == ".wh..wh..opq") {
            if (::fsetxattr(dirfd, "trusted.overlay.opaque", "y", 1, 0) != 0)
                return std::unexpected(entry_errno(path, errno));
            return {};
        }
        std::string hidden = name.substr(4);
        // ".wh.foo" hides "foo". A bare ".wh." leaves an empty name, and ".wh.." or ".wh..." would
        // name the folder itself or its parent.
        if (hidden.empty() || hidden == "." || hidden == "..") return std::unexpected(entry_error(path, "bad whiteout"));
        ZARV_TRY(confined::remove_tree(dirfd, hidden));
        // A character device with number 0/0 is how overlayfs marks a deleted name. mknodat does
        // not replace anything, hence the removal before it.
        if (::mknodat(dirfd, hidden.c_str(), S_IFCHR | 0, makedev(0, 0)) != 0)
            return std::unexpected(entry_errno(path, errno));
        return {};
    }

    // Tested before the type, because a hard link entry can also carry a file type such as
    // regular. Nothing sets owner or mode here: the new name shares the inode of its target, which
    // must already be there.
    if (const char* hl = archive_entry_hardlink(e)) {
        auto target = confined::components(hl, false);
        if (!target || target->empty()) return std::unexpected(entry_error(path, "hard link leaves the destination"));
        // Link targets are named from the archive's root like entries are, so they get the same
        // base: "a/b" under "srv" means srv/a/b.
        std::vector<std::string> tcomps = base;
        tcomps.insert(tcomps.end(), target->begin(), target->end());
        auto tp = ZARV_TRY(confined::parent(rootfd, tcomps, false));
        ZARV_TRY(clear_for_non_dir(dirfd, name, path, o));
        if (::linkat(tp.dir.get(), tp.name.c_str(), dirfd, name.c_str(), 0) != 0)
            return std::unexpected(entry_errno(path, errno));
        return {};
    }

    switch (type) {
        case AE_IFDIR: {
            bool exists = false;
            bool dir_there = is_dir_at(dirfd, name, &exists);
            // A folder already there is kept with its contents and only gets the entry's metadata.
            // Anything else, a link to a folder included, is unlinked and replaced by a real
            // folder.
            if (exists && !dir_there) {
                if (o.no_overwrite_dir_non_dir)
                    return std::unexpected(entry_error(path, "cannot overwrite non-directory with directory"));
                if (::unlinkat(dirfd, name.c_str(), 0) != 0) return std::unexpected(entry_errno(path, errno));
                exists = false;
            }
            if (!exists && ::mkdirat(dirfd, name.c_str(), 0755) != 0) return std::unexpected(entry_errno(path, errno));
            set_owner_mode_time(dirfd, name, e, o, S_IFDIR);
            if (o.xattrs) {
                archive_entry_xattr_reset(e);
                const char* xname;
                const void* value;
                size_t vsize;
                // Opened for reading because fsetxattr refuses an O_PATH descriptor.
                UniqueFd d(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                while (d && archive_entry_xattr_next(e, &xname, &value, &vsize) == ARCHIVE_OK)
                    (void)::fsetxattr(d.get(), xname, value, vsize, 0);
            }
            return {};
        }
        case AE_IFREG: {
            ZARV_TRY(clear_for_non_dir(dirfd, name, path, o));
            stats.file_bytes += ZARV_TRY(write_file(a, dirfd, name, path, e, o));
            return {};
        }
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(e);
            ZARV_TRY(clear_for_non_dir(dirfd, name, path, o));
            // The target is stored as the archive gives it, absolute or not; creating a link does
            // not look it up.
            if (::symlinkat(target ? target : "", dirfd, name.c_str()) != 0) return std::unexpected(entry_errno(path, errno));
            set_owner_mode_time(dirfd, name, e, o, S_IFLNK);
            return {};
        }
        case AE_IFCHR:
        case AE_IFBLK:
        case AE_IFIFO: {
            ZARV_TRY(clear_for_non_dir(dirfd, name, path, o));
            // A FIFO has no device number, so the archive's fields are not used for it.
            dev_t dev = type == AE_IFIFO ? 0 : makedev(archive_entry_rdevmajor(e), archive_entry_rdevminor(e));
            if (::mknodat(dirfd, name.c_str(), type | 0600, dev) != 0) return std::unexpected(entry_errno(path, errno));
            set_owner_mode_time(dirfd, name, e, o, type);
            return {};
        }
        default:
            // Sockets and unknown kinds carry nothing worth restoring.
            return {};
    }
}

}  // namespace

util::Result<Stats> extract(const Source& source, int rootfd, const std::string& dest, const Options& opts) {
    auto base = ZARV_TRY(confined::components(dest, false));
    (void)ZARV_TRY(confined::make_dirs(rootfd, base));

    Archive ar;
    archive_read_support_format_tar(ar.a);
    archive_read_support_format_gnutar(ar.a);
    // Only the filter named by the options is registered, so a stream compressed in another way
    // fails as not being a tar archive.
    switch (opts.compression) {
        case Compression::none: break;
        case Compression::gzip: archive_read_support_filter_gzip(ar.a); break;
        case Compression::zstd: archive_read_support_filter_zstd(ar.a); break;
    }
    Reading reading{&source};
    // No close callback is passed, so freeing the archive does not come back to `reading`, which
    // is destroyed before `ar`.
    if (archive_read_open(ar.a, &reading, nullptr, read_cb, nullptr) != ARCHIVE_OK) {
        if (!reading.error.empty()) return util::fail(Kind::other, reading.error);
        return util::fail(Kind::invalid_data, fmt::format("not a tar archive: {}", archive_error_string(ar.a)));
    }
    Stats stats;
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(ar.a, &e);
        if (r == ARCHIVE_EOF) break;
        // A header with a mere warning is still unpacked. The source's error is looked at first,
        // since a broken read would otherwise be reported as a bad archive.
        if (r < ARCHIVE_WARN) {
            if (!reading.error.empty()) return util::fail(Kind::other, reading.error);
            const char* msg = archive_error_string(ar.a);
            return util::fail(Kind::invalid_data, fmt::format("bad tar archive: {}", msg ? msg : "read error"));
        }
        // Data an entry leaves unread is skipped by libarchive at the next header.
        ZARV_TRY(one_entry(ar.a, e, rootfd, base, opts, stats));
    }
    return stats;
}

}  // namespace agent::runtime::untar
