// The process guest: the Linux stand-in for a virtual machine. The guest's init runs in new mount,
// pid, net, uts, ipc, cgroup and time namespaces over a tmpfs root unpacked from the initramfs;
// one thread per machine plays the machine's serial queue and watches the guest and its sockets.
#include "vmm/apple.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "util/channel.hpp"
#include "util/file.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "vmm/cgroup.hpp"
#include "vmm/launch.hpp"
#include "vmm/nat.hpp"
#include "vmm/prepared_root.hpp"

namespace zarv_vmm::apple {

namespace fs = std::filesystem;
using util::Kind;
using util::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t mib = 1024 * 1024;

std::atomic<unsigned> next_machine{0};

util::Result<UniqueFd> listen_unix(const fs::path& path) { return util::socket::listen(path, {.nonblock = true}); }

std::uint64_t host_memory_bytes() {
    auto text = util::read_file("/proc/meminfo");
    if (!text) return 0;
    auto at = text->find("MemTotal:");
    if (at == std::string::npos) return 0;
    return std::strtoull(text->c_str() + at + 9, nullptr, 10) * 1024;
}

// Whether the process that made the machine id `id` ("{pid:x}{nn:02x}") has ended.
bool owner_ended(std::string_view id) {
    if (id.size() < 3) return false;
    auto pid = std::strtol(std::string(id.substr(0, id.size() - 2)).c_str(), nullptr, 16);
    if (pid <= 0) return false;
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// What guests of ended processes left: run folders under `base` ("vm-{id}-XXXXXX", with their
// sockets) and cgroups ("zarv-vm-{id}"). A process killed outright cleans up nothing itself.
void sweep_ended(const fs::path& base) {
    std::error_code ec;
    std::vector<fs::path> gone;
    for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto dash = name.rfind('-');
        if (!name.starts_with("vm-") || dash == std::string::npos || dash <= 3) continue;
        if (owner_ended(std::string_view(name).substr(3, dash - 3))) gone.push_back(it->path());
    }
    for (auto& p : gone) fs::remove_all(p, ec);
    cgroup::remove_ended("zarv-vm-", owner_ended);
}

}  // namespace

// Everything one machine holds. The `Vm`, its queue thread and its connectors share it.
struct Machine {
    fs::path run_dir, vsock_dir;
    std::string id;  // unique among this host's machines: folder, cgroup and device names
    std::uint32_t boot_port = 1024;
    std::uint64_t memory_bytes = 0;

    util::Channel<Event> events;  // unbounded
    std::atomic<bool> gone{false};

    // The queue.
    std::thread thread;
    std::thread::id thread_id;
    std::mutex queue_mu;
    std::deque<std::function<void()>> tasks;
    bool quit = false;
    UniqueFd wake;

    // Touched only on the queue.
    UniqueFd boot_listener;
    std::vector<std::pair<UniqueFd, Handler>> listeners;
    std::uint64_t memory_target = 0;
    cgroup::Group group;

    // The guest, reaped on the queue.
    std::mutex guest_mu;
    std::condition_variable guest_cv;
    int pid = 0;          // the launcher, which waits for init and ends as init ended
    UniqueFd pidfd;
    int init_pid = 0;     // the guest's init, as the host sees it
    UniqueFd init_pidfd;
    bool enter_net = true;  // whether `Connector::connect_inside` may enter the guest's network
    std::atomic<bool> running{false};
    bool killed = false;   // by force_stop: no event for that end
    bool ended = false;

    // The data disk, locked for the guest's life, and its loop device.
    UniqueFd disk_fd, loop_fd;
    UniqueFd nat_slot;  // holds the machine's slot of the NAT network
    int loop_number = -1;

    void submit(std::function<void()> task) {
        {
            std::lock_guard lk(queue_mu);
            tasks.push_back(std::move(task));
        }
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wake.get(), &one, sizeof one);
        (void)ignored;
    }

    // Runs `task` on the queue and returns when it has run.
    void sync(std::function<void()> task) {
        if (std::this_thread::get_id() == thread_id) {
            task();
            return;
        }
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        submit([&] {
            task();
            std::lock_guard lk(mu);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done; });
    }

    void loop();
    void on_guest_end();
    void release_devices();
};

