#include "runtime/tarout.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "runtime/confined.hpp"
#include "runtime/oci.hpp"
#include "util/fd.hpp"

namespace agent::runtime::tarout {

using util::Kind;
using util::UniqueFd;

namespace {

constexpr std::string_view MTAB_TARGET = "/proc/mounts";

enum class Omit { nothing, runtime_entries, mount_points };

struct Writer {
    struct archive* a = archive_write_new();
    const Sink* sink;
    std::string error;
    Omit omit = Omit::nothing;
    int upperfd = -1;                       // the container's layer (runtime_entries)
    const std::vector<int>* lowers = nullptr;  // the image's layers, top-most first
    // The container's /etc/passwd and /etc/group, whose names go beside the owners' numbers.
    std::optional<std::string> passwd, group;
    std::map<std::pair<bool, std::uint32_t>, std::optional<std::string>> names;
    // Files with more than one name: the archive's name of the first one written.
    std::map<std::pair<dev_t, ino_t>, std::string> linked;
    ~Writer() { archive_write_free(a); }
};

la_ssize_t write_cb(struct archive*, void* data, const void* buf, size_t n) {
    auto* w = static_cast<Writer*>(data);
    auto r = (*w->sink)(std::string_view(static_cast<const char*>(buf), n));
    if (!r) {
        w->error = r.error().text();
        return -1;
    }
    return la_ssize_t(n);
}

util::Result<void> open_writer(Writer& w) {
    archive_write_set_format_pax_restricted(w.a);
    archive_write_set_bytes_per_block(w.a, 10240);
    if (archive_write_open(w.a, &w, nullptr, write_cb, nullptr) != ARCHIVE_OK)
        return util::fail(Kind::other, fmt::format("tar: {}", archive_error_string(w.a)));
    return {};
}

util::Result<void> check(Writer& w, int r) {
    if (r >= ARCHIVE_WARN) return {};
    if (!w.error.empty()) return util::fail(Kind::broken_pipe, w.error);
    const char* m = archive_error_string(w.a);
    return util::fail(Kind::other, fmt::format("tar: {}", m ? m : "write error"));
}

// What an entry is to become in the archive.
enum class Whiteouts { keep, to_oci };

bool empty_dir(int dirfd, const std::string& rel) {
    int fd = ::openat(dirfd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    while (dirent* de = ::readdir(d)) {
        std::string_view n = de->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

// The runtime's own entries in a container's layer, made when the image lacks them: the mount
// points of /dev, /proc, /sys and of the files mounted over /etc/hosts, /etc/hostname and
// /etc/resolv.conf, the empty /.dockerenv and the /etc/mtab link. What is mounted there never
// reaches the layer, so they are no change of the container's and belong in no commit.
// `rel` is the entry's path in the layer, `leaf` its name under `dirfd`.
bool runtime_stub(int dirfd, const std::string& leaf, std::string_view rel) {
    static constexpr std::string_view DIRS[] = {"dev", "proc", "sys"};
    static constexpr std::string_view FILES[] = {".dockerenv", "etc/hostname", "etc/hosts", "etc/resolv.conf"};
    bool dir = std::ranges::find(DIRS, rel) != std::end(DIRS);
    bool link = rel == "etc/mtab";
    if (!dir && !link && std::ranges::find(FILES, rel) == std::end(FILES)) return false;
    struct stat st{};
    if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (link) {
        char target[32];
        ssize_t n = S_ISLNK(st.st_mode) ? ::readlinkat(dirfd, leaf.c_str(), target, sizeof target) : -1;
        return n > 0 && std::string_view(target, std::size_t(n)) == MTAB_TARGET;
    }
    return dir ? S_ISDIR(st.st_mode) && empty_dir(dirfd, leaf) : S_ISREG(st.st_mode) && st.st_size == 0;
}

// The entry at `rel` as the image has it: the top-most lower layer's.
std::optional<struct stat> lower_stat(const std::vector<int>& lowers, const std::string& rel) {
    for (int fd : lowers) {
        struct stat st{};
        if (::fstatat(fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    }
    return std::nullopt;
}

bool runtime_only(int upperfd, const std::string& rel, const std::vector<int>& lowers);

// A folder of the image that the layer holds only because the runtime put its entries in it (/etc
// for its mount points): owner and mode as the image has them, not made opaque, nothing else in it.
bool untouched_dir(int upperfd, const std::string& rel, const std::vector<int>& lowers) {
    struct stat st{};
    if (::fstatat(upperfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
    auto low = lower_stat(lowers, rel);
    if (!low || !S_ISDIR(low->st_mode) || (low->st_mode & 07777) != (st.st_mode & 07777) || low->st_uid != st.st_uid ||
        low->st_gid != st.st_gid)
        return false;
    auto listing = confined::list_dir(upperfd, rel, rel);
    if (!listing) return false;
    char v[2] = {};
    if (::fgetxattr(listing->fd(), "trusted.overlay.opaque", v, 1) == 1 && v[0] == 'y') return false;
    // A folder merely copied up, with nothing in it, is a change as Docker shows it.
    return !listing->names.empty() &&
           std::ranges::all_of(listing->names, [&](const std::string& n) { return runtime_only(upperfd, rel + "/" + n, lowers); });
}

// Left out of the change list and of a commit: the runtime's entries, and folders that hold only them.
bool runtime_only(int upperfd, const std::string& rel, const std::vector<int>& lowers) {
    return runtime_stub(upperfd, rel, rel) || untouched_dir(upperfd, rel, lowers);
}

// What a tree's archive leaves out: for a commit the runtime's entries in the layer; for an
// export the runtime's empty mount points of the files it mounts over, where the image has no
// such file (the container's files as the image and the container made them).
bool omitted(const Writer& w, int dirfd, const std::string& leaf, const std::string& rel) {
    switch (w.omit) {
        case Omit::nothing: return false;
        case Omit::runtime_entries: return runtime_only(w.upperfd, rel, *w.lowers);
        case Omit::mount_points: {
            static constexpr std::string_view FILES[] = {"etc/hostname", "etc/hosts", "etc/resolv.conf"};
            if (std::ranges::find(FILES, rel) == std::end(FILES) || lower_stat(*w.lowers, rel)) return false;
            struct stat st{};
            return ::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
        }
    }
    return false;
}

// The name of a user (or a group) of the container, looked up once.
const std::optional<std::string>& owner_name(Writer& w, bool group, std::uint32_t id) {
    auto [it, fresh] = w.names.try_emplace({group, id});
    const auto& file = group ? w.group : w.passwd;
    // Both files give the number in their third field.
    if (fresh && file) it->second = oci::user_name(std::to_string(id), *file);
    return it->second;
}

std::optional<std::string> read_etc(int rootfd, const char* path) {
    auto fd = confined::open_regular(rootfd, path);
    if (!fd) return std::nullopt;
    auto text = util::read_to_end(fd->get(), 1 << 22);
    if (!text) return std::nullopt;
    return *text;
}

util::Result<void> add(Writer& w, int dirfd, const std::string& leaf, const std::string& name, Whiteouts wo) {
    struct stat st{};
    if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return util::fail_errno(errno, name);
    std::string parent = name.find('/') == std::string::npos ? "" : name.substr(0, name.rfind('/') + 1);
    std::string base = name.substr(parent.size());
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    if (wo == Whiteouts::to_oci && S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) {
        archive_entry_set_pathname(e.get(), (parent + ".wh." + base).c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0);
        archive_entry_set_size(e.get(), 0);
        archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        return check(w, archive_write_header(w.a, e.get()));
    }
    archive_entry_copy_stat(e.get(), &st);
    if (w.passwd || w.group) {
        if (const auto& n = owner_name(w, false, st.st_uid)) archive_entry_copy_uname(e.get(), n->c_str());
        if (const auto& n = owner_name(w, true, st.st_gid)) archive_entry_copy_gname(e.get(), n->c_str());
    }
    archive_entry_set_pathname(e.get(), (S_ISDIR(st.st_mode) && !name.empty() ? name + "/" : name).c_str());
    if (S_ISLNK(st.st_mode)) {
        std::string target(std::size_t(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(dirfd, leaf.c_str(), target.data(), target.size());
        if (n < 0) return util::fail_errno(errno, name);
        target.resize(std::size_t(n));
        archive_entry_set_symlink(e.get(), target.c_str());
        archive_entry_set_size(e.get(), 0);
    }
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(e.get(), 0);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1 && !name.empty()) {
        // The other names of a file already written are links to it, as they are on the disk.
        auto [first, fresh] = w.linked.try_emplace({st.st_dev, st.st_ino}, name);
        if (!fresh) {
            archive_entry_set_hardlink(e.get(), first->second.c_str());
            archive_entry_set_size(e.get(), 0);
            return check(w, archive_write_header(w.a, e.get()));
        }
    }
    UniqueFd file;
    if (S_ISREG(st.st_mode)) {
        // The entry may have been swapped since the stat: a FIFO or a device is never opened.
        file = ZARV_TRY(confined::open_regular_at(dirfd, leaf));
    }
    if (!name.empty()) ZARV_TRY(check(w, archive_write_header(w.a, e.get())));
    if (file) {
        std::string buf(65536, '\0');
        std::uint64_t left = std::uint64_t(st.st_size);
        while (left > 0) {
            auto n = ZARV_TRY(util::read_some(file.get(), std::span<char>(buf.data(), std::min<std::uint64_t>(left, buf.size()))));
            if (n == 0) {
                // The file shrank meanwhile: pad, as tar must, to the size announced.
                std::fill(buf.begin(), buf.end(), '\0');
                n = std::size_t(std::min<std::uint64_t>(left, buf.size()));
            }
            if (archive_write_data(w.a, buf.data(), n) < 0) return check(w, ARCHIVE_FATAL);
            left -= n;
        }
    }
    if (S_ISDIR(st.st_mode)) {
        auto listing = ZARV_TRY(confined::list_dir(dirfd, leaf, name));
        auto& names = listing.names;
        std::sort(names.begin(), names.end());
        if (wo == Whiteouts::to_oci) {
            char v[2] = {};
            if (::fgetxattr(listing.fd(), "trusted.overlay.opaque", v, 1) == 1 && v[0] == 'y') {
                std::unique_ptr<archive_entry, void (*)(archive_entry*)> o(archive_entry_new(), archive_entry_free);
                archive_entry_set_pathname(o.get(), ((name.empty() ? "" : name + "/") + ".wh..wh..opq").c_str());
                archive_entry_set_filetype(o.get(), AE_IFREG);
                archive_entry_set_perm(o.get(), 0);
                archive_entry_set_size(o.get(), 0);
                ZARV_TRY(check(w, archive_write_header(w.a, o.get())));
            }
        }
        util::Result<void> r;
        for (const auto& n : names) {
            std::string child = name.empty() ? n : name + "/" + n;
            if (omitted(w, listing.fd(), n, child)) continue;
            r = add(w, listing.fd(), n, child, wo);
            if (!r) break;
        }
        if (!r) return r;
    }
    return {};
}

}  // namespace

util::Result<void> write_tree(int rootfd, std::string_view path, const std::string& name, const Sink& sink) {
    auto comps = ZARV_TRY(confined::components(path, true));
    Writer w;
    w.sink = &sink;
    w.passwd = read_etc(rootfd, "etc/passwd");
    w.group = read_etc(rootfd, "etc/group");
    ZARV_TRY(open_writer(w));
    if (comps.empty()) {
        UniqueFd root(::openat(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) return util::fail_errno(errno, "open the root");
        ZARV_TRY(add(w, root.get(), ".", name, Whiteouts::keep));
    } else if (path.ends_with("/.")) {
        // A folder's contents: the folder the path leads to, through a link inside the root too.
        auto dir = ZARV_TRY(confined::open(rootfd, path, O_RDONLY | O_DIRECTORY));
        ZARV_TRY(add(w, dir.get(), ".", name, Whiteouts::keep));
    } else {
        // The parent is resolved inside the root; the entry itself is taken as it is.
        auto parent = ZARV_TRY(confined::open(rootfd, confined::join(comps, comps.size() - 1), O_RDONLY | O_DIRECTORY));
        ZARV_TRY(add(w, parent.get(), comps.back(), name, Whiteouts::keep));
    }
    return check(w, archive_write_close(w.a));
}

util::Result<void> write_root(int rootfd, const std::vector<int>& lowerfds, const Sink& sink) {
    Writer w;
    w.sink = &sink;
    w.omit = Omit::mount_points;
    w.lowers = &lowerfds;
    ZARV_TRY(open_writer(w));
    UniqueFd root(::openat(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return util::fail_errno(errno, "open the root");
    ZARV_TRY(add(w, root.get(), ".", "", Whiteouts::keep));
    return check(w, archive_write_close(w.a));
}

util::Result<void> write_layer(int upperfd, const std::vector<int>& lowerfds, const Sink& sink) {
    Writer w;
    w.sink = &sink;
    w.omit = Omit::runtime_entries;
    w.upperfd = upperfd;
    w.lowers = &lowerfds;
    ZARV_TRY(open_writer(w));
    ZARV_TRY(add(w, upperfd, ".", "", Whiteouts::to_oci));
    return check(w, archive_write_close(w.a));
}

namespace {

void walk_changes(int dirfd, const std::string& rel, const std::vector<int>& lowers, std::string& out) {
    int fd = ::openat(dirfd, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string path = rel.empty() ? n : rel + "/" + n;
        struct stat st{};
        if (::fstatat(dirfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || runtime_only(dirfd, path, lowers)) continue;
        if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) {
            out += "D /" + path + "\n";
            continue;
        }
        out += (lower_stat(lowers, path) ? "C /" : "A /") + path + "\n";
        if (S_ISDIR(st.st_mode)) walk_changes(dirfd, path, lowers, out);
    }
}

}  // namespace

util::Result<std::string> changes(int upperfd, const std::vector<int>& lowerfds) {
    std::string out;
    walk_changes(upperfd, "", lowerfds, out);
    return out;
}

}  // namespace agent::runtime::tarout
