#include "vmm/launch.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "proto/guest_abi.hpp"
#include "vmm/cpio.hpp"

namespace zarv_vmm::launch {

namespace {

[[noreturn]] void die(const Plan& p, int err, const char* step, const char* detail = nullptr) {
    Report f;
    f.kind = Report::failure;
    f.err = err;
    std::size_t n = 0;
    auto put = [&](const char* s) {
        for (; s && *s && n + 1 < sizeof f.what; ++s) f.what[n++] = *s;
    };
    put(step);
    if (detail && *detail) {
        put(" ");
        put(detail);
    }
    f.what[n] = '\0';
    ssize_t ignored = ::write(p.error_fd, &f, sizeof f);
    (void)ignored;
    ::_exit(127);
}

// One line, as /proc/cmdline has it.
bool write_file(int dir, const char* name, const char* text, mode_t mode = 0444) {
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    std::size_t len = std::strlen(text);
    bool ok = ::write(fd, text, len) == ssize_t(len) && ::write(fd, "\n", 1) == 1;
    ::close(fd);
    return ok;
}

// A relative path (from the new root) made of two parts, in fixed room.
const char* join(char* buf, std::size_t room, const char* a, const char* b) {
    std::size_t n = 0;
    for (const char* s = a; *s && n + 1 < room; ++s) buf[n++] = *s;
    if (n + 1 < room) buf[n++] = '/';
    for (const char* s = b; *s && n + 1 < room; ++s) buf[n++] = *s;
    buf[n] = '\0';
    return buf;
}

struct Node {
    const char* name;
    mode_t mode;
    unsigned major, minor;
};

// "-S N\n" for a clock offset that takes the clock back to zero.
char* put_offset(char* out, const char* clock, const timespec& t) {
    for (const char* c = clock; *c; ++c) *out++ = *c;
    *out++ = ' ';
    long long sec = -static_cast<long long>(t.tv_sec);
    long nsec = 0;
    if (t.tv_nsec > 0) {
        sec -= 1;
        nsec = 1000000000L - t.tv_nsec;
    }
    auto put = [&](unsigned long long v) {
        char digits[24];
        int n = 0;
        do digits[n++] = char('0' + v % 10);
        while ((v /= 10) != 0);
        while (n > 0) *out++ = digits[--n];
    };
    *out++ = '-';
    put(static_cast<unsigned long long>(-sec));
    *out++ = ' ';
    put(static_cast<unsigned long long>(nsec));
    *out++ = '\n';
    return out;
}

[[noreturn]] void run_init(const Plan& p, int ready_fd, int pivoted_fd);

void put_address(sockaddr& to, std::uint32_t addr) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    std::memcpy(&to, &sin, sizeof sin);
}

// eth0 with its address, up, and the default route through the host's end.
void configure_network(const Plan& p, const Go& go) {
    const char* step = nullptr;
    if (int err = set_up_interface("eth0", go.address, htonl(go.prefix ? ~0u << (32 - go.prefix) : 0), &step))
        die(p, err, "network device eth0:", step);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) die(p, errno, "network device eth0");
    rtentry rt{};
    put_address(rt.rt_dst, 0);
    put_address(rt.rt_genmask, 0);
    put_address(rt.rt_gateway, go.gateway);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    if (::ioctl(s, SIOCADDRT, &rt) != 0) die(p, errno, "network device eth0: default route");
    ::close(s);
}

// Closes every descriptor but the five given (-1 for none).
void close_all_but(int a, int b, int c, int d, int e) {
    constexpr int n = 5;
    int keep[n] = {a, b, c, d, e};
    // Sorted, so that the gaps between them can be closed as ranges.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (keep[j] < keep[i]) {
                int t = keep[i];
                keep[i] = keep[j];
                keep[j] = t;
            }
    unsigned from = 3;
    for (int k : keep) {
        if (k < int(from)) continue;
        if (unsigned(k) > from) ::syscall(SYS_close_range, from, unsigned(k - 1), 0u);
        from = unsigned(k) + 1;
    }
    ::syscall(SYS_close_range, from, ~0u, 0u);
}

}  // namespace

