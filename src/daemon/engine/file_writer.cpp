/*
 * Prepares new content in a temporary file and then exchanges its name with the target's, so the
 * target's name is not given to a half-written file. A suitable leftover temporary is read into
 * scratch and only its differing pages are rewritten; otherwise a fresh file is written whole. The
 * order matters: write, cut to length, sync, swap, sync the folder. Nothing here locks, so calls
 * that share a temporary path or a scratch buffer must not overlap.
 */
#include "daemon/engine/file_writer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "util/fd.hpp"

namespace zarv::daemon::engine {

namespace {

constexpr std::size_t PAGE = 4096;

// pwrite may take fewer bytes than asked, so the loop moves on by what was written; an interrupted
// call is repeated.
util::Result<void> write_at(int fd, std::string_view data, off_t at) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail_errno(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return {};
}

// The file's first `size` bytes into `out`; fewer when it is shorter.
util::Result<void> read_into(int fd, std::size_t size, std::string& out) {
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail_errno(errno);
        }
        // End of file before `size` bytes; the final resize cuts the buffer to what was read.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return {};
}

// Writes the pages of `bytes` that differ from `was`, what the file holds now.
util::Result<void> write_changes(int fd, std::string_view bytes, std::string_view was) {
    // `page` is a byte offset. A page the old content does not wholly cover counts as different,
    // and that test comes first because substr throws on an offset past the end.
    auto differs = [&](std::size_t page) {
        std::size_t len = std::min(PAGE, bytes.size() - page);
        return page + len > was.size() || bytes.substr(page, len) != was.substr(page, len);
    };
    for (std::size_t at = 0; at < bytes.size();) {
        if (!differs(at)) {
            at += PAGE;
            continue;
        }
        // Neighbouring changed pages go out in one write. With 10000 bytes and changes in the
        // pages at 4096 and 8192, end reaches 12288, is clipped to 10000, and 5904 bytes are
        // written.
        std::size_t end = at + PAGE;
        while (end < bytes.size() && differs(end)) end += PAGE;
        end = std::min(end, bytes.size());
        ZARV_TRY(write_at(fd, bytes.substr(at, end - at), static_cast<off_t>(at)));
        at = end;
    }
    return {};
}

}  // namespace

util::Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                std::string_view bytes, std::string& scratch) {
    util::UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::optional<std::string_view> was;
    if (fd) {
        struct stat st {};
        // Writing through a file with a second name would change that other file too, hence the
        // link count.
        bool ours = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                    st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600;
        // What the file holds, read back rather than remembered: whatever wrote it, the pages
        // left as they are hold the new content's bytes.
        if (ours && static_cast<std::uint64_t>(st.st_size) <= 2 * bytes.size() + PAGE) {
            // `was` points into scratch, which must stay untouched until the length check below.
            if (read_into(fd.get(), static_cast<std::size_t>(st.st_size), scratch)) was = scratch;
        }
        if (!was) fd = util::UniqueFd();
    }
    // The unlink result is not needed: O_EXCL makes the open fail if the name still exists.
    if (!fd) {
        ::unlink(tmp.c_str());
        fd = util::UniqueFd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return util::fail_errno(errno, tmp.string());
    }
    if (auto r = was ? write_changes(fd.get(), bytes, *was) : write_at(fd.get(), bytes, 0); !r)
        return util::fail(util::with_context(r.error(), tmp.string()));
    // Without the cut, the tail of a longer old content would follow the new bytes.
    if (was && was->size() > bytes.size() && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        return util::fail_errno(errno, tmp.string());
    // Must precede the swap, or a crash could leave the target's name on content not yet on disk.
    if (::fsync(fd.get()) != 0) return util::fail_errno(errno, tmp.string());
    if (auto r = fd.close(); !r) return util::fail(util::with_context(r.error(), tmp.string()));
    // No file yet, or a file system that cannot swap: a plain rename, which drops the old file.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0 &&
        ::rename(tmp.c_str(), target.c_str()) != 0)
        return util::fail_errno(errno, target.string());
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    util::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The swap is already done, so a failure to sync the folder is not reported.
    if (dfd) ::fsync(dfd.get());
    return {};
}

}  // namespace zarv::daemon::engine
