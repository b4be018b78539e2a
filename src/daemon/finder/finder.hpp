// The Finder share: the container-files server's socket in the per-user state folder, its
// accept thread with the peer check, and its mount in the home folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "daemon/nfs/nfs.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv::daemon {

namespace nfs {

// "{home}/.zarv/files/nfs.sock", with the flavour's state folder.
std::filesystem::path socket_path(const std::filesystem::path& home);
// "{home}/Zarv", with the flavour's display name.
std::filesystem::path mount_point(const std::filesystem::path& home);
// The mount options for a socket; "the files socket's path cannot be passed to mount_nfs" when
// the path is not UTF-8 or holds a comma.
util::Result<std::string> mount_options(const std::filesystem::path& socket);

// A bound files socket and its accept thread "zarv-nfs". Each connection from the superuser or
// this process's user gets its own detached "zarv-nfs-conn" thread; any other is closed at once.
class Listener {
public:
    // Removes whatever file is at `socket`, binds there and sets the file's mode to 0600.
    static util::Result<std::unique_ptr<Listener>> start(const std::filesystem::path& socket,
                                                         std::shared_ptr<FileSource> files,
                                                         std::shared_ptr<Handles> handles);
    // Stops accepting. Connections already served run on until their peers hang up.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    Listener() = default;
    std::filesystem::path path_;
    util::UniqueFd fd_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

// Whether a connected unix peer may use the server: the superuser or this process's user.
bool peer_allowed(int conn);

// Force-unmounts the mount point in HOME; ignores every failure, does nothing without HOME.
void unmount();

}  // namespace nfs

// What the share's start reads from the environment.
struct FinderConfig {
    std::optional<std::filesystem::path> home;  // HOME
    bool no_finder = false;                     // ZARV_NO_FINDER set, to any value

    static FinderConfig from_env();
};

// What the share's start did; every outcome is also logged.
struct FinderOutcome {
    std::unique_ptr<nfs::Listener> server;  // none when the server could not be set up
    std::optional<std::string> server_error;
    bool mounted = false;
    std::optional<std::string> mount_error;  // the mount was tried and failed
};

// Sets up the server in the home folder and, unless told not to, mounts it.
FinderOutcome start_finder(std::shared_ptr<nfs::FileSource> files, const FinderConfig& config);

// The daemon's start of file sharing: reports through the log only; the server runs for the
// rest of the process.
void finder(std::shared_ptr<nfs::FileSource> files);

}  // namespace zarv::daemon