void Machine::loop() {
    std::vector<pollfd> fds;
    for (;;) {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lk(queue_mu);
            now.swap(tasks);
            if (quit && now.empty()) return;
        }
        for (auto& t : now) t();
        if (!now.empty()) continue;

        fds.clear();
        fds.push_back({wake.get(), POLLIN, 0});
        int guest_at = -1, boot_at = -1, first_port_at = int(fds.size());
        if (pidfd && !ended) {
            guest_at = int(fds.size());
            fds.push_back({pidfd.get(), POLLIN, 0});
        }
        if (boot_listener) {
            boot_at = int(fds.size());
            fds.push_back({boot_listener.get(), POLLIN, 0});
        }
        first_port_at = int(fds.size());
        for (auto& l : listeners) fds.push_back({l.first.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            std::uint64_t n;
            ssize_t ignored = ::read(wake.get(), &n, sizeof n);
            (void)ignored;
        }
        if (boot_at >= 0 && fds[std::size_t(boot_at)].revents) {
            if (auto c = util::socket::accept(boot_listener.get())) {
                // Only the first connection is ever taken: later ones find no listener.
                ::unlink((vsock_dir / fmt::format("h{}", boot_port)).c_str());
                boot_listener.reset();
                events.send(Event{Event::Connection{std::move(*c)}});
            }
        }
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            std::size_t at = std::size_t(first_port_at) + i;
            if (at >= fds.size() || !fds[at].revents) continue;
            for (;;) {
                auto c = util::socket::accept(listeners[i].first.get());
                if (!c) break;
                if (listeners[i].second) listeners[i].second(VsockStream(std::move(*c)));
            }
        }
        if (guest_at >= 0 && fds[std::size_t(guest_at)].revents) on_guest_end();
    }
}

void Machine::on_guest_end() {
    siginfo_t info{};
    if (::waitid(P_PIDFD, id_t(pidfd.get()), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return;
    running = false;
    cgroup::remove(group);
    release_devices();
    bool by_us;
    {
        std::lock_guard lk(guest_mu);
        ended = true;
        by_us = killed;
        guest_cv.notify_all();
    }
    if (by_us) return;
    if (info.si_code == CLD_EXITED && info.si_status == 0) {
        events.send(Event{Event::Stopped{}});
    } else if (info.si_code == CLD_EXITED) {
        events.send(Event{Event::Error{fmt::format("the guest's init exited with status {}", info.si_status)}});
    } else {
        events.send(Event{Event::Error{fmt::format("the guest's init was ended by signal {}", info.si_status)}});
    }
}

void Machine::release_devices() {
    if (loop_fd) {
        loop_fd.reset();
        // The lock may only go once the guest's file system is off the loop device, else the next
        // guest could mount the same image while this one's is still being written back.
        fs::path backing = fmt::format("/sys/block/loop{}/loop/backing_file", loop_number);
        for (int i = 0; i < 1000 && ::access(backing.c_str(), F_OK) == 0; ++i) ::usleep(5000);
    }
    disk_fd.reset();
    // Likewise the NAT network's slot, once its device is gone.
    nat::release(id, nat_slot);
}

util::Result<fs::path> url(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return util::fail(Kind::not_found, fmt::format("{} not found", path.string()));
    return path;
}

namespace {

// The loop device over the data disk, released by the kernel once nothing uses it.
util::Result<void> attach_disk(Machine& m, const fs::path& disk) {
    m.disk_fd = UniqueFd(::open(disk.c_str(), O_RDWR | O_CLOEXEC));
    if (!m.disk_fd) return util::fail(util::with_context(util::sys_error(errno), fmt::format("data disk {}", disk.string())));
    if (::flock(m.disk_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        m.disk_fd.reset();
        if (err == EWOULDBLOCK)
            return util::fail(Kind::would_block, fmt::format("data disk {} is in use by another VM", disk.string()));
        return util::fail(util::with_context(util::sys_error(err), fmt::format("data disk {}", disk.string())));
    }
    UniqueFd ctl(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!ctl) return util::fail(util::with_context(util::sys_error(errno), "data disk: /dev/loop-control"));
    for (int attempt = 0; attempt < 20; ++attempt) {
        int n = ::ioctl(ctl.get(), LOOP_CTL_GET_FREE);
        if (n < 0) return util::fail(util::with_context(util::sys_error(errno), "data disk: no free loop device"));
        std::string dev = fmt::format("/dev/loop{}", n);
        UniqueFd lo(::open(dev.c_str(), O_RDWR | O_CLOEXEC));
        if (!lo && errno == ENOENT) {
            // The kernel handed out a number that has no node yet.
            fs::path node = m.run_dir / fmt::format("loop{}", n);
            if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, unsigned(n))) == 0) {
                lo = UniqueFd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
                ::unlink(node.c_str());
            }
        }
        if (!lo) return util::fail(util::with_context(util::sys_error(errno), fmt::format("data disk: {}", dev)));
        loop_config cfg{};
        cfg.fd = std::uint32_t(m.disk_fd.get());
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(lo.get(), LOOP_CONFIGURE, &cfg) != 0) {
            if (errno == EBUSY) continue;  // another guest took it first
            return util::fail(util::with_context(util::sys_error(errno), fmt::format("data disk: {}", dev)));
        }
        m.loop_fd = std::move(lo);
        m.loop_number = n;
        return {};
    }
    return util::fail(Kind::other, "data disk: no free loop device");
}

}  // namespace

