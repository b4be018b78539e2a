/*
 * Serves container files over NFS on a unix socket and mounts that share in the home folder.
 * finder reads the environment and calls start_finder, which prepares a private folder, starts the
 * listener and then mounts. The socket must be listening before the mount, which connects to it. A
 * server failure ends the start, while a mount failure leaves the server running. The listener and
 * its accept thread share a stop flag, and each admitted connection is served on its own thread.
 */
#include "daemon/finder/finder.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/flavor.hpp"
#include "diag/log.hpp"
#include "platform/mount.hpp"
#include "util/file.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon {

namespace fs = std::filesystem;
using util::Kind;

namespace nfs {

fs::path socket_path(const fs::path& home) { return home / flavor::STATE_DIR.get() / "files" / "nfs.sock"; }

fs::path mount_point(const fs::path& home) { return home / flavor::DISPLAY.get(); }

util::Result<std::string> mount_options(const fs::path& socket) {
    const std::string& p = socket.native();
    // The options form one comma-separated text, so a comma in the path would end the option early
    // and start another.
    if (!util::valid_utf8(p) || p.find(',') != std::string::npos)
        return util::fail(Kind::invalid_input, "the files socket's path cannot be passed to mount_nfs");
    // The same socket stands for both the NFS and the mount port. With soft and the short retry
    // limits, calls fail instead of hanging when the server is gone; noac keeps attributes from
    // being cached.
    return fmt::format("vers=3,proto=ticotsord,port={},mountport={},rdonly,nolocks,soft,intr,timeo=10,retrans=2,noac", p,
                       p);
}

bool peer_allowed(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A failed or short answer counts as a refusal, so a peer whose user is unknown never gets in.
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == 0 || cred.uid == ::geteuid();
}

namespace {

void accept_loop(int listener, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<FileSource> files,
                 std::shared_ptr<Handles> handles) {
    while (!stop->load()) {
        auto c = util::socket::accept(listener);
        if (!c) {
            // Only would_block is retried. Any other accept error ends the thread, as does the
            // stop flag.
            if (stop->load() || c.error().kind != Kind::would_block) return;
            continue;
        }
        // Owns the descriptor until serve takes it over; for a refused peer it closes the
        // connection at the continue.
        auto conn = std::make_shared<util::UniqueFd>(std::move(*c));
        if (!peer_allowed(conn->get())) continue;
        // A thread that cannot start drops the connection with the lambda that owns it.
        (void)util::spawn_detached("zarv-nfs-conn", [conn, files, handles]() mutable {
            (void)serve(std::move(*conn), std::move(files), std::move(handles));
        });
    }
}

}  // namespace

util::Result<std::unique_ptr<Listener>> Listener::start(const fs::path& socket, std::shared_ptr<FileSource> files,
                                                        std::shared_ptr<Handles> handles) {
    util::UniqueFd fd = ZARV_TRY(util::socket::listen(socket, {.replace_any = true}));

    std::unique_ptr<Listener> l(new Listener());
    l->path_ = socket;
    l->stop_ = std::make_shared<std::atomic<bool>>(false);
    l->thread_ = ZARV_TRY(util::spawn("zarv-nfs", [fd = fd.get(), stop = l->stop_, files = std::move(files),
                                                   handles = std::move(handles)] {
        accept_loop(fd, stop, files, handles);
    }));
    // The thread holds only the number of the descriptor, which the move does not change. Until
    // here the local fd owns the socket, so a failed spawn closes it on return.
    l->fd_ = std::move(fd);
    return l;
}

// The order matters: the flag is set first so that the woken loop sees it, then the thread is
// joined. fd_ closes only after this body, so its number cannot be reused while the thread still
// accepts on it.
Listener::~Listener() {
    if (stop_) stop_->store(true);
    // Wakes the blocked accept.
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

void unmount() {
    auto home = util::env("HOME");
    if (!home) return;
    platform::mount::unmount(mount_point(*home));
}

}  // namespace nfs

FinderConfig FinderConfig::from_env() {
    FinderConfig c;
    if (auto home = util::env("HOME")) c.home = fs::path(*home);
    c.no_finder = util::env("ZARV_NO_FINDER").has_value();
    return c;
}

namespace {

util::Result<std::unique_ptr<nfs::Listener>> open_server(const FinderConfig& config,
                                                         std::shared_ptr<nfs::FileSource> files) {
    if (!config.home) return util::fail(Kind::not_found, "HOME is not set");
    fs::path socket = nfs::socket_path(*config.home);
    if (!socket.has_parent_path()) return util::fail(Kind::invalid_input, "no folder for the files socket");
    fs::path folder = socket.parent_path();
    ZARV_TRY(util::create_dirs(folder, 0777));
    // Checked before the mode is set, so that nobody else's folder (or a link's target) is changed.
    struct stat st;
    // lstat looks at a link itself, so a link to a folder fails the folder test below.
    if (::lstat(folder.c_str(), &st) != 0) return util::fail_errno(errno, folder.string());
    if (st.st_uid != ::geteuid())
        return util::fail(Kind::permission_denied, fmt::format("{} belongs to another user", folder.string()));
    if (!S_ISDIR(st.st_mode)) return util::fail(Kind::already_exists, fmt::format("{}: not a folder", folder.string()));
    // Takes back the wide mode used at creation, so that other users cannot reach the socket
    // through the folder.
    if (::chmod(folder.c_str(), 0700) != 0) return util::fail_errno(errno, folder.string());
    return nfs::Listener::start(socket, std::move(files), std::make_shared<nfs::Handles>());
}

util::Result<void> mount_share(const FinderConfig& config, const fs::path& socket) {
    if (!config.home) return util::fail(Kind::not_found, "HOME is not set");
    fs::path at = nfs::mount_point(*config.home);
    // Built before the unmount, so that a path that cannot be mounted leaves an existing mount
    // alone.
    std::string options = ZARV_TRY(nfs::mount_options(socket));
    // A mount left behind by an earlier daemon goes first.
    platform::mount::unmount(at);
    ZARV_TRY(util::create_dirs(at, 0777));
    return platform::mount::mount_nfs(options, socket, at);
}

}  // namespace

// When the server fails, no mount is tried. With no_finder set, `mounted` stays false and
// `mount_error` stays empty, which tells a skipped mount from a failed one.
FinderOutcome start_finder(std::shared_ptr<nfs::FileSource> files, const FinderConfig& config) {
    FinderOutcome out;
    auto server = open_server(config, std::move(files));
    if (!server) {
        out.server_error = server.error().text();
        diag::warn("container files off", {{"error", *out.server_error}});
        return out;
    }
    out.server = std::move(*server);
    std::string socket = out.server->path().string();
    if (config.no_finder) {
        diag::info("container files over NFS", {{"at", socket}});
        return out;
    }
    if (auto m = mount_share(config, out.server->path()); !m) {
        out.mount_error = m.error().text();
        diag::warn("Finder mount failed", {{"error", *out.mount_error}, {"nfs", socket}});
        return out;
    }
    out.mounted = true;
    // `home` can be dereferenced here because open_server fails without it.
    diag::info("container files in Finder", {{"at", nfs::mount_point(*config.home).string()}});
    return out;
}

void finder(std::shared_ptr<nfs::FileSource> files) {
    auto out = start_finder(std::move(files), FinderConfig::from_env());
    // The server serves for the rest of the process.
    (void)out.server.release();
}

}  // namespace zarv::daemon
