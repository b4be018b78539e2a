// Unix stream sockets: the one place that binds, listens, connects and accepts them; and the
// connect of any non-blocking socket within a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace util::socket {

// The address of `path`; a path that does not fit (or holds a NUL) is an error, never cut.
Result<sockaddr_un> address(const std::filesystem::path& path);

struct ListenOptions {
    int backlog = 128;
    bool nonblock = false;  // for a listener driven by poll
    bool replace_any = false;  // the folder is ours alone: whatever is at the path gives way
};

// A listening socket at `path`, mode 0600, made so that nobody can connect before the mode is set
// and the process umask is never touched: in a folder this user alone can enter it is bound in
// place; elsewhere it is bound inside a fresh 0700 folder beside `path` and renamed into place.
// An earlier socket at `path` is replaced; any other file there is an error unless `replace_any`.
Result<UniqueFd> listen(const std::filesystem::path& path, ListenOptions options = {});

// A connected socket, retrying on EINTR. With a `timeout`, a connect that waits for room in a
// full backlog gives up after it (timed_out). Errors keep the errno in `code`.
Result<UniqueFd> connect(const std::filesystem::path& path, std::chrono::milliseconds timeout = {});

// Connects the non-blocking socket `fd` to `to`, waiting at most `limit` (zero: as long as the
// kernel tries), and leaves the socket blocking. Running out of time fails with the kind timed_out
// ("connection timed out"); the system's errors keep their errno, after "context: " when given.
Result<void> connect_within(int fd, const sockaddr* to, socklen_t len, std::chrono::milliseconds limit,
                            std::string_view context = {});

// The next connection (close-on-exec), past interrupted and aborted ones. Out of descriptors or
// memory, it waits 50 ms before it returns the error, so a loop calling it again does not spin;
// that error, and "no connection waiting" on a non-blocking listener, have the kind would_block.
// Any other error means the listener is unusable.
Result<UniqueFd> accept(int listener);

}  // namespace util::socket
