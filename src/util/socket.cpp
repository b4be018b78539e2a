/*
 * Makes, connects and accepts stream sockets, handing failures back as error values. Paths pass
 * through `address` first, so one that cannot be used fails before anything is created. `listen`
 * has two ways to the same result, binding in place or in a private folder followed by a rename,
 * and in both the mode is set before the socket starts listening. `connect` bounds its wait with a
 * socket option, `connect_within` with poll and a deadline.
 */
#include "util/socket.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace util::socket {

namespace fs = std::filesystem;

Result<sockaddr_un> address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // On Linux an address that begins with a NUL names an abstract socket, outside the file
    // system, so an empty path must not get through.
    if (p.empty()) return fail(Kind::invalid_input, "empty socket path");
    if (p.find('\0') != std::string::npos) return fail(Kind::invalid_input, "socket path holds a NUL character");
    // The NUL needs a byte as well: with Linux's 108-byte field, 107 bytes is the longest path
    // accepted.
    if (p.size() >= sizeof addr.sun_path)
        return fail(Kind::invalid_input, fmt::format("socket path too long ({} bytes, at most {}): {}", p.size(),
                                                     sizeof addr.sun_path - 1, p));
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

namespace {

Result<void> bind_to(int fd, const std::string& path) {
    auto addr = address(path);
    if (!addr) return fail(addr.error());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail_errno(errno, path);
    return {};
}

// The private folder the socket is born in; removed with whatever is left in it.
struct BirthFolder {
    std::string path;
    UniqueFd fd;
    // The path is set only once the folder exists. After a successful rename the unlink finds
    // nothing, and the rmdir takes away the empty folder.
    ~BirthFolder() {
        if (path.empty()) return;
        ::unlink((path + "/s").c_str());
        ::rmdir(path.c_str());
    }
};

}  // namespace

