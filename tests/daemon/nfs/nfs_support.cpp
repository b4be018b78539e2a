/*
 * Presents test folders as container file systems and provides the client side for talking to the
 * server over them. A file request passes through open_in, which turns a container id and a path
 * into a descriptor confined to that container's folder; stat, list and read then work on the
 * descriptor. For raw calls, records are built from big-endian words, framed and reassembled by
 * RpcClient, and taken apart by Reader, which reports short replies as test failures. TcpBridge
 * carries the same stream between a loopback port and the server's unix socket. The container
 * table and the pending failure share one mutex, as requests may come from other threads.
 */
#include "daemon/nfs/nfs_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace nfs_test {

namespace fs = std::filesystem;
using zarv::daemon::vmlink::FileInfo;

void FolderSource::add(const std::string& id, const std::string& name, const fs::path& root, bool running) {
    std::lock_guard lock(mu_);
    table_.push_back(Entry{nfs::Container{id, name, running}, root});
}

// Changes only the flag that containers and resolve report. open_in does not look at it, so files
// of a container marked as stopped can still be opened here.
void FolderSource::set_running(const std::string& id, bool running) {
    std::lock_guard lock(mu_);
    for (auto& e : table_)
        if (e.c.id == id) e.c.running = running;
}

// Holds a single failure: a second call before the next file request replaces the first text.
void FolderSource::fail_next(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
}

std::optional<std::string> FolderSource::take_failure() {
    std::lock_guard lock(mu_);
    auto f = std::move(failure_);
    // A moved-from optional still counts as holding a value, so without the reset every later
    // request would fail too.
    failure_.reset();
    return f;
}

std::vector<nfs::Container> FolderSource::containers() {
    std::lock_guard lock(mu_);
    std::vector<nfs::Container> out;
    for (const auto& e : table_) out.push_back(e.c);
    return out;
}

// Tries a full id, then a full name, then an id prefix, after dropping leading slashes. With only
// c1aaaa in the table, "/c1" finds it by prefix; with a second id starting with c1 the same text
// is an invalid_input error.
util::Result<nfs::Container> FolderSource::resolve(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    std::lock_guard lock(mu_);
    for (const auto& e : table_)
        if (e.c.id == text) return e.c;
    for (const auto& e : table_)
        if (e.c.name == text) return e.c;
    const Entry* found = nullptr;
    for (const auto& e : table_) {
        // Every id starts with the empty string, so without this check "/" would match containers
        // by prefix.
        if (!text.empty() && e.c.id.starts_with(text)) {
            if (found) return util::fail(util::Kind::invalid_input, fmt::format("multiple containers match {}", text));
            found = &e;
        }
    }
    if (!found) return util::fail(util::Kind::not_found, fmt::format("No such container: {}", text));
    return found->c;
}

util::Result<util::UniqueFd> FolderSource::open_in(std::string_view id, std::string_view path, int flags) {
    // Comes before the lock below because take_failure locks the same non-recursive mutex. The
    // planned failure is used up even if the container does not exist.
    if (auto f = take_failure()) return util::fail(util::Kind::other, *f);
    fs::path root;
    {
        // The root is copied out under the lock, so the system calls that follow run without
        // holding it.
        std::lock_guard lock(mu_);
        for (const auto& e : table_)
            if (e.c.id == id) root = e.root;
    }
    if (root.empty()) return util::fail(util::Kind::not_found, fmt::format("container {} is not running", id));
    util::UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) return util::fail_errno(errno);
    // Zeroed because openat2 rejects a mode that is set without a flag that creates a file.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // Treats the container's folder as "/": "/etc/hostname" opens below it, and neither ".." nor
    // an absolute symlink leads out of it.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    std::string p(path);
    long fd = ::syscall(SYS_openat2, rootfd.get(), p.c_str(), &how, sizeof how);
    if (fd < 0) return util::fail_errno(errno);
    return util::UniqueFd(static_cast<int>(fd));
}

