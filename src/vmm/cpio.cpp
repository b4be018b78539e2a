/*
 * Builds newc cpio archives in memory and unpacks them below an open folder. `Writer` appends each
 * entry to one buffer as header, name and data, and `finish` closes the archive and gives the
 * buffer away. `unpack` walks an archive front to back and creates each entry relative to a
 * descriptor of its parent folder, so a folder has to come before what it contains. It reports
 * failure through a plain `UnpackError`, which `unpack_to` turns into a `Result`.
 */
#include "vmm/cpio.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zarv_vmm::cpio {

namespace {

// Six bytes of magic and 13 fields of eight hex digits: 6 + 13 * 8 = 110.
constexpr std::size_t header_size = 110;

// Alignment counts from the start of the archive, not of the entry. For a first entry named
// "init", header and name take 110 + 5 = 115 bytes, so one zero follows.
void pad4(std::string& s) {
    while (s.size() % 4 != 0) s.push_back('\0');
}

std::size_t up4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Eight hex digits; false on anything else.
bool hex8(const char* p, std::uint32_t* out) {
    std::uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        char c = p[i];
        std::uint32_t d;
        if (c >= '0' && c <= '9') d = std::uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') d = std::uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = std::uint32_t(c - 'A' + 10);
        else return false;
        // Eight digits of four bits fill the 32 bits exactly, so nothing is shifted out.
        v = (v << 4) | d;
    }
    *out = v;
    return true;
}

// Fills `e`, if there is one, cutting the text to leave room for the ending zero. An `err` of 0
// means that the archive itself is at fault, not a system call.
void set_what(UnpackError* e, int err, const char* a, std::size_t alen = std::size_t(-1)) {
    if (!e) return;
    e->err = err;
    std::size_t n = 0;
    if (alen == std::size_t(-1)) alen = std::strlen(a);
    for (; n < alen && n + 1 < sizeof e->what; ++n) e->what[n] = a[n];
    e->what[n] = '\0';
}

bool write_whole(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // A write may take only part of the data; the loop goes on with the rest.
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// A name with a "." or ".." part, or an empty one, is not ours to create.
bool safe_name(const char* name) {
    const char* p = name;
    while (*p) {
        const char* q = p;
        while (*q && *q != '/') ++q;
        std::size_t len = std::size_t(q - p);
        // Compares the whole part, so "..." and "a..b" pass.
        if (len == 2 && p[0] == '.' && p[1] == '.') return false;
        if (*q == '/') ++q;
        p = q;
    }
    return true;
}

// The folder that holds `rel`, resolved as if `root_fd` were "/", so that a symbolic link in the
// archive can never lead a later entry out of the root. -1 with errno on failure.
int open_parent(int root_fd, const char* rel, char* parent, const char** base) {
    // For "a/b/c", `parent` receives "a/b" and `base` points at "c" inside `rel`. `parent` must
    // have room for the folder part and its zero. The caller owns the returned descriptor.
    const char* slash = std::strrchr(rel, '/');
    if (!slash) {
        *base = rel;
        // A duplicate, so that the caller can close the result without closing `root_fd`.
        return ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    }
    std::size_t n = std::size_t(slash - rel);
    std::memcpy(parent, rel, n);
    parent[n] = '\0';
    *base = slash + 1;
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return int(::syscall(SYS_openat2, root_fd, parent, &how, sizeof how));
}

}  // namespace

void Writer::entry(std::string_view name, std::uint32_t mode, std::string_view data, unsigned rmajor,
                   unsigned rminor) {
    // Each entry gets its own inode number, so readers do not take two entries for hard links of
    // one file.
    std::uint32_t ino = ino_++;
    // Owner, group and modification time are written as 0, so the output depends only on the
    // entries and their order. The name's size counts its ending zero.
    out_ += fmt::format("070701{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}", ino,
                        mode, 0, 0, (mode & S_IFMT) == S_IFDIR ? 2 : 1, 0, data.size(), 0, 0, rmajor, rminor,
                        name.size() + 1, 0);
    out_ += name;
    out_.push_back('\0');
    pad4(out_);
    out_ += data;
    pad4(out_);
}

void Writer::dir(std::string_view name, mode_t perm) { entry(name, S_IFDIR | (perm & 07777), {}); }
void Writer::file(std::string_view name, std::string_view data, mode_t perm) {
    entry(name, S_IFREG | (perm & 07777), data);
}
// The target is stored as the entry's data, without an ending zero.
void Writer::symlink(std::string_view name, std::string_view target) { entry(name, S_IFLNK | 0777, target); }
void Writer::char_device(std::string_view name, unsigned major, unsigned minor, mode_t perm) {
    entry(name, S_IFCHR | (perm & 07777), {}, major, minor);
}

// Call it once, after the last entry: the buffer is moved out of the writer.
std::string Writer::finish() {
    entry("TRAILER!!!", 0, {});
    return std::move(out_);
}