Vm::Vm(Vm&& o) noexcept : machine_(std::move(o.machine_)) {}
Vm& Vm::operator=(Vm&& o) noexcept {
    if (this != &o) {
        release();
        machine_ = std::move(o.machine_);
    }
    return *this;
}
Vm::~Vm() { release(); }

util::Result<fs::path> run_base() { return ZARV_TRY(zarv::paths::state_dir()) / "run" / "vm"; }

namespace {

util::Result<void> check_config(const VmConfig& config) {
    ZARV_TRY(url(config.kernel));
    ZARV_TRY(url(config.initrd));
    if (config.disk) ZARV_TRY(url(*config.disk));
    if (config.share) ZARV_TRY(url(config.share->first));
    if (config.mac && !nat::valid_mac(*config.mac))
        return util::fail(Kind::invalid_input, fmt::format("bad MAC address {}", *config.mac));
    std::size_t host_cpus = std::max(1u, std::thread::hardware_concurrency());
    if (config.cpus < 1 || config.cpus > host_cpus)
        return util::fail(Kind::other, fmt::format("invalid VM config: the CPU count must be between 1 and {}", host_cpus));
    std::uint64_t host_mem = host_memory_bytes();
    if (config.memory_mib < 64 || (host_mem != 0 && config.memory_mib > host_mem / mib))
        return util::fail(Kind::other, fmt::format("invalid VM config: the memory size must be between 64 and {} MiB",
                                                   host_mem / mib));
    return {};
}

// The machine's run folder "vm-{id}-XXXXXX" under `base`.
util::Result<void> make_run_dir(Machine& m, const fs::path& base) {
    ZARV_TRY(util::create_dirs(base, 0700));
    std::string tmpl = (base / fmt::format("vm-{}-XXXXXX", m.id)).string();
    if (!::mkdtemp(tmpl.data())) return util::fail_errno(errno, tmpl);
    m.run_dir = tmpl;
    m.vsock_dir = m.run_dir / "vsock";
    return {};
}

// The run folder's own folders, the boot port's listener and the queue's wake-up.
util::Result<void> open_run_dir(Machine& m) {
    if (::mkdir(m.vsock_dir.c_str(), 0700) != 0 || ::mkdir((m.run_dir / "root").c_str(), 0755) != 0 ||
        ::mkdir((m.run_dir / "upper").c_str(), 0755) != 0)
        return util::fail_errno(errno, m.run_dir.string());
    m.boot_listener = ZARV_TRY(listen_unix(m.vsock_dir / fmt::format("h{}", m.boot_port)));
    m.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m.wake) return util::fail_errno(errno, "eventfd");
    return {};
}

// The guest's root: an overlay of the prepared one, or, where the kernel cannot layer it, the
// initramfs mapped before the clone, for the child to unpack without allocating.
struct GuestRoot {
    std::shared_ptr<UniqueFd> tree;
    void* map = nullptr;
    std::size_t size = 0;

    GuestRoot() = default;
    GuestRoot(const GuestRoot&) = delete;
    GuestRoot& operator=(const GuestRoot&) = delete;
    ~GuestRoot() { if (map) ::munmap(map, size); }
};

