#include "runtime/enter.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/file.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"

namespace agent::runtime::enter {

using util::Kind;
using util::UniqueFd;

namespace {

// Where the children stopped; with the errno, the one thing they send back.
enum class Step : int { cgroup, namespaces, fork, terminal, console, streams, limits, seccomp, capabilities, user, no_new_privs, cwd, find, exec };

struct Report {
    Step step;
    int err;
};

// Sanitizer run-times cannot share their memory with a child that runs instrumented code: there
// the children are plain forks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool share_memory = false;
#else
constexpr bool share_memory = true;
#endif

// The "tasks" file of each of the process's cgroups.
util::Result<std::vector<std::string>> cgroup_tasks(pid_t pid) {
    auto text = util::read_file(fmt::format("/proc/{}/cgroup", pid), 1 << 16);
    if (!text) return util::fail(Kind::not_found, "the container is not running");
    std::vector<std::string> out;
    for (auto line : util::lines(*text)) {
        auto first = line.find(':');
        auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string_view path = line.substr(second + 1);
        if (controllers.empty()) continue;  // the unified tree, which the guest does not mount
        if (controllers.starts_with("name=")) controllers.remove_prefix(5);
        auto dir = fmt::format("/sys/fs/cgroup/{}{}", controllers, path);
        struct stat st{};
        if (::stat(dir.c_str(), &st) != 0) return util::fail_errno(errno, dir);
        out.push_back(dir + "/tasks");
    }
    if (out.empty()) return util::fail(Kind::not_found, "the container has no cgroup");
    return out;
}

int last_capability() {
    static const int last = [] {
        auto text = util::read_file("/proc/sys/kernel/cap_last_cap", 32);
        auto v = text ? util::parse_u64(util::trim(*text)) : std::nullopt;
        return v && *v < 64 ? int(*v) : CAP_LAST_CAP;
    }();
    return last;
}

// Everything the children use, made before the clone: they share the agent's memory and may only
// make system calls.
struct Plan {
    UniqueFd pidfd;
    std::vector<std::string> tasks;
    std::vector<std::string> argv_store, env_store, candidates;
    std::vector<char*> argv, envp;
    std::vector<gid_t> groups;
    std::vector<oci::Options::Rlimit> limits;
    std::uint64_t caps = 0;
    int last_cap = CAP_LAST_CAP;
    uid_t uid = 0;
    gid_t gid = 0;
    bool no_new_privs = false;
    bool terminal = false;
    std::string cwd;
    procs::Stdio io;
    UniqueFd console;
    std::vector<sock_filter> filter;
};

// What each child is given: the report pipe, which closes at the process's exec or carries why it
// failed, and the one by which the joiner sends the process's pid.
struct Child {
    const Plan* plan;
    int report;
    int pid_out;
    char* stack;  // the process's own; the joiner runs on another
};

[[noreturn]] void fail_child(int report, Step step, int err) {
    Report r{step, err};
    (void)!::write(report, &r, sizeof r);
    ::_exit(127);
}

// The terminal: made in the container's own devpts, its master end sent to the agent, the other
// end the session's controlling terminal and standard streams.
void terminal_streams(const Plan& plan, int report) {
    int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) fail_child(report, Step::terminal, errno);
    int unlock = 0;
    if (::ioctl(master, TIOCSPTLCK, &unlock) != 0) fail_child(report, Step::terminal, errno);
    int peer = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer < 0) fail_child(report, Step::terminal, errno);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(h), &master, sizeof master);
    if (::sendmsg(plan.console.get(), &msg, MSG_NOSIGNAL) < 0) fail_child(report, Step::console, errno);
    ::close(master);
    if (plan.uid != 0 && ::fchown(peer, plan.uid, gid_t(-1)) != 0) fail_child(report, Step::terminal, errno);
    if (::setsid() < 0 || ::ioctl(peer, TIOCSCTTY, 0) != 0) fail_child(report, Step::terminal, errno);
    for (int i = 0; i < 3; ++i)
        if (::dup2(peer, i) < 0) fail_child(report, Step::streams, errno);
}

