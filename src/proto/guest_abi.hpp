// What the process guest's "hardware" shows the agent: the places both sides agree on.
// Header-only: the VM layer and the agent both read it.
#pragma once

#include <cstdint>
#include <string>

namespace zarv_proto::guest_abi {

// The machine folder inside the guest, filled by the host before init starts (the stand-in for
// the kernel command line, the firmware tables and the virtio devices).
inline constexpr const char* machine_dir = "/.vm";
inline constexpr const char* cmdline_file = "/.vm/cmdline";      // the kernel command line
inline constexpr const char* memory_file = "/.vm/memory";        // memory size in bytes, decimal
inline constexpr const char* cpus_file = "/.vm/cpus";            // CPU count, decimal
inline constexpr const char* share_dir = "/.vm/share";           // the shared host folder, under its tag
// The host's files: the host shares its root under this tag and init mounts the share at
// `host_root`, so that a host path P is `host_root` followed by P inside the guest. Container
// mounts of host folders name that same place.
inline constexpr const char* host_share_tag = "zarv-mac";
inline constexpr const char* host_root = "/mnt/mac";
// The virtio-socket folder: the host listens on "h<PORT>", the guest on "g<PORT>".
inline constexpr const char* vsock_dir = "/.vm/vsock";
// The data disk, when there is one: a block device as a real machine's first virtio disk.
inline constexpr const char* disk_device = "/dev/vda";

inline std::string host_port_path(std::uint32_t port) {
    return std::string(vsock_dir) + "/h" + std::to_string(port);
}
inline std::string guest_port_path(std::uint32_t port) {
    return std::string(vsock_dir) + "/g" + std::to_string(port);
}

}  // namespace zarv_proto::guest_abi