namespace {
FileInfo info_of(std::string name, const struct stat& st) {
    return FileInfo{std::move(name), st.st_mode, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                    static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}
}  // namespace

util::Result<FileInfo> FolderSource::stat(std::string_view id, std::string_view path) {
    // With these flags a symlink is described as itself and not as its target, and the file needs
    // no read permission.
    auto fd = ZARV_TRY(open_in(id, path, O_PATH | O_NOFOLLOW));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return util::fail_errno(errno);
    std::string name = fs::path(std::string(path)).filename().string();
    // The path "/" has no filename, so the root is given "/" as its name.
    return info_of(name.empty() ? "/" : name, st);
}

util::Result<std::vector<FileInfo>> FolderSource::list(std::string_view id, std::string_view path) {
    // Counted before the open, so failed listings are included.
    ++list_calls_;
    auto fd = ZARV_TRY(open_in(id, path, O_RDONLY | O_DIRECTORY));
    // fdopendir takes over the descriptor and closedir closes it, so the wrapper has to let go of
    // it.
    DIR* d = ::fdopendir(fd.release());
    if (!d) return util::fail_errno(errno);
    std::vector<FileInfo> out;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        // An entry that disappears between readdir and this call is left out and does not fail the
        // whole listing.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(info_of(std::string(n), st));
    }
    ::closedir(d);
    return out;
}

util::Result<std::string> FolderSource::read(std::string_view id, std::string_view path, std::uint64_t offset,
                                             std::uint32_t count) {
    last_read_count_ = count;
    auto fd = ZARV_TRY(open_in(id, path, O_RDONLY));
    std::string buf(count, '\0');
    std::size_t got = 0;
    // pread may return less than asked, so it repeats until the count is reached or 0 marks the
    // end of the file. An offset at or past the end gives an empty string, not an error.
    while (got < count) {
        ssize_t n = ::pread(fd.get(), buf.data() + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0) return util::fail_errno(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    return buf;
}

std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return s;
}

std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }

std::string xdr_opaque(std::string_view data) {
    std::string s = be32(static_cast<std::uint32_t>(data.size()));
    s += data;
    // XDR fields fill whole words: "web" becomes a length of 3, three bytes and one zero, 8 bytes
    // in all. The outer modulo keeps "host" from gaining four needless zeros.
    s.append((4 - data.size() % 4) % 4, '\0');
    return s;
}

std::uint32_t Reader::u32() {
    if (left() < 4) {
        ADD_FAILURE() << "reply too short at " << pos;
        // One past the end, so that later reads fail as well and accepted can tell a short reply
        // from one that was read exactly to its end.
        pos = data.size() + 1;
        return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos + i]);
    pos += 4;
    return v;
}

std::uint64_t Reader::u64() {
    // Read in its own statement because the operands of | have no fixed order, and the high half
    // comes first.
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
}

std::string Reader::opaque() {
    std::uint32_t n = u32();
    if (left() < n) {
        ADD_FAILURE() << "opaque too short";
        pos = data.size() + 1;
        return {};
    }
    std::string s(data.substr(pos, n));
    // Skips the padding too: a length of 5 moves on by 8.
    pos += (n + 3) / 4 * 4;
    return s;
}

std::string call(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc, std::string_view args,
                 std::uint32_t rpcvers) {
    // The AUTH_UNIX body: stamp 0, machine name "host", uid 0, gid 0 and no further groups, 24
    // bytes. With it, the arguments start at byte 64 of the record.
    std::string cred = be32(0) + xdr_opaque("host") + be32(0) + be32(0) + be32(0);
    return be32(xid) + be32(0) + be32(rpcvers) + be32(prog) + be32(vers) + be32(proc) + be32(1) + xdr_opaque(cred) +
           be32(0) + be32(0) + std::string(args);
}