void pipe_streams(const Plan& plan, int report) {
    int from[3] = {plan.io.in, plan.io.out, plan.io.err};
    int moved[3];
    // Out of the way first, so that no dup2 below closes a descriptor still to be used.
    for (int i = 0; i < 3; ++i) {
        moved[i] = from[i] < 0 ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : ::fcntl(from[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) fail_child(report, Step::streams, errno);
    }
    for (int i = 0; i < 3; ++i)
        if (::dup2(moved[i], i) < 0) fail_child(report, Step::streams, errno);
}

// The process itself, inside the container's pid namespace. The ids change by system call, not
// through libc, which would change them in every thread of the agent whose memory this shares.
int become(void* arg) {
    const Child& child = *static_cast<const Child*>(arg);
    const Plan& plan = *child.plan;
    int report = child.report;
    if (plan.terminal) terminal_streams(plan, report);
    else pipe_streams(plan, report);
    for (const auto& l : plan.limits) {
        rlimit r{rlim_t(l.soft), rlim_t(l.hard)};
        if (::setrlimit(l.resource, &r) != 0) fail_child(report, Step::limits, errno);
    }
    // While the process still holds CAP_SYS_ADMIN, which loading a filter without no_new_privs
    // needs; what it calls from here on, the filter allows.
    if (!plan.filter.empty()) {
        sock_fprog prog{static_cast<unsigned short>(plan.filter.size()), const_cast<sock_filter*>(plan.filter.data())};
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) fail_child(report, Step::seccomp, errno);
    }
    for (int cap = 0; cap <= plan.last_cap; ++cap) {
        if (plan.caps & (std::uint64_t(1) << cap)) continue;
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) fail_child(report, Step::capabilities, errno);
    }
    // Root keeps its capabilities across the change of ids on its own; anyone else only with this.
    if (plan.uid != 0 && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail_child(report, Step::capabilities, errno);
    if (::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 || ::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0)
        fail_child(report, Step::user, errno);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
        data[i].effective = data[i].permitted = std::uint32_t(plan.caps >> (32 * i));
        data[i].inheritable = 0;
    }
    if (::syscall(SYS_capset, &header, data) != 0) fail_child(report, Step::capabilities, errno);
    if (plan.no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_child(report, Step::no_new_privs, errno);
    ::umask(022);
    if (::chdir(plan.cwd.c_str()) != 0) fail_child(report, Step::cwd, errno);
    // Nothing of the agent's beyond the three streams reaches the program.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail_child(report, Step::streams, errno);
    if (plan.candidates.empty()) {
        // A path is looked at first, as Docker's runtime does: a missing program is told apart
        // from a program whose interpreter is missing.
        struct stat st;
        if (::stat(plan.argv[0], &st) != 0) fail_child(report, Step::find, errno);
        ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
        fail_child(report, Step::exec, errno);
    }
    int seen = ENOENT;
    for (const auto& path : plan.candidates) {
        ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
        if (errno == EACCES) seen = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR) fail_child(report, Step::exec, errno);
    }
    fail_child(report, Step::exec, seen);
}

// Cloned from the agent: into the cgroups, then the namespaces, then once more into the pid
// namespace, whose new process it leaves behind as the agent's.
int join(void* arg) {
    const Child& child = *static_cast<const Child*>(arg);
    const Plan& plan = *child.plan;
    int report = child.report;
    // Signals stay blocked (as the agent blocked them for the clone) until no handler of the
    // agent's can run here.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& t : plan.tasks) {
        int fd = ::open(t.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, "0", 1) != 1) fail_child(report, Step::cgroup, errno);
        ::close(fd);
    }
    if (::setns(plan.pidfd.get(), CLONE_NEWCGROUP | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0)
        fail_child(report, Step::namespaces, errno);
    pid_t pid = share_memory ? ::clone(become, child.stack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg) : ::fork();
    if (pid < 0) fail_child(report, Step::fork, errno);
    if (pid == 0) become(arg);
    (void)!::write(child.pid_out, &pid, sizeof pid);
    ::_exit(0);
}

std::string lower_first(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
    return s;
}

util::Error report_error(const Report& r, const Plan& plan) {
    std::string why = lower_first(std::strerror(r.err));
    const char* name = plan.argv[0];
    switch (r.step) {
        case Step::exec:
            // A path that is there but cannot be run (its interpreter is missing) is no search.
            if (r.err == ENOENT && !plan.candidates.empty())
                return {Kind::not_found, 0, fmt::format("exec: \"{}\": executable file not found in $PATH", name)};
            return {r.err == ENOENT ? Kind::not_found : Kind::other, r.err, fmt::format("exec: \"{}\": {}", name, why)};
        case Step::find:
            return {r.err == ENOENT ? Kind::not_found : Kind::other, r.err, fmt::format("exec: \"{}\": stat {}: {}", name, name, why)};
        case Step::cwd:
            return {Kind::not_found, r.err, fmt::format("chdir to cwd (\"{}\") set in config.json failed: {}", plan.cwd, why)};
        case Step::cgroup: return {Kind::other, r.err, fmt::format("join the container's cgroups: {}", why)};
        case Step::namespaces: return {Kind::other, r.err, fmt::format("enter the container's namespaces: {}", why)};
        case Step::fork: return {Kind::other, r.err, fmt::format("start the process: {}", why)};
        case Step::terminal: return {Kind::other, r.err, fmt::format("open a terminal: {}", why)};
        case Step::console: return {Kind::other, r.err, fmt::format("hand over the terminal: {}", why)};
        case Step::streams: return {Kind::other, r.err, fmt::format("set up the standard streams: {}", why)};
        case Step::limits: return {Kind::other, r.err, fmt::format("set the resource limits: {}", why)};
        case Step::seccomp: return {Kind::other, r.err, fmt::format("load the system-call filter: {}", why)};
        case Step::capabilities: return {Kind::other, r.err, fmt::format("set the capabilities: {}", why)};
        case Step::user: return {Kind::other, r.err, fmt::format("set the user {}:{}: {}", plan.uid, plan.gid, why)};
        case Step::no_new_privs: return {Kind::other, r.err, fmt::format("set no_new_privs: {}", why)};
    }
    return {Kind::other, r.err, why};
}

}  // namespace