// Returns true only on reaching the trailer entry; what follows that is ignored. On failure,
// entries already created stay in place.
bool unpack(int root_fd, const char* data, std::size_t size, UnpackError* error) {
    std::size_t pos = 0;
    char name[4096];
    char target[4096];
    for (;;) {
        if (size - pos < header_size || std::memcmp(data + pos, "07070", 5) != 0 ||
            (data[pos + 5] != '1' && data[pos + 5] != '2')) {
            set_what(error, 0, "bad cpio header");
            return false;
        }
        std::uint32_t f[13];
        for (int i = 0; i < 13; ++i) {
            if (!hex8(data + pos + 6 + 8 * i, &f[i])) {
                set_what(error, 0, "bad cpio header");
                return false;
            }
        }
        std::uint32_t mode = f[1], uid = f[2], gid = f[3], filesize = f[6], rmajor = f[9], rminor = f[10],
                      namesize = f[11];
        std::size_t name_at = pos + header_size;
        // The size counts the ending zero, so 0 is malformed, and a name above 4096 bytes would
        // not fit `name`.
        if (namesize == 0 || namesize > sizeof name || size - name_at < namesize) {
            set_what(error, 0, "bad cpio name");
            return false;
        }
        std::size_t data_at = up4(name_at + namesize);
        // Rounding up can carry `data_at` past the end, so that is tested before the subtraction,
        // which would otherwise wrap.
        if (data_at > size || size - data_at < filesize) {
            set_what(error, 0, "truncated cpio archive");
            return false;
        }
        std::memcpy(name, data + name_at, namesize);
        // Sets the terminator whatever the archive held there; the string calls below rely on it.
        name[namesize - 1] = '\0';
        // Moves on before the entry is handled, so the `continue` below lands on the next header.
        pos = up4(data_at + filesize);
        if (std::strcmp(name, "TRAILER!!!") == 0) return true;

        const char* rel = name;
        while (*rel == '/') ++rel;
        while (rel[0] == '.' && rel[1] == '/') rel += 2;
        if (*rel == '\0' || std::strcmp(rel, ".") == 0) continue;  // the root itself
        // openat2 confines only the parent's path; the last part goes straight to the *at calls,
        // where ".." would name a folder above.
        if (!safe_name(rel)) {
            set_what(error, 0, rel);
            return false;
        }
        const char* body = data + data_at;
        mode_t perm = mode & 07777;
        const char* base = rel;
        // `target` serves as scratch space for the parent's path here and is free again before a
        // symbolic link's target needs it.
        int dir_fd = open_parent(root_fd, rel, target, &base);
        // An empty `base` comes from a name ending in "/", such as "a/b/".
        if (dir_fd < 0 || *base == '\0') {
            set_what(error, dir_fd < 0 ? errno : 0, rel);
            if (dir_fd >= 0) ::close(dir_fd);
            return false;
        }
        int rc = 0;
        switch (mode & S_IFMT) {
            case S_IFDIR:
                // A folder that already exists is accepted and keeps its mode.
                rc = ::mkdirat(dir_fd, base, perm);
                if (rc == 0) rc = ::fchmodat(dir_fd, base, perm, 0);  // past the umask
                else if (errno == EEXIST) rc = 0;
                break;
            case S_IFREG: {
                // O_NOFOLLOW makes the open fail on an existing symbolic link instead of writing
                // through it. An existing regular file is emptied and rewritten.
                int fd = ::openat(dir_fd, base, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
                if (fd < 0) {
                    rc = -1;
                    break;
                }
                bool ok = write_whole(fd, body, filesize) && ::fchmod(fd, perm) == 0;
                // close may change errno, so the first failure's value is kept for the report.
                int saved = errno;
                ::close(fd);
                if (!ok) {
                    errno = saved;
                    rc = -1;
                }
                break;
            }
            case S_IFLNK:
                // Room for the ending zero is needed, so the longest accepted target is 4095
                // bytes.
                if (filesize >= sizeof target) {
                    ::close(dir_fd);
                    set_what(error, ENAMETOOLONG, rel);
                    return false;
                }
                std::memcpy(target, body, filesize);
                target[filesize] = '\0';
                rc = ::symlinkat(target, dir_fd, base);
                break;
            case S_IFCHR:
            case S_IFBLK:
            case S_IFIFO:
            case S_IFSOCK:
                rc = ::mknodat(dir_fd, base, (mode & S_IFMT) | perm, makedev(rmajor, rminor));
                if (rc == 0) rc = ::fchmodat(dir_fd, base, perm, 0);  // past the umask
                break;
            default:
                ::close(dir_fd);
                set_what(error, 0, rel);
                return false;
        }
        if (rc != 0) {
            int saved = errno;
            ::close(dir_fd);
            set_what(error, saved, rel);
            return false;
        }
        // Changes a symbolic link itself, not what it points to. The result is not checked: if the
        // change is refused, the entry keeps its owner and unpacking goes on.
        if (uid != 0 || gid != 0) ::fchownat(dir_fd, base, uid, gid, AT_SYMLINK_NOFOLLOW);
        ::close(dir_fd);
    }
}

util::Result<void> unpack_to(int root_fd, std::string_view archive) {
    UnpackError e;
    if (unpack(root_fd, archive.data(), archive.size(), &e)) return {};
    // A system call's failure keeps its errno in the error; a malformed archive becomes
    // invalid_data.
    if (e.err != 0) return util::fail(util::sys_error(e.err, fmt::format("unpack {}", e.what)));
    return util::fail(util::Kind::invalid_data, fmt::format("unpack: {}", e.what));
}

}  // namespace zarv_vmm::cpio