util::Result<void> find_root(GuestRoot& root, const fs::path& initrd_path) {
    root.tree = ZARV_TRY(prepared::root(initrd_path));
    if (root.tree) return {};
    UniqueFd initrd(::open(initrd_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!initrd || ::fstat(initrd.get(), &st) != 0) return util::fail_errno(errno, initrd_path.string());
    root.size = std::size_t(st.st_size);
    void* map = root.size ? ::mmap(nullptr, root.size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, initrd.get(), 0) : nullptr;
    if (map == MAP_FAILED) return util::fail_errno(errno, initrd_path.string());
    root.map = map;
    return {};
}

util::Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child's plan with the strings it points into, which live until the child has exec'd, and
// the ends of the pipes between the host and the launcher.
struct Launch {
    launch::Plan plan;
    std::vector<std::string> procs;
    std::vector<const char*> procs_c;
    std::string root, vsock, memory_text, cpus_text, share_source, share_tag, run_dir, overlay;
    UniqueFd sync_r, sync_w, error_r, error_w, group_r, group_w;

    // Closes the child's ends, once it has them.
    void close_child_ends() {
        sync_r.reset();
        error_w.reset();
        group_r.reset();
    }
};

util::Result<void> plan_launch(Launch& l, const Machine& m, const VmConfig& config, const GuestRoot& guest_root,
                               int console_fd) {
    l.procs = cgroup::procs_files(m.group);
    for (auto& p : l.procs) l.procs_c.push_back(p.c_str());
    l.root = (m.run_dir / "root").string();
    l.vsock = m.vsock_dir.string();
    l.memory_text = std::to_string(m.memory_bytes);
    l.cpus_text = std::to_string(config.cpus);
    if (config.share) {
        l.share_source = config.share->first.string();
        l.share_tag = config.share->second;
        if (l.share_tag.empty() || l.share_tag.find('/') != std::string::npos || l.share_tag == "." ||
            l.share_tag == "..")
            return util::fail(Kind::other, fmt::format("invalid VM config: bad share tag {}", l.share_tag));
    }
    std::tie(l.sync_r, l.sync_w) = ZARV_TRY(make_pipe());
    std::tie(l.error_r, l.error_w) = ZARV_TRY(make_pipe());
    std::tie(l.group_r, l.group_w) = ZARV_TRY(make_pipe());

    launch::Plan& plan = l.plan;
    plan.sync_fd = l.sync_r.get();
    plan.error_fd = l.error_w.get();
    plan.console_fd = console_fd;
    plan.procs_files = l.procs_c.data();
    plan.procs_count = l.procs_c.size();
    plan.group_fd = l.group_r.get();
    plan.root = l.root.c_str();
    plan.initrd = static_cast<const char*>(guest_root.map);
    plan.initrd_size = guest_root.size;
    l.run_dir = m.run_dir.string();
    if (guest_root.tree) {
        plan.prepared_fd = guest_root.tree->get();
        plan.run_dir = l.run_dir.c_str();
        l.overlay = fmt::format("lowerdir=/proc/self/fd/{},upperdir=upper/u,workdir=upper/w", guest_root.tree->get());
        plan.overlay_options = l.overlay.c_str();
    }
    plan.vsock_dir = l.vsock.c_str();
    if (config.share) {
        plan.share_source = l.share_source.c_str();
        plan.share_tag = l.share_tag.c_str();
    }
    plan.cmdline = config.command_line.c_str();
    plan.memory_text = l.memory_text.c_str();
    plan.cpus_text = l.cpus_text.c_str();
    if (m.loop_fd) {
        struct stat ls{};
        ::fstat(m.loop_fd.get(), &ls);
        plan.disk = true;
        plan.disk_major = major(ls.st_rdev);
        plan.disk_minor = minor(ls.st_rdev);
    }
    return {};
}

// Starts the queue's thread, which clones the launcher: the thread is the launcher's parent, so
// the guest dies with the thread (the launcher's parent-death signal), and the queue reaps it.
// Returns the launcher's pid once it is cloned.
util::Result<int> start_queue(const std::shared_ptr<Machine>& m, Launch& l, const fs::path& base, std::size_t cpus) {
    // Shared with the thread, which still holds it as this returns.
    auto cloned = std::make_shared<util::Channel<util::Result<std::pair<int, int>>>>(1);
    auto made = std::make_shared<UniqueFd>(std::move(l.group_w));
    const launch::Plan& plan = l.plan;
    auto thread = util::spawn("zarv-vm-queue", [m, &plan, cloned, base, made, cpus] {
        m->thread_id = std::this_thread::get_id();
        {
            int pidfd = -1;
            clone_args args{};
            args.flags = CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_PIDFD;
            args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
            args.exit_signal = SIGCHLD;
            long pid = ::syscall(SYS_clone3, &args, sizeof args);
            if (pid == 0) launch::run_child(plan);
            if (pid < 0) {
                cloned->send(util::fail_errno(errno, "clone"));
            } else {
                {
                    std::lock_guard lk(m->guest_mu);
                    m->pid = int(pid);
                    m->pidfd = UniqueFd(pidfd);
                }
                m->running = true;
                cloned->send(std::pair<int, int>(int(pid), pidfd));
                cgroup::make(m->group, m->memory_bytes, cpus);
                ssize_t ignored = ::write(made->get(), "m", 1);  // init reports a failure to join
                (void)ignored;
            }
            made->reset();
        }
        // Off the start's path: the guest boots meanwhile, and nothing of an ended owner is in its way.
        sweep_ended(base);
        m->loop();
    });
    if (!thread) return util::fail(thread.error());
    m->thread = std::move(*thread);
    auto child = *cloned->recv();
    if (!child) return util::fail(util::Kind::other, fmt::format("VM failed to start: {}", child.error().text()));
    return child->first;
}

// What the launcher reports on the error pipe, read until the start's deadline.
class Reports {
public:
    enum class Got { pid, failure, closed, none };

    Reports(Machine& m, int fd) : m_(m), fd_(fd) {}

    Got next(bool wait) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            pollfd pfd{fd_, POLLIN, 0};
            int ready = !wait ? ::poll(&pfd, 1, 0) : left > 0 ? ::poll(&pfd, 1, int(left)) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return Got::none;
            launch::Report rep;
            ssize_t n = ::read(fd_, &rep, sizeof rep);
            if (n < 0 && errno == EINTR) continue;
            if (n != ssize_t(sizeof rep)) return Got::closed;
            if (rep.kind == launch::Report::init_pid) {
                UniqueFd ipfd(int(::syscall(SYS_pidfd_open, rep.pid, 0)));
                std::lock_guard lk(m_.guest_mu);
                m_.init_pid = rep.pid;
                m_.init_pidfd = std::move(ipfd);
                return Got::pid;
            }
            rep.what[sizeof rep.what - 1] = '\0';
            failure_ = rep.err ? fmt::format("{}: {}", rep.what, std::strerror(rep.err)) : std::string(rep.what);
            return Got::failure;
        }
    }

    // The next report that is not init's pid.
    Got next_but_pid(bool wait) {
        Got got;
        while ((got = next(wait)) == Got::pid) {
        }
        return got;
    }

    util::Error failed() const { return util::Error{Kind::other, 0, fmt::format("VM failed to start: {}", failure_)}; }
    static util::Error timed_out() { return util::Error{Kind::timed_out, 0, "VM did not start within 30 s"}; }

