// The first moments of a process guest: what runs between clone and the exec of its init. It runs in
// a child of a many-threaded process, so it allocates nothing and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarv_vmm::launch {

// Everything the child needs, prepared by the parent. Strings are the parent's; the child's copy
// of the address space keeps them valid.
struct Plan {
    int sync_fd = -1;     // a `Go` arrives when the host side is ready (network device made); init waits
    int error_fd = -1;    // close-on-exec: a `Failure` is written here when a step fails
    int console_fd = -1;  // the guest's stdout and stderr; -1: /dev/null
    const char* const* procs_files = nullptr;  // cgroup "tasks" files init joins, `procs_count` of them
    std::size_t procs_count = 0;
    int group_fd = -1;    // a byte arrives once the host has made the cgroup; init waits for it
    const char* root = nullptr;        // host folder on which the guest's root tmpfs is mounted
    const char* initrd = nullptr;      // the cpio archive, mapped (none with a prepared root)
    std::size_t initrd_size = 0;
    // A prepared root: the unpacked archive, a mount of its own; the guest's root is then an
    // overlay of it (`overlay_options`, relative to `run_dir`) with a tmpfs of the guest's on top.
    int prepared_fd = -1;
    const char* run_dir = nullptr;
    const char* overlay_options = nullptr;
    const char* vsock_dir = nullptr;   // host folder of the virtio sockets
    const char* share_source = nullptr;  // host folder shared with the guest, or null
    const char* share_tag = nullptr;
    const char* cmdline = nullptr;
    const char* memory_text = nullptr;  // memory size in bytes, decimal
    const char* cpus_text = nullptr;
    unsigned disk_major = 0, disk_minor = 0;  // the data disk's loop device
    bool disk = false;
};

// What the host sends init when the machine's devices are ready: the guest's addresses on its NAT
// network, as a DHCP server would hand them out (address 0: no network device).
struct Go {
    char tag = 'g';
    unsigned char prefix = 0;
    std::uint32_t address = 0, gateway = 0;  // network order
};

// Gives the interface `name` its IPv4 address and mask (network order), then brings it up: the
// mask is in place before the device is, so no wider route than its own ever exists. Without
// allocating (the launcher calls it after the clone): 0, or the errno with `step` naming what failed.
int set_up_interface(const char* name, std::uint32_t address, std::uint32_t mask, const char** step);

// What the launcher reports on the error pipe: first the guest init's pid, then, only when a
// step fails, the errno and the step, in fixed room.
struct Report {
    enum Kind : int { init_pid = 1, failure = 2 } kind = failure;
    int pid = 0;
    int err = 0;
    char what[228] = {};
};

// The launcher's whole life, in the child of the clone (new mount, net, uts and ipc namespaces).
// It makes the pid and time namespaces, forks the guest's init into them, reports its pid and
// waits for it; then it ends as init ended (the same exit status, or the same signal). Never returns.
[[noreturn]] void run_child(const Plan& plan);

}  // namespace zarv_vmm::launch
