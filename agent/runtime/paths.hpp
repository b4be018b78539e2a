// Where the runtime keeps things in the guest. The data root is on the data disk, so layers and
// containers' own files survive a restart of the guest; the run root is in memory.
#pragma once

#include <filesystem>

namespace agent::runtime::paths {

struct Roots {
    std::filesystem::path data = "/var/lib/zarv";  // layers, containers, volumes
    std::filesystem::path run = "/run/zarv";       // bundles, console sockets, crun's state
};

const Roots& roots();
void set_roots(Roots r);

inline std::filesystem::path layers() { return roots().data / "layers"; }
inline std::filesystem::path containers() { return roots().data / "containers"; }
inline std::filesystem::path container(const std::string& id) { return containers() / id; }
inline std::filesystem::path volumes() { return roots().data / "volumes"; }
inline std::filesystem::path bundle(const std::string& id) { return roots().run / "c" / id; }
inline std::filesystem::path crun_root() { return roots().run / "crun"; }
// The containers' init in the guest, and where a container that asks for it sees it.
inline std::filesystem::path init_bin() { return "/usr/sbin/zarv-init"; }
inline constexpr const char* container_init = "/sbin/zarv-init";
// The containers' system-call filter (made by zarv-seccomp-profile).
inline std::filesystem::path seccomp_profile() { return "/usr/share/zarv/seccomp.json"; }

}  // namespace agent::runtime::paths
