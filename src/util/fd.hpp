// UniqueFd owns a file descriptor from the call that returned it; plus whole-buffer I/O on one.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and reports the result, where it matters (a file just written).
    Result<void> close();

private:
    int fd_ = -1;
};

// Writes every byte, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::string_view data);
// One read, retried on EINTR: 0 means the end of the input.
Result<std::size_t> read_some(int fd, std::span<char> buf);
// Exactly buf.size() bytes, or unexpected_eof.
Result<void> read_exact(int fd, std::span<char> buf);
// Everything up to the end, at most `limit` bytes (invalid_data past it).
Result<std::string> read_to_end(int fd, std::size_t limit = std::size_t(-1));

Result<std::string> read_file(const std::string& path, std::size_t limit = std::size_t(-1));

}  // namespace util