util::Result<pid_t> spawn(const Spec& spec) {
    const oci::Process& p = spec.process;
    if (p.argv.empty()) return util::fail(Kind::invalid_input, "no command to run");
    if (p.terminal != spec.console.has_value())
        return util::fail(Kind::invalid_input, "a terminal needs a console socket, and only a terminal has one");
    Plan plan;
    plan.pidfd = UniqueFd(int(::syscall(SYS_pidfd_open, spec.target, 0)));
    if (!plan.pidfd && errno == ESRCH) return util::fail(Kind::not_found, "the container is not running");
    if (!plan.pidfd) return util::fail_errno(errno, "pidfd_open");
    plan.tasks = ZARV_TRY(cgroup_tasks(spec.target));
    plan.argv_store = p.argv;
    plan.env_store = oci::full_env(p.env, p.user, p.terminal, p.hostname);
    for (auto& a : plan.argv_store) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : plan.env_store) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    // A bare name is looked up on the process's own PATH, as the container sees its folders.
    if (p.argv[0].find('/') == std::string::npos) {
        std::string_view path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        for (const auto& e : plan.env_store)
            if (e.starts_with("PATH=")) path = std::string_view(e).substr(5);
        while (!path.empty()) {
            auto colon = path.find(':');
            auto dir = path.substr(0, colon);
            path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
            if (!dir.empty()) plan.candidates.push_back(fmt::format("{}/{}", dir, p.argv[0]));
        }
        if (plan.candidates.empty()) return util::fail(Kind::not_found, fmt::format("exec: \"{}\": executable file not found in $PATH", p.argv[0]));
    }
    plan.groups.assign(p.user.groups.begin(), p.user.groups.end());
    plan.limits = oci::rlimits_of(p);
    plan.caps = oci::capability_set(p);
    plan.last_cap = last_capability();
    plan.uid = p.user.uid;
    plan.gid = p.user.gid;
    plan.no_new_privs = p.no_new_privileges;
    plan.terminal = p.terminal;
    plan.cwd = p.cwd.empty() ? "/" : p.cwd;
    plan.io = spec.io;
    plan.filter = spec.filter;
    if (spec.console) plan.console = ZARV_TRY(util::socket::connect(*spec.console));

    // Until the exec /proc/PID/exe is the agent, and the children may share its memory: nobody in
    // the container may open or trace it.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return util::fail_errno(errno, "prctl");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    UniqueFd report_r(fds[0]), report_w(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    UniqueFd pid_r(fds[0]), pid_w(fds[1]);
    constexpr std::size_t stack_size = 256 * 1024;
    void* stacks = ::mmap(nullptr, 2 * stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED) return util::fail_errno(errno, "mmap");
    Child child{&plan, report_w.get(), pid_w.get(), static_cast<char*>(stacks) + 2 * stack_size};
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // Sharing memory, this thread waits until the joiner has gone, and the joiner until the process
    // has exec'd or failed.
    pid_t joiner = procs::clone_child(join, static_cast<char*>(stacks) + stack_size, share_memory ? CLONE_VM | CLONE_VFORK : 0, &child);
    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    report_w.reset();
    pid_w.reset();
    plan.console.reset();
    if (joiner < 0) {
        ::munmap(stacks, 2 * stack_size);
        return util::fail_errno(err, "clone");
    }
    procs::watch(joiner, [](int) {});
    pid_t pid = 0;
    ssize_t got;
    do got = ::read(pid_r.get(), &pid, sizeof pid);
    while (got < 0 && errno == EINTR);
    Report r{};
    ssize_t n;
    do n = ::read(report_r.get(), &r, sizeof r);
    while (n < 0 && errno == EINTR);
    // Only now has every child left the stacks.
    ::munmap(stacks, 2 * stack_size);
    if (n == ssize_t(sizeof r)) {
        if (got == ssize_t(sizeof pid) && pid > 0) procs::watch(pid, [](int) {});
        return std::unexpected(report_error(r, plan));
    }
    if (got != ssize_t(sizeof pid) || pid <= 0) return util::fail(Kind::other, "the process could not be started");
    return pid;
}

}  // namespace agent::runtime::enter
