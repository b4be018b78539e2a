// Init's view of the machine: its folder, clocks, mounts and memory.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent.hpp"
#include "proto/guest_abi.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace agent {

namespace abi = zarv_proto::guest_abi;

// Where the data disk lives inside the guest: layers, container upper folders and volumes.
constexpr const char* data_mount = "/var/lib/zarv";

namespace {

// A missing file, an unparsable one and a real zero all give 0. Callers take 0 as "not known": the
// memory size then falls back to the host's and the CPU count to 1.
std::uint64_t read_number(const std::string& path) {
    auto text = util::read_file(path, 4096);
    if (!text) return 0;
    auto v = util::parse_u64(util::trim(*text));
    return v ? *v : 0;
}

// "Key:   123 kB" from a /proc file, in KiB.
std::uint64_t proc_field_kib(const std::string& path, std::string_view key) {
    auto text = util::read_file(path, 1 << 16);
    if (!text) return 0;
    std::string needle = std::string(key) + ":";
    auto at = text->find(needle);
    if (at == std::string::npos) return 0;
    // strtoull skips the padding and stops at the unit, so "MemTotal:   2048 kB" gives 2048.
    return std::strtoull(text->c_str() + at + needle.size(), nullptr, 10);
}

// A v1 cgroup file's "name value" line.
std::uint64_t keyed_value(const std::string& path, std::string_view key) {
    auto text = util::read_file(path, 1 << 16);
    if (!text) return 0;
    std::string needle = std::string(key) + " ";
    std::size_t at = 0;
    while ((at = text->find(needle, at)) != std::string::npos) {
        // Only a match at the start of a line counts: looking for "inactive_file" must not stop
        // inside "total_inactive_file". The trailing space in the needle guards the other end, so
        // "oom_kill" does not match "oom_kill_disable".
        if (at == 0 || (*text)[at - 1] == '\n') return std::strtoull(text->c_str() + at + needle.size(), nullptr, 10);
        at += needle.size();
    }
    return 0;
}

// Reports a failed step and lets the boot go on. EBUSY is passed over in silence, as mount gives
// it for something already mounted. `errno` is read here, so `rc` must come from the call just
// made.
void step(const Machine& m, int rc, std::string_view what) {
    if (rc != 0 && errno != EBUSY) console(m, fmt::format("zarv-agent: {}: {}", what, std::strerror(errno)));
}

// Makes only the last folder of `target`, so parents have to exist by then. The mkdir result is
// ignored: an existing folder is normal, and a missing one shows up as a failed mount.
void mount_at(const Machine& m, const char* source, const char* target, const char* type, unsigned long flags,
              const char* data) {
    ::mkdir(target, 0755);
    step(m, ::mount(source, target, type, flags, data), fmt::format("mount {}", target));
}

void link_up(const Machine& m, const char* name) {
    // No traffic goes over this socket; the interface ioctls just need one to act on.
    util::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return;
    ifreq ifr{};
    // One byte less than the field is copied, so the zeroed structure keeps its terminator for a
    // long name.
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return;  // no such device
    // The present flags are read first and IFF_UP is added to them, because the set call replaces
    // the whole set.
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    step(m, ::ioctl(s.get(), SIOCSIFFLAGS, &ifr), fmt::format("bring {} up", name));
}

// Moved, not bound: the host's files have one place in the guest.
void mount_host_share(const Machine& m) {
    std::string shared = fmt::format("{}/{}", abi::share_dir, abi::host_share_tag);
    struct stat st{};
    if (::stat(shared.c_str(), &st) != 0) return;  // a machine without the share
    ::mkdir("/mnt", 0755);
    ::mkdir(abi::host_root, 0755);
    // With MS_MOVE the kernel ignores the file system type and the data, hence the null pointers.
    step(m, ::mount(shared.c_str(), abi::host_root, nullptr, MS_MOVE, nullptr), fmt::format("mount {}", abi::host_root));
}

}  // namespace

Machine read_machine() {
    Machine m;
    if (auto c = util::read_file(abi::cmdline_file, 1 << 16)) m.cmdline = std::string(util::trim(*c));
    m.memory_bytes = read_number(abi::memory_file);
    // At least 1, so an unreadable CPU file does not leave a machine with zero CPUs.
    m.cpus = unsigned(std::max<std::uint64_t>(1, read_number(abi::cpus_file)));
    std::string_view rest = m.cmdline;
    while (!rest.empty()) {
        auto sp = rest.find(' ');
        auto word = rest.substr(0, sp);
        // Only the whole word counts; "quiet=1" does not silence the console. Doubled spaces give
        // empty words, which match nothing.
        if (word == "quiet") m.quiet = true;
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
    }
    return m;
}