private:
    Machine& m_;
    int fd_;
    Clock::time_point deadline_ = Clock::now() + std::chrono::seconds(30);
    std::string failure_;
};

// Waits for the launcher's start. It first reports init's pid; the start is complete when init
// has been exec'd, and the error pipe then closes with nothing more in it. The network device is
// made while init fills its root: init waits for it only before it runs the agent.
util::Result<void> await_start(Machine& m, Launch& l, int launcher_pid, const std::optional<std::string>& mac) {
    using Got = Reports::Got;
    Reports reports(m, l.error_r.get());
    Got got = reports.next(true);
    if (got == Got::failure) return util::fail(reports.failed());
    if (got == Got::none) return util::fail(Reports::timed_out());
    if (got != Got::pid) return {};
    launch::Go go;
    if (mac) {
        auto slot = nat::make_network(m.id, launcher_pid, *mac, go);
        if (!slot) {
            // A guest that failed on its own takes its network with it: its reason comes first.
            if (reports.next_but_pid(false) == Got::failure) return util::fail(reports.failed());
            return util::fail(Kind::other, fmt::format("VM failed to start: {}", slot.error().text()));
        }
        // The queue's thread releases the devices when the guest ends, which it may do already.
        if (*slot) m.sync([&] { m.nat_slot = std::move(*slot); });
    }
    if (::write(l.sync_w.get(), &go, sizeof go) != ssize_t(sizeof go)) {
        int err = errno;
        // Init may have failed and closed its end before it read the go: its reason comes first.
        if (reports.next_but_pid(true) == Got::failure) return util::fail(reports.failed());
        return util::fail(util::sys_error(err, "VM failed to start"));
    }
    l.sync_w.reset();
    got = reports.next_but_pid(true);
    if (got == Got::failure) return util::fail(reports.failed());
    if (got == Got::none) return util::fail(Reports::timed_out());
    return {};
}

}  // namespace

