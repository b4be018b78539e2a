/*
 * Closes owned descriptors and wraps read and write in loops that hide interrupted and partial
 * transfers. The reading functions build on read_some(), so the retry after a signal lives in one
 * place, and read_file() adds only the opening and the owner that closes on each return.
 */
#include "util/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace util {

// The old descriptor is closed before the new one is stored, so fd must not be the one already
// held.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> UniqueFd::close() {
    // Ownership is given up first, so the destructor will not close the same number again, even
    // when this close fails.
    int fd = release();
    if (fd < 0) return {};
    if (::close(fd) != 0 && errno != EINTR) return fail_errno(errno, "close");
    return {};
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        // Without this, a write that accepts nothing would repeat forever.
        if (n == 0) return fail(Kind::write_zero, "failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> read_some(int fd, std::span<char> buf) {
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail_errno(errno);
    }
}

Result<void> read_exact(int fd, std::span<char> buf) {
    while (!buf.empty()) {
        std::size_t n = ZARV_TRY(read_some(fd, buf));
        if (n == 0) return fail(Kind::unexpected_eof, "failed to fill whole buffer");
        buf = buf.subspan(n);
    }
    return {};
}

Result<std::string> read_to_end(int fd, std::size_t limit) {
    std::string out;
    char buf[16384];
    for (;;) {
        std::size_t n = ZARV_TRY(read_some(fd, buf));
        if (n == 0) return out;
        // Tested before appending: with a limit of 10, ten bytes pass and an eleventh fails.
        if (out.size() + n > limit) return fail(Kind::invalid_data, "input too large");
        out.append(buf, n);
    }
}

Result<std::string> read_file(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_errno(errno, path);
    return read_to_end(fd.get(), limit);
}

}  // namespace util