Accepted accepted(std::string_view reply) {
    Reader r{std::string(reply)};
    Accepted a;
    a.xid = r.u32();
    EXPECT_EQ(r.u32(), 1u) << "REPLY";
    EXPECT_EQ(r.u32(), 0u) << "MSG_ACCEPTED";
    EXPECT_EQ(r.u32(), 0u) << "verifier AUTH_NONE";
    EXPECT_EQ(r.u32(), 0u) << "empty verifier";
    a.accept = r.u32();
    // After a short reply pos lies past the end, where substr would throw.
    if (r.pos <= reply.size()) a.result = std::string(reply.substr(r.pos));
    return a;
}

RpcClient RpcClient::connect(const fs::path& socket) {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies one byte less than the field holds, so the zeroed last byte still ends the string.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ADD_FAILURE() << "connect " << socket << ": " << std::strerror(errno);
    return RpcClient(std::move(fd));
}

bool RpcClient::send_record(std::string_view record) {
    // Sends the record as one fragment: the top bit marks it as the last, so 64 bytes give
    // 0x80000040.
    std::string frame = be32(static_cast<std::uint32_t>(record.size()) | 0x80000000U);
    frame += record;
    return util::write_all(fd_.get(), frame).has_value();
}

// Joins fragments until one has the top bit set; the other 31 bits are its length. If the stream
// ends inside a record, the part already read is dropped.
std::optional<std::string> RpcClient::recv_record() {
    std::string out;
    for (;;) {
        char mark[4];
        if (!util::read_exact(fd_.get(), mark)) return std::nullopt;
        std::uint32_t w = 0;
        for (char c : mark) w = (w << 8) | static_cast<unsigned char>(c);
        std::string frag(w & 0x7FFFFFFFU, '\0');
        if (!util::read_exact(fd_.get(), frag)) return std::nullopt;
        out += frag;
        if (w & 0x80000000U) return out;
    }
}

std::optional<std::string> RpcClient::roundtrip(std::string_view record) {
    if (!send_record(record)) return std::nullopt;
    return recv_record();
}

namespace {

util::UniqueFd connect_unix(const fs::path& socket) {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// Copies both ways until either side ends or the bridge stops.
void relay(util::UniqueFd a, util::UniqueFd b, const std::atomic<bool>& stop) {
    std::vector<char> buf(1 << 16);
    pollfd fds[2] = {{a.get(), POLLIN, 0}, {b.get(), POLLIN, 0}};
    while (!stop.load()) {
        // The timeout lets the loop look at stop at least every 100 ms while both sides are
        // silent.
        int n = ::poll(fds, 2, 100);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
            // The end of one side ends both directions, because returning closes the two
            // descriptors the function owns.
            if (got <= 0) return;
            if (!util::write_all(fds[1 - i].fd, std::string_view(buf.data(), static_cast<std::size_t>(got)))) return;
        }
    }
}

}  // namespace

TcpBridge::TcpBridge(fs::path socket) : socket_(std::move(socket)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname reads back, so tests running
    // together do not collide.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            // Checked after accept because the thread sleeps there, and the destructor's shutdown
            // is what wakes it.
            if (stop_.load()) {
                if (c >= 0) ::close(c);
                return;
            }
            if (c < 0) continue;
            util::UniqueFd tcp(c);
            util::UniqueFd up = connect_unix(socket_);
            if (!up) continue;
            std::lock_guard lock(mu_);
            relays_.emplace_back([this, tcp = std::move(tcp), up = std::move(up)]() mutable {
                relay(std::move(tcp), std::move(up), stop_);
            });
        }
    });
}

TcpBridge::~TcpBridge() {
    // Set before the shutdown so that the woken thread finds it. That thread is joined before the
    // relays, since it is the one that adds to their list.
    stop_.store(true);
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : relays_) t.join();
}

// The path directly follows the host, so it must start with a slash. Both ports are the same
// because one socket serves NFS and MOUNT; naming them spares libnfs a portmapper query.
std::string nfs_url(std::uint16_t port, const std::string& path) {
    return fmt::format("nfs://127.0.0.1{}?nfsport={}&mountport={}&version=3", path, port, port);
}

}  // namespace nfs_test