util::Result<Vm> Vm::start(VmConfig config) {
    UniqueFd console(config.console_fd);
    ZARV_TRY(check_config(config));

    auto m = std::make_shared<Machine>();
    m->enter_net = !util::env("ZARV_NO_DIRECT_PORTS");
    m->boot_port = config.boot_port;
    m->memory_bytes = config.memory_mib * mib;
    m->memory_target = m->memory_bytes;
    m->id = fmt::format("{:x}{:02x}", ::getpid(), next_machine.fetch_add(1) & 0xff);
    fs::path base = config.run_base;
    if (base.empty()) base = ZARV_TRY(run_base());
    ZARV_TRY(make_run_dir(*m, base));
    Vm vm(m);  // from here a failure releases what was made

    ZARV_TRY(open_run_dir(*m));
    GuestRoot guest_root;
    ZARV_TRY(find_root(guest_root, config.initrd));
    if (config.disk) ZARV_TRY(attach_disk(*m, *config.disk));
    // Made by the queue's thread once the guest is cloned, while it sets itself up; init waits for it.
    m->group = cgroup::plan("zarv-vm-" + m->id);

    Launch l;
    ZARV_TRY(plan_launch(l, *m, config, guest_root, console.get()));
    int launcher_pid = ZARV_TRY(start_queue(m, l, base, config.cpus));
    l.close_child_ends();
    console.reset();

    if (auto r = await_start(*m, l, launcher_pid, config.mac); !r) {
        vm.force_stop();
        return util::fail(std::move(r.error()));
    }
    return vm;
}

util::Result<Event> Vm::next_event() {
    if (!machine_) return util::fail(Kind::not_connected, "the VM's events have ended");
    auto e = machine_->events.recv_for(std::chrono::seconds(10));
    if (e) return std::move(*e);
    if (machine_->events.closed()) return util::fail(Kind::not_connected, "the VM's events have ended");
    return util::fail(Kind::timed_out, "no VM event within 10 s");
}

bool Vm::is_running() const { return machine_ && machine_->running; }

void Vm::force_stop() {
    if (!machine_) return;
    Machine& m = *machine_;
    {
        std::lock_guard lk(m.guest_mu);
        if (!m.pidfd || m.ended) return;
        m.killed = true;
        // Killing init ends every process of the guest, and the launcher after it.
        // The launcher is left to reap init, so that the guest is wholly gone when it ends.
        if (m.init_pidfd) ::syscall(SYS_pidfd_send_signal, m.init_pidfd.get(), SIGKILL, nullptr, 0);
        else ::syscall(SYS_pidfd_send_signal, m.pidfd.get(), SIGKILL, nullptr, 0);
    }
    std::unique_lock lk(m.guest_mu);
    m.guest_cv.wait_for(lk, std::chrono::seconds(10), [&] { return m.ended; });
}

std::optional<std::uint64_t> Vm::set_memory_target(std::uint64_t bytes) {
    if (!machine_) return std::nullopt;
    std::uint64_t previous = 0;
    Machine& m = *machine_;
    m.sync([&] {
        previous = m.memory_target;
        m.memory_target = bytes;
        // Soft, not hard: a hard limit below what the guest uses would kill its processes.
        cgroup::set_soft_limit(m.group, bytes);
    });
    return previous;
}

util::Result<void> Vm::listen(std::uint32_t port, Handler handler) {
    if (!machine_) return util::fail(Kind::other, "VM is gone");
    Machine& m = *machine_;
    bool ok = false;
    m.sync([&] {
        auto fd = listen_unix(m.vsock_dir / fmt::format("h{}", port));
        if (!fd) return;
        m.listeners.emplace_back(std::move(*fd), std::move(handler));
        ok = true;
    });
    if (!ok) return util::fail(Kind::other, "vsock device missing");
    return {};
}