int set_up_interface(const char* name, std::uint32_t address, std::uint32_t mask, const char** step) {
    *step = "socket";
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    ifreq ifr{};
    for (std::size_t i = 0; name[i] && i + 1 < IFNAMSIZ; ++i) ifr.ifr_name[i] = name[i];
    int err = 0;
    auto call = [&](unsigned long request, const char* what) {
        if (err == 0 && ::ioctl(s, request, &ifr) != 0) {
            err = errno;
            *step = what;
        }
    };
    put_address(ifr.ifr_addr, address);
    call(SIOCSIFADDR, "address");
    put_address(ifr.ifr_netmask, mask);
    call(SIOCSIFNETMASK, "netmask");
    call(SIOCGIFFLAGS, "flags");
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    call(SIOCSIFFLAGS, "up");
    ::close(s);
    return err;
}

void run_child(const Plan& p) {
    // The guest must not outlive the machine's queue, nor the process that owns it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The launcher lives as long as the guest: it must not hold the owner's other descriptors
    // (another guest's connection would never see its end).
    close_all_but(p.sync_fd, p.error_fd, p.console_fd, p.prepared_fd, p.group_fd);

    // The guest's clocks start near zero, as a freshly booted machine's do. The offsets must be
    // written before the first process enters the namespace.
    if (::unshare(CLONE_NEWPID | CLONE_NEWTIME) != 0) die(p, errno, "pid and time namespaces");
    timespec mono{}, boot{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    char offsets[128];
    char* end = put_offset(offsets, "monotonic", mono);
    end = put_offset(end, "boottime", boot);
    int tfd = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    if (tfd < 0 || ::write(tfd, offsets, std::size_t(end - offsets)) != end - offsets) die(p, errno, "timens_offsets");
    ::close(tfd);

    // Detaching the host's root waits for an RCU grace period: the launcher does it while init
    // fills the new root. Init says when the new root is mounted; the launcher, when it is alone.
    int ready[2], pivoted[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(pivoted, O_CLOEXEC) != 0) die(p, errno, "pipe");
    long init = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (init < 0) die(p, errno, "fork init");
    if (init == 0) {
        ::close(ready[0]);
        ::close(pivoted[1]);
        run_init(p, ready[1], pivoted[0]);
    }
    ::close(ready[1]);
    ::close(pivoted[0]);
    if (p.prepared_fd >= 0) ::close(p.prepared_fd);  // init's copy mounts it
    ::close(p.sync_fd);  // init's: it waits there for the host before it runs the agent
    if (p.group_fd >= 0) ::close(p.group_fd);  // init's too
    ::signal(SIGPIPE, SIG_IGN);  // an init that died has told why; the launcher must still reap it
    Report r;
    r.kind = Report::init_pid;
    r.pid = int(init);
    ssize_t ignored = ::write(p.error_fd, &r, sizeof r);
    (void)ignored;
    char go = 0;
    if (::read(ready[0], &go, 1) == 1) {
        auto fail = [&](const char* step) {
            int err = errno;
            ::kill(pid_t(init), SIGKILL);
            while (::waitpid(pid_t(init), nullptr, 0) < 0 && errno == EINTR) {
            }
            die(p, err, step);
        };
        // The mount namespace is init's too: this pivot gives init the new root as well.
        if (::chdir(p.root) != 0) fail("enter root");
        if (::syscall(SYS_pivot_root, ".", ".") != 0) fail("pivot_root");
        if (::umount2(".", MNT_DETACH) != 0) fail("detach the host's root");
        if (::chdir("/") != 0) fail("chdir /");
        if (::write(pivoted[1], "p", 1) != 1) fail("pivot_root");
    }
    ::close(ready[0]);
    ::close(pivoted[1]);
    ::close(p.error_fd);
    if (p.console_fd >= 0) ::close(p.console_fd);
    int status = 0;
    while (::waitpid(pid_t(init), &status, 0) < 0) {
        if (errno != EINTR) ::_exit(127);
    }
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::kill(::getpid(), WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

namespace {

void run_init(const Plan& p, int ready_fd, int pivoted_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);

    // Init joins its cgroup itself, before it fills its root, so that the root's memory is the
    // guest's. It is single-threaded and moves only itself: no wait for the kernel (see cgroup).
    // The host makes the group meanwhile; a folder a hierarchy refused is not there.
    if (p.group_fd >= 0) {
        char made = 0;
        if (::read(p.group_fd, &made, 1) != 1) ::_exit(127);  // the host gave up and says why
        ::close(p.group_fd);
    }
    for (std::size_t i = 0; i < p.procs_count; ++i) {
        int fd = ::open(p.procs_files[i], O_WRONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0 || ::write(fd, "0", 1) != 1) die(p, errno, "join cgroup", p.procs_files[i]);
        ::close(fd);
    }

    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die(p, errno, "make mounts private");
    if (p.prepared_fd >= 0) {
        // The prepared tree below, a tmpfs of the guest's own above: the root's writes are the guest's.
        if (::chdir(p.run_dir) != 0) die(p, errno, "enter", p.run_dir);
        if (::mount("zarv-root", "upper", "tmpfs", 0, "mode=0755,huge=within_size") != 0 &&
            ::mount("zarv-root", "upper", "tmpfs", 0, "mode=0755") != 0)
            die(p, errno, "mount root", "upper");
        if (::mkdir("upper/u", 0755) != 0 || ::mkdir("upper/w", 0755) != 0) die(p, errno, "mount root", "upper");
        if (::mount("zarv-root", p.root, "overlay", 0, p.overlay_options) != 0) die(p, errno, "mount root", p.root);
    } else {
        // Huge pages where a file fills them: filling the root takes a third of the time with 4 KiB pages.
        if (::mount("zarv-root", p.root, "tmpfs", 0, "mode=0755,huge=within_size") != 0 &&
            ::mount("zarv-root", p.root, "tmpfs", 0, "mode=0755") != 0)
            die(p, errno, "mount root", p.root);
    }
    if (::chdir(p.root) != 0) die(p, errno, "enter root");
    int root = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) die(p, errno, "open root");
    ::umask(0);
    // The host folders go in as detached copies, taken now that the host's tree is still there
    // and put in place once the archive has been unpacked (nothing of it can land in them).
    const char* vsock = zarv_proto::guest_abi::vsock_dir + 1;
    int vsock_tree = int(::syscall(SYS_open_tree, AT_FDCWD, p.vsock_dir, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (vsock_tree < 0) die(p, errno, "bind", vsock);
    int share_tree = -1;
    if (p.share_source) {
        share_tree = int(::syscall(SYS_open_tree, AT_FDCWD, p.share_source,
                                   OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
        if (share_tree < 0) die(p, errno, "share", p.share_source);
    }
    if (::write(ready_fd, "r", 1) != 1) die(p, errno, "pivot_root");
    ::close(ready_fd);

    cpio::UnpackError ue;
    if (p.prepared_fd < 0 && !cpio::unpack(root, p.initrd, p.initrd_size, &ue))
        die(p, ue.err ? ue.err : EINVAL, "unpack initramfs", ue.what);

    // The machine folder: what a kernel and its devices would tell init.
    const char* vm = zarv_proto::guest_abi::machine_dir + 1;  // relative to the new root
    if (::mkdirat(root, vm, 0755) != 0 && errno != EEXIST) die(p, errno, "mkdir", vm);
    char path[512];
    if (!write_file(root, join(path, sizeof path, vm, "cmdline"), p.cmdline)) die(p, errno, "write", path);
    if (!write_file(root, join(path, sizeof path, vm, "memory"), p.memory_text)) die(p, errno, "write", path);
    if (!write_file(root, join(path, sizeof path, vm, "cpus"), p.cpus_text)) die(p, errno, "write", path);
    if (::mkdirat(root, vsock, 0700) != 0) die(p, errno, "mkdir", vsock);
    if (::syscall(SYS_move_mount, vsock_tree, "", root, vsock, MOVE_MOUNT_F_EMPTY_PATH) != 0) die(p, errno, "bind", vsock);
    ::close(vsock_tree);
    if (p.share_source) {
        const char* share = zarv_proto::guest_abi::share_dir + 1;
        if (::mkdirat(root, share, 0755) != 0) die(p, errno, "mkdir", share);
        join(path, sizeof path, share, p.share_tag);
        if (::mkdirat(root, path, 0755) != 0) die(p, errno, "mkdir", path);
        if (::syscall(SYS_move_mount, share_tree, "", root, path, MOVE_MOUNT_F_EMPTY_PATH) != 0)
            die(p, errno, "share", p.share_source);
        ::close(share_tree);
    }

    // /dev as devtmpfs would offer it; the agent adds devpts, shm and the rest.
    if (::mkdirat(root, "dev", 0755) != 0 && errno != EEXIST) die(p, errno, "mkdir dev");
    if (::mount("zarv-dev", "dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) die(p, errno, "mount dev");
    static const Node nodes[] = {
        {"dev/null", S_IFCHR | 0666, 1, 3},    {"dev/zero", S_IFCHR | 0666, 1, 5},
        {"dev/full", S_IFCHR | 0666, 1, 7},    {"dev/random", S_IFCHR | 0666, 1, 8},
        {"dev/urandom", S_IFCHR | 0666, 1, 9}, {"dev/tty", S_IFCHR | 0666, 5, 0},
        {"dev/loop-control", S_IFCHR | 0660, 10, 237},
    };
    for (const auto& n : nodes) {
        if (::mknodat(root, n.name, n.mode, makedev(n.major, n.minor)) != 0) die(p, errno, "mknod", n.name);
    }
    if (p.disk && ::mknodat(root, zarv_proto::guest_abi::disk_device + 1, S_IFBLK | 0660, makedev(p.disk_major, p.disk_minor)) != 0)
        die(p, errno, "mknod", zarv_proto::guest_abi::disk_device);

    int null_fd = ::openat(root, "dev/null", O_RDWR);
    if (null_fd < 0) die(p, errno, "open /dev/null");
    int out = p.console_fd >= 0 ? p.console_fd : null_fd;
    if (::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die(p, errno, "console");

    if (::unshare(CLONE_NEWCGROUP) != 0) die(p, errno, "cgroup namespace");

    char pivot = 0;
    if (::read(pivoted_fd, &pivot, 1) != 1) ::_exit(127);  // the launcher reported why
    ::close(pivoted_fd);
    if (::chdir("/") != 0) die(p, errno, "chdir /");

    // The host has made the network device: the agent finds it at its start, configured.
    Go go;
    if (::read(p.sync_fd, &go, sizeof go) != ssize_t(sizeof go)) ::_exit(127);  // the host gave up and says why
    if (go.address != 0) configure_network(p, go);

    // Only the error pipe (close-on-exec) survives into init, beside 0, 1 and 2.
    int keep = p.error_fd;
    if (keep > 3) ::syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u);
    ::syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u);

    char init[] = "/init";
    char* argv[] = {init, nullptr};
    char home[] = "HOME=/", term[] = "TERM=linux", pathenv[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {home, term, pathenv, nullptr};
    ::execve(init, argv, envp);
    die(p, errno, "exec /init");
}

}  // namespace

}  // namespace zarv_vmm::launch