Result<UniqueFd> listen(const fs::path& path, ListenOptions options) {
    // Clients will connect by this path, so it has to fit an address even though the bind below
    // uses another name.
    ZARV_TRY(address(path));
    // Only a socket is ours to replace; anything else at the path is somebody's file.
    struct stat st;
    // lstat does not follow links, so a symbolic link is refused here even when it points to a
    // socket.
    if (!options.replace_any && ::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
        return fail(Kind::already_exists, fmt::format("{} exists and is not a socket", path.string()));

    fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    int type = SOCK_STREAM | SOCK_CLOEXEC | (options.nonblock ? SOCK_NONBLOCK : 0);

    // In a folder only this user can enter, nobody else can reach the socket before its mode is
    // set: it is bound in place, through the folder's descriptor so the folder checked is the one
    // bound in. That saves a folder made, a rename and a removal (each a journal write here).
    UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat fst{};
    std::string name = path.filename().string();
    std::string in_folder = folder ? fmt::format("/proc/self/fd/{}/{}", folder.get(), name) : std::string();
    // Binding in place needs a folder owned by this user with no group or other bits (0700 & 077
    // is 0, 0750 & 077 is 050) and a name that is still free. bind fails on a name that exists, so
    // an earlier socket sends control to the rename below, which can replace it. The fstatat comes
    // last because errno is read straight after it.
    if (folder && ::fstat(folder.get(), &fst) == 0 && fst.st_uid == ::geteuid() && (fst.st_mode & 077) == 0 &&
        !name.empty() && name != "." && name != ".." && in_folder.size() < sizeof(sockaddr_un::sun_path) &&
        ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        UniqueFd fd(::socket(AF_UNIX, type, 0));
        if (!fd) return fail_errno(errno, "socket");
        if (auto r = bind_to(fd.get(), in_folder); !r)
            return fail(with_context(r.error(), path.string()));
        if (::fchmodat(folder.get(), name.c_str(), 0600, 0) != 0 || ::listen(fd.get(), options.backlog) != 0) {
            // Saved first, because the unlink may overwrite errno.
            int err = errno;
            ::unlinkat(folder.get(), name.c_str(), 0);
            return fail_errno(err, path.string());
        }
        return fd;
    }

    // From here on, each return runs the destructor, which removes the temporary folder.
    BirthFolder birth;
    std::string tmpl = (parent / ".sock-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail_errno(errno, parent.string());  // mkdtemp makes it 0700
    birth.path = tmpl;
    birth.fd = UniqueFd(::open(tmpl.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!birth.fd) return fail_errno(errno, tmpl);

    UniqueFd fd(::socket(AF_UNIX, type, 0));
    if (!fd) return fail_errno(errno, "socket");
    // The folder's own name can be too long where the final one is not; its descriptor is short.
    std::string inside = tmpl + "/s";
    if (inside.size() >= sizeof(sockaddr_un::sun_path)) inside = fmt::format("/proc/self/fd/{}/s", birth.fd.get());
    if (auto r = bind_to(fd.get(), inside); !r) return fail(with_context(r.error(), path.string()));
    if (::fchmodat(birth.fd.get(), "s", 0600, 0) != 0) return fail_errno(errno, path.string());
    // The folder lies beside the target, and the rename replaces an earlier socket in one step.
    // The binding follows the inode and not the name, so connecting to the new path reaches this
    // socket.
    if (::renameat(birth.fd.get(), "s", AT_FDCWD, path.c_str()) != 0) return fail_errno(errno, path.string());
    if (::listen(fd.get(), options.backlog) != 0) return fail_errno(errno, path.string());
    return fd;
}

Result<UniqueFd> connect(const fs::path& path, std::chrono::milliseconds timeout) {
    sockaddr_un addr = ZARV_TRY(address(path));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail_errno(errno, "socket");
    // A unix connect waits for room in the listener's backlog up to the send time-out.
    if (timeout.count() > 0) {
        // 1500 ms becomes 1500000 µs, split into 1 s and 500000 µs.
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        // An expired send time-out shows up as EAGAIN; with no time-out set, the same errno is
        // passed on as it is.
        if (timeout.count() > 0 && (err == EAGAIN || err == EWOULDBLOCK))
            return std::unexpected(Error{Kind::timed_out, err, fmt::format("{}: connect timed out", path.string())});
        return fail_errno(err, path.string());
    }
    if (timeout.count() > 0) {
        // The option would otherwise stay on the returned socket and limit the caller's own sends.
        timeval none{0, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    }
    return fd;
}

Result<void> connect_within(int fd, const sockaddr* to, socklen_t len, std::chrono::milliseconds limit,
                            std::string_view context) {
    if (::connect(fd, to, len) != 0) {
        // EINPROGRESS means the connect goes on in the background; a connect that succeeds at once
        // skips the wait altogether.
        if (errno != EINPROGRESS) return fail_errno(errno, context);
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int wait = -1;
            if (limit.count() > 0) {
                // Rounded up, so that 0.4 ms left waits 1 ms; rounded down, it would make poll
                // return at once and the loop spin until the deadline.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return fail(Kind::timed_out, "connection timed out");
                // The cap keeps the value within an int. A poll that ends at the cap just goes
                // round again, and the deadline still decides.
                wait = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
            }
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, wait);
            if (n > 0) break;
            if (n < 0 && errno != EINTR) return fail_errno(errno, "poll");
        }
        // poll also wakes when the connect has failed, so the outcome has to be read from
        // SO_ERROR.
        int err = 0;
        socklen_t err_len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
        if (err != 0) return fail_errno(err, context);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno(errno, "fcntl");
    return {};
}

Result<UniqueFd> accept(int listener) {
    for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return UniqueFd(c);
        int err = errno;
        // ECONNABORTED concerns one client that left before it was accepted; the listener still
        // works.
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // Out of descriptors or memory: a pause rather than a spin on the same failure.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Error e = sys_error(err, "accept");
            e.kind = Kind::would_block;
            return std::unexpected(std::move(e));
        }
        Error e = sys_error(err, "accept");
        if (err == EAGAIN || err == EWOULDBLOCK) e.kind = Kind::would_block;
        return std::unexpected(std::move(e));
    }
}

}  // namespace util::socket