std::optional<std::string> cmdline_value(std::string_view cmdline, std::string_view name) {
    std::string_view rest = cmdline;
    while (!rest.empty()) {
        auto sp = rest.find(' ');
        auto word = rest.substr(0, sp);
        // The '=' must follow the name directly: looking for "root" in "rootfs=a root=b" passes
        // over the first word and returns "b". The first match wins, "root=" gives an empty string
        // and not nullopt, and quotes have no special meaning.
        if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=')
            return std::string(word.substr(name.size() + 1));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
    }
    return std::nullopt;
}

// Unlike the monotonic clock, CLOCK_BOOTTIME also runs while the machine is suspended.
std::uint64_t boottime_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return std::uint64_t(t.tv_sec) * 1000000000ull + std::uint64_t(t.tv_nsec);
}

void console(const Machine& m, std::string_view line) {
    if (m.quiet) return;
    std::string text = std::string(line) + "\n";
    (void)util::write_all(2, text);
}

// The order matters. The tmpfs goes over /sys/fs/cgroup after sysfs is mounted and before the
// controllers, whose folders are created in it. A failed mount is logged and the rest still runs.
void set_up_system(const Machine& m) {
    ::umask(022);
    mount_at(m, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    mount_at(m, "sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    // cgroup v1 only, and no unified folder: the container runtime refuses a hybrid layout.
    mount_at(m, "cgroup", "/sys/fs/cgroup", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
    for (const char* c : {"cpu", "cpuacct", "cpuset", "memory", "devices", "freezer", "blkio", "pids"}) {
        std::string dir = fmt::format("/sys/fs/cgroup/{}", c);
        // The name serves twice, as the folder and as the mount option that picks the controller.
        mount_at(m, "cgroup", dir.c_str(), "cgroup", MS_NOSUID | MS_NODEV | MS_NOEXEC, c);
    }
    // A named hierarchy without a controller, which "none" asks for.
    mount_at(m, "cgroup", "/sys/fs/cgroup/systemd", "cgroup", MS_NOSUID | MS_NODEV | MS_NOEXEC, "none,name=systemd");

    // No MS_NODEV here, unlike the other mounts: terminals are device nodes and could not be
    // opened with it. "newinstance" brings its own ptmx, which /dev/ptmx then links to.
    mount_at(m, "devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
    ::symlink("pts/ptmx", "/dev/ptmx");
    mount_at(m, "shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    ::symlink("/proc/self/fd", "/dev/fd");
    ::symlink("/proc/self/fd/0", "/dev/stdin");
    ::symlink("/proc/self/fd/1", "/dev/stdout");
    ::symlink("/proc/self/fd/2", "/dev/stderr");
    mount_at(m, "tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    mount_at(m, "tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    mount_host_share(m);

    link_up(m, "lo");
    link_up(m, "eth0");
    ::sethostname("zarv", 4);
}

void mount_data_disk(const Machine& m) {
    struct stat st{};
    // Without a block device at that path nothing is mounted and nothing is logged.
    if (::stat(abi::disk_device, &st) == 0 && S_ISBLK(st.st_mode)) {
        ::mkdir("/var", 0755);
        ::mkdir("/var/lib", 0755);
        mount_at(m, abi::disk_device, data_mount, "ext4", MS_NOATIME, nullptr);
    }
}

Memory memory(const Machine& m) {
    Memory out;
    std::uint64_t host_total = proc_field_kib("/proc/meminfo", "MemTotal");
    std::uint64_t host_available = proc_field_kib("/proc/meminfo", "MemAvailable");
    out.total_kib = m.memory_bytes ? m.memory_bytes / 1024 : host_total;
    // The configured size is capped by what the kernel really has.
    if (host_total && out.total_kib > host_total) out.total_kib = host_total;
    // Within the guest's own cgroup, what it has not used of its size; never more than the host has.
    const std::string cg = "/sys/fs/cgroup/memory/";
    std::uint64_t usage = read_number(cg + "memory.usage_in_bytes");
    std::uint64_t cache = keyed_value(cg + "memory.stat", "total_inactive_file");
    // Inactive file cache can be reclaimed, so it does not count as used: 600 MiB of usage with
    // 200 MiB of such cache gives 409600 KiB. The two files are read at different moments, and the
    // comparison keeps the unsigned subtraction from wrapping.
    std::uint64_t used_kib = usage > cache ? (usage - cache) / 1024 : 0;
    out.available_kib = out.total_kib > used_kib ? out.total_kib - used_kib : 0;
    if (host_available && out.available_kib > host_available) out.available_kib = host_available;
    out.oom_kills = keyed_value(cg + "memory.oom_control", "oom_kill");
    return out;
}

std::uint64_t own_rss_kib() { return proc_field_kib("/proc/self/status", "VmRSS"); }

void power_off(const Machine& m) {
    // Unmounting writes the data disk back; a global sync would wait for the host's disks too.
    if (::umount2(data_mount, 0) != 0 && errno != EINVAL && errno != ENOENT)
        console(m, fmt::format("zarv-agent: unmount {}: {}", data_mount, std::strerror(errno)));
    console(m, "zarv-agent: power off");
    ::_exit(0);
}

}  // namespace agent
