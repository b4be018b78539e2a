/*
 * Replaces a file's content in one step and creates missing folder chains. The replacement is
 * written to a temporary file, flushed, closed and then renamed over the target, so a reader sees
 * either the old content or the new. For the rename to work, the temporary must be on the target's
 * filesystem.
 */
#include "util/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.hpp"

namespace util {

namespace fs = std::filesystem;

Result<void> write_atomic(const fs::path& target, std::string_view data, const fs::path& tmp, mode_t mode) {
    // A fresh file: a leftover temporary (or a link planted there) must not lend its mode or target.
    ::unlink(tmp.c_str());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail_errno(errno, tmp.string());
    // The error argument is built before unlink runs, so unlink cannot disturb the errno it
    // reports.
    auto cleanup = [&](Error e) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    if (auto r = write_all(fd.get(), data); !r) return cleanup(with_context(r.error(), tmp.string()));
    // Flushed before the rename, or a crash could leave the target's name on incomplete data.
    if (::fsync(fd.get()) != 0) return cleanup(sys_error(errno, tmp.string()));
    if (auto r = fd.close(); !r) return cleanup(with_context(r.error(), tmp.string()));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return cleanup(sys_error(errno, target.string()));
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // This flushes the rename itself; a failure is ignored because the target is already replaced.
    if (dfd) ::fsync(dfd.get());
    return {};
}

Result<void> create_dirs(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(Kind::already_exists, dir.string() + ": not a folder");
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) ZARV_TRY(create_dirs(dir.parent_path(), mode));
    // EEXIST is accepted because another process may create the folder after the stat above.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail_errno(errno, dir.string());
    return {};
}

}  // namespace util