util::Result<VsockStream> Connector::connect(std::uint32_t port) const {
    if (!machine_ || machine_->gone) return util::fail(Kind::other, "VM is gone");
    auto fd = util::socket::connect(machine_->vsock_dir / fmt::format("g{}", port), std::chrono::seconds(5));
    if (!fd) {
        const util::Error& e = fd.error();
        if (e.code == 0) return util::fail(Kind::connection_refused, "VM has no vsock device");
        if (e.kind == Kind::timed_out || e.code == ETIMEDOUT) return util::fail(Kind::timed_out, "vsock connect timed out");
        // No listener (no socket file, or a stale one) is a refused port, as on a real vsock.
        return util::fail(Kind::connection_refused, fmt::format("vsock port {}: {}", port,
                                                                std::strerror(e.code == ENOENT ? ECONNREFUSED : e.code)));
    }
    return VsockStream(std::move(*fd));
}

namespace {

// How long a dial from within the guest's network waits for the container to answer.
constexpr std::chrono::milliseconds dial_limit{5000};

// A non-blocking TCP socket of the network namespace of the process `pidfd` (a socket keeps the
// namespace it was made in): this thread enters that namespace for the one call and goes back to its own.
util::Result<UniqueFd> socket_in(int pidfd) {
    thread_local UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!home) return util::fail_errno(errno, "/proc/thread-self/ns/net");
    if (::setns(pidfd, CLONE_NEWNET) != 0)
        return util::fail(Kind::unsupported, fmt::format("the guest's network: {}", std::strerror(errno)));
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int err = errno;
    if (::setns(home.get(), CLONE_NEWNET) != 0) {
        // A thread left in the guest's network would make every later socket of its there.
        std::fputs("zarv: could not return to the host's network namespace\n", stderr);
        std::abort();
    }
    if (!fd) return util::fail_errno(err, "socket");
    return fd;
}

}  // namespace

util::Result<UniqueFd> Connector::connect_inside(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) const {
    if (!machine_ || machine_->gone) return util::fail(Kind::other, "VM is gone");
    if (!machine_->enter_net) return util::fail(Kind::unsupported, "the guest's network is not entered");
    UniqueFd guest;
    {
        std::lock_guard lk(machine_->guest_mu);
        if (machine_->ended || !machine_->init_pidfd) return util::fail(Kind::other, "VM is gone");
        guest = UniqueFd(::fcntl(machine_->init_pidfd.get(), F_DUPFD_CLOEXEC, 0));
    }
    if (!guest) return util::fail_errno(errno, "dup");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, ip.data(), 4);
    auto what = fmt::format("connect {}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
    // Within the guest a SYN is answered in microseconds or not at all: a listener whose backlog is
    // full drops it, and the kernel would send it again only after a second. Dialing afresh at short,
    // growing intervals finds the backlog drained instead; an abandoned attempt's late answer meets
    // a reset, so the server never sees it as a connection. The last attempt waits for what is
    // left of the dial's time: a container that does not answer in it gets its client closed,
    // rather than holding the client and a thread for the two minutes of the kernel's retries.
    auto deadline = std::chrono::steady_clock::now() + dial_limit;
    for (int wait_ms = 20;; wait_ms *= 2) {
        UniqueFd fd = ZARV_TRY(socket_in(guest.get()));
        bool last = wait_ms > 640;
        auto limit = std::chrono::milliseconds(wait_ms);
        if (last) limit = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(1));
        auto done = util::socket::connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a, limit, what);
        if (done) return fd;
        if (!last && done.error().kind == Kind::timed_out) continue;
        return util::fail(std::move(done).error());
    }
}

int Vm::guest_pid() const {
    if (!machine_) return 0;
    std::lock_guard lk(machine_->guest_mu);
    return machine_->ended ? 0 : machine_->init_pid;
}

std::filesystem::path Vm::run_dir() const { return machine_ ? machine_->run_dir : fs::path(); }

void Vm::release() {
    if (!machine_) return;
    force_stop();
    auto m = std::move(machine_);
    if (m->thread.joinable()) {
        // Dropping the handlers and listeners on the queue, then ending the queue.
        m->sync([&] {
            m->listeners.clear();
            m->boot_listener.reset();
        });
        {
            std::lock_guard lk(m->queue_mu);
            m->quit = true;
        }
        m->submit([] {});
        m->thread.join();
    }
    m->gone = true;
    m->events.close();
    while (m->events.try_recv()) {
    }  // an undelivered connection closes here
    cgroup::remove(m->group);
    m->group = {};
    m->release_devices();
    std::error_code ec;
    fs::remove_all(m->run_dir, ec);
}

}  // namespace zarv_vmm::apple
