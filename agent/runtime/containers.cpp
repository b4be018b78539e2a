#include "runtime/containers.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "proto/guest_abi.hpp"
#include "runtime/cgroups.hpp"
#include "runtime/confined.hpp"
#include "runtime/copyup.hpp"
#include "runtime/crun.hpp"
#include "runtime/enter.hpp"
#include "runtime/ids.hpp"
#include "runtime/link.hpp"
#include "runtime/net.hpp"
#include "runtime/oci.hpp"
#include "runtime/paths.hpp"
#include "runtime/procs.hpp"
#include "runtime/relay.hpp"
#include "runtime/removals.hpp"
#include "runtime/rootfs.hpp"
#include "runtime/seccomp.hpp"
#include "runtime/stdio.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace agent::runtime::containers {

namespace proto = zarv_proto;
using util::Kind;
using util::UniqueFd;
using Clock = std::chrono::steady_clock;
namespace flag = zarv_proto::run_flag;

RunRequest from(const proto::RunSpec& s) {
    RunRequest r;
    r.id = std::string(s.id);
    r.layers = s.layers.to_vector();
    r.argv = s.argv.to_vector();
    r.env = s.env.to_vector();
    r.cwd = std::string(s.cwd);
    r.user = std::string(s.user);
    r.hostname = std::string(s.hostname);
    r.flags = s.flags;
    r.bridge = std::string(s.net.bridge);
    r.ip = s.net.ip;
    r.prefix = s.net.prefix;
    r.gateway = s.net.gateway;
    r.extra_hosts = s.net.extra_hosts.to_vector();
    r.dns_names = s.net.dns_names.to_vector();
    r.net_opts = s.net.opts.to_vector();
    r.mounts = s.mounts.to_vector();
    r.limits = s.limits;
    r.caps = s.caps;
    r.opts = s.opts.to_vector();
    return r;
}

ExecRequest from(const proto::ExecSpec& s) {
    ExecRequest r;
    r.container_id = std::string(s.container_id);
    r.exec_id = std::string(s.exec_id);
    r.argv = s.argv.to_vector();
    r.env = s.env.to_vector();
    r.cwd = std::string(s.cwd);
    r.user = std::string(s.user);
    r.flags = s.flags;
    r.caps = s.caps;
    r.opts = s.opts.to_vector();
    return r;
}

namespace {

// One process with its I/O: a container's first process or an exec.
struct Proc {
    std::string id;
    std::string container;  // the container it belongs to (itself for a container)
    bool is_exec = false;
    bool tty = false;
    bool auto_remove = false;
    bool filtered = false;  // a container run with the system-call filter, which its execs share
    pid_t pid = 0;
    Clock::time_point requested, started;
    UniqueFd in;             // stdin's write end, or the terminal
    UniqueFd out, err;       // output read ends (out is the terminal with tty)
    util::Channel<std::optional<std::string>> input;  // nullopt closes stdin
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> status;
    bool remove_when_done = false;
};

struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Proc>> procs;  // by container or exec id
};
Registry& reg() {
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<Proc> find(const std::string& id) {
    std::lock_guard lk(reg().mu);
    auto it = reg().procs.find(id);
    return it == reg().procs.end() ? nullptr : it->second;
}

std::uint64_t ns_between(Clock::time_point a, Clock::time_point b) {
    return b > a ? std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) : 0;
}

// A file of a run's bundle, made afresh at every start: replaced whole, but not synced, since a
// crash loses nothing that the next start does not write again (syncing costs a start
// several milliseconds per file).
util::Result<void> write_bundle_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return util::fail_errno(errno, tmp.string());
    ZARV_TRY(util::write_all(fd.get(), data));
    ZARV_TRY(fd.close());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return util::fail_errno(errno, path.string());
    return {};
}

// Reads a file inside the container's root, never outside it.
oci::FileReader root_reader(const std::string& root) {
    return [root](const std::string& path) -> std::optional<std::string> {
        UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!rootfd) return std::nullopt;
        // An image's /etc/passwd may be a FIFO or a device: never opened for reading.
        auto fd = confined::open_regular(rootfd.get(), path);
        if (!fd) return std::nullopt;
        auto text = util::read_to_end(fd->get(), 1 << 22);
        if (!text) return std::nullopt;
        return *text;
    };
}

// Hands the started process the host's ends of its streams; a process whose terminal never came
// is killed.
util::Result<void> take_stdio(Proc& p, stdio::Streams& io, int pid) {
    auto ends = stdio::take(io, pid);
    if (!ends) return std::unexpected(ends.error());
    p.in = std::move(ends->in);
    p.out = std::move(ends->out);
    p.err = std::move(ends->err);
    return {};
}

void finish(const std::shared_ptr<Proc>& p);

// Carries output to the host until every writer is gone, then the exit.
void pump(std::shared_ptr<Proc> p) {
    std::string buf(65536, '\0');
    pollfd fds[2] = {{p->out.get(), POLLIN, 0}, {p->err ? p->err.get() : -1, POLLIN, 0}};
    int open = p->err ? 2 : 1;
    while (open > 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {  // the end, or EIO once a terminal's last user has gone
                fds[i].fd = -1;
                --open;
                continue;
            }
            proto::Output o{.id = p->id, .stream = i == 0 ? proto::Stream::Stdout : proto::Stream::Stderr,
                            .data = std::string_view(buf.data(), std::size_t(got))};
            (void)link::send(o);
        }
    }
    finish(p);
}

// Writes the host's input as it comes and tells the host what it has taken.
void feed(std::shared_ptr<Proc> p) {
    bool broken = false;
    while (auto item = p->input.recv()) {
        if (!*item) {
            if (p->tty) {
                static const char eot = 4;
                if (!broken) (void)util::write_all(p->in.get(), std::string_view(&eot, 1));
            } else {
                p->in.reset();
            }
            broken = true;
            continue;
        }
        const std::string& data = **item;
        if (!broken && p->in) {
            if (!util::write_all(p->in.get(), data)) broken = true;  // the process closed its input
        }
        // Consumed either way: input nobody reads any more must not hold the host's credit.
        (void)link::send(proto::InputConsumed{.id = p->id, .bytes = std::uint32_t(data.size())});
    }
    p->in.reset();
}

void start_threads(const std::shared_ptr<Proc>& p) {
    // Detached from the start: the process may end, and the last reference go, before a
    // thread handle could have been stored.
    (void)util::spawn_detached("zarv-out", [p] { pump(p); });
    (void)util::spawn_detached("zarv-in", [p] { feed(p); });
}

bool oom_killed(const std::string& id) {
    return cgroups::oom_kills(id) > 0;
}

void finish(const std::shared_ptr<Proc>& p) {
    int status;
    {
        std::unique_lock lk(p->mu);
        p->cv.wait(lk, [&] { return p->status.has_value(); });
        status = *p->status;
    }
    auto ended = Clock::now();
    int code = procs::exit_code(status);
    bool oom = false;
    p->input.close();
    if (!p->is_exec) oom = oom_killed(p->id);
    {
        std::lock_guard lk(reg().mu);
        auto it = reg().procs.find(p->id);
        if (it != reg().procs.end() && it->second == p) reg().procs.erase(it);
    }
    // What the run leaves is cleared after the exit is told, not before: the host's next step
    // does not wait for crun's delete and the unmounts. Whatever needs them gone waits (settle).
    if (!p->is_exec)
        removals::later({.step = p->auto_remove || p->remove_when_done ? removals::Removal::Step::whole
                                                                  : removals::Removal::Step::ended_run,
                         .id = p->id});
    proto::Exited e{.id = p->id, .code = code, .setup_ns = ns_between(p->requested, p->started),
                    .run_ns = ns_between(p->started, ended), .oom_killed = oom};
    (void)link::send(e);
}

void watch_exit(const std::shared_ptr<Proc>& p) {
    procs::watch(p->pid, [p](int status) {
        std::lock_guard lk(p->mu);
        p->status = status;
        p->cv.notify_all();
    });
}

std::string ip_text(const proto::Ip4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

util::Result<void> write_etc(const std::filesystem::path& dir, const RunRequest& req,
                             std::vector<std::pair<std::string, std::string>>& files) {
    std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
    bool has_ip = req.ip != proto::Ip4{};
    if (has_ip) hosts += fmt::format("{}\t{}\n", ip_text(req.ip), req.hostname);
    for (const auto& h : req.extra_hosts) hosts += h + "\n";
    std::string resolv;
    std::vector<std::string> search, options;
    std::string domain;
    for (const auto& o : req.net_opts) {
        auto eq = o.find('=');
        if (eq == std::string::npos) continue;
        std::string k = o.substr(0, eq), v = o.substr(eq + 1);
        if (k == "nameserver") resolv += "nameserver " + v + "\n";
        else if (k == "search") search.push_back(v);
        else if (k == "option") options.push_back(v);
    }
    if (resolv.empty() && has_ip && !req.bridge.empty() && req.gateway != proto::Ip4{}) {
        // The bridge's own responder: the host-file names, the names of the containers on the
        // container's networks, and the guest's name servers for the rest.
        resolv = fmt::format("nameserver {}\n", ip_text(req.gateway));
    } else if (resolv.empty()) {
        // The guest's own resolver lines.
        auto guest = util::read_file("/etc/resolv.conf", 1 << 16);
        if (guest && guest->find("nameserver") != std::string::npos) resolv = *guest;
    }
    if (!search.empty()) {
        resolv += "search";
        for (const auto& s : search) resolv += " " + s;
        resolv += "\n";
    }
    if (!options.empty()) {
        resolv += "options";
        for (const auto& s : options) resolv += " " + s;
        resolv += "\n";
    }
    ZARV_TRY(write_bundle_file(dir / "hosts", hosts, 0644));
    ZARV_TRY(write_bundle_file(dir / "hostname", req.hostname + "\n", 0644));
    ZARV_TRY(write_bundle_file(dir / "resolv.conf", resolv, 0644));
    files.emplace_back("/etc/hosts", (dir / "hosts").string());
    files.emplace_back("/etc/hostname", (dir / "hostname").string());
    files.emplace_back("/etc/resolv.conf", (dir / "resolv.conf").string());
    return {};
}

// Makes a volume's folder, and mounts its own file system when it has one.
// A bind's source: a place of the host's share, resolved inside it (the host resolved it, but a
// link may have been put in its way since), or one of the host services' sockets. Nothing else of
// the guest's own is a container's to bind.
util::Result<std::string> bind_source(const std::string& source) {
    if (source == relay::engine_socket || source == relay::ssh_agent_socket) return source;
    std::string_view root = zarv_proto::guest_abi::host_root;
    if (source == root || (source.starts_with(root) && source[root.size()] == '/'))
        return confined::real_path_below(std::string(root), std::string_view(source).substr(root.size()));
    return util::fail(Kind::permission_denied, fmt::format("bind source {} is outside the host's share {}", source, root));
}

util::Result<void> prepare_volume(const oci::Mount& m) {
    std::filesystem::path data = paths::volumes() / m.volume / "_data";
    ZARV_TRY(util::create_dirs(data, 0755));
    if (!m.fs_type || m.fs_type->empty()) return {};
    auto mi = util::read_file("/proc/self/mountinfo", 1 << 24);
    if (mi && mi->find(" " + data.string() + " ") != std::string::npos) return {};
    unsigned long flags = m.fs_flags;
    // A bound folder is held to the host's share as a container's bind is.
    std::string device = flags & MS_BIND ? ZARV_TRY(bind_source(m.fs_device)) : m.fs_device;
    if (::mount(device.c_str(), data.c_str(), m.fs_type->c_str(), flags, m.fs_data.c_str()) != 0)
        return util::fail_errno(errno, fmt::format("mount volume {}", m.volume));
    return {};
}

}  // namespace

std::vector<std::string> layers_of(const std::string& id) {
    std::vector<std::string> out;
    if (!ids::valid_id(id)) return out;
    settle(id);  // a start's list may still be on its way to the disk
    auto text = util::read_file((paths::container(id) / "layers").string(), 1 << 20);
    if (!text) return out;
    std::string_view t = *text;
    while (!t.empty()) {
        auto nl = t.find('\n');
        auto line = t.substr(0, nl);
        if (!line.empty()) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        t.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<int> pid_of(const std::string& id) {
    auto p = find(id);
    if (!p || p->is_exec) return std::nullopt;
    return p->pid;
}

namespace {

// The empty /.dockerenv by which programs tell that they run in a container, and the /etc/mtab
// link to the mount table that programs read. Made in the container's own layer once; an entry
// already there (a link included) is left as it is, and /etc only when it is a folder.
void mark_container_root(const std::string& root) {
    UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) return;
    int fd = ::openat(rootfd.get(), ".dockerenv", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd >= 0) {
        (void)::fchmod(fd, 0755);  // past the umask
        ::close(fd);
    }
    UniqueFd etc(::openat(rootfd.get(), "etc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (etc && ::fstatat(etc.get(), "mtab", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        (void)::symlinkat("/proc/mounts", etc.get(), "mtab");
}

// The container's OCI configuration: its process, its mounts (volumes made, binds kept to the host's share),
// our init where asked for, its limits, its /etc files in the bundle and its network.
util::Result<oci::Config> run_config(const RunRequest& req, const std::vector<oci::Mount>& mounts,
                                     const oci::Options& options, const std::string& root,
                                     const std::filesystem::path& bundle) {
    oci::Config cfg;
    cfg.id = req.id;
    cfg.rootfs = root;
    cfg.readonly = req.flags & flag::readonly_rootfs;
    cfg.hostname = req.hostname.empty() ? req.id.substr(0, 12) : req.hostname;
    cfg.process.argv = req.argv;
    cfg.process.env = req.env;
    cfg.process.hostname = cfg.hostname;
    cfg.process.cwd = req.cwd;
    cfg.process.user = ZARV_TRY(oci::resolve_user(req.user, root_reader(root)));
    for (const auto& g : options.groups)
        cfg.process.user.groups.push_back(ZARV_TRY(oci::resolve_group(g, root_reader(root))));
    cfg.process.terminal = req.flags & flag::tty;
    cfg.process.caps = req.caps;
    cfg.process.privileged = req.flags & flag::privileged;
    cfg.process.no_new_privileges = req.flags & flag::no_new_privileges;
    cfg.process.rlimits = options.rlimits;
    if (!(req.flags & (flag::privileged | flag::seccomp_unconfined))) cfg.seccomp = ZARV_TRY(seccomp::shipped());
    for (const auto& m : mounts) {
        if (m.kind != oci::Mount::Kind::volume) continue;
        ZARV_TRY(prepare_volume(m));
        if (m.has("copyup")) ZARV_TRY(copyup::fill(root, m.target, (paths::volumes() / m.volume / "_data").string()));
    }
    cfg.mounts = mounts;
    for (auto& m : cfg.mounts)
        if (m.kind == oci::Mount::Kind::bind) m.source = ZARV_TRY(bind_source(m.source));
    if (req.flags & flag::init) {
        // Our init as PID 1 with the command as its child: signals forwarded, zombies reaped.
        cfg.mounts.push_back(oci::Mount{.kind = oci::Mount::Kind::bind, .source = paths::init_bin().string(),
                                        .target = paths::container_init, .options = {"ro", "nosuid", "nodev"}});
        cfg.process.argv.insert(cfg.process.argv.begin(), {paths::container_init, "--"});
    }
    cfg.limits = req.limits;
    cfg.options = options;
    cfg.cgroup_path = "/zarv/" + req.id;
    RunRequest named = req;
    named.hostname = cfg.hostname;
    for (const auto& o : req.net_opts)
        if (o.starts_with("domainname=")) cfg.domainname = o.substr(11);
    ZARV_TRY(write_etc(bundle, named, cfg.etc_files));

    if (req.flags & flag::host_network) {
        cfg.host_network = true;
    } else {
        cfg.netns_path = ZARV_TRY(net::setup(named));
    }
    return cfg;
}

// A run's steps from its folder on; a failure leaves to the caller what was made.
util::Result<Started> create_and_start(const RunRequest& req, const std::vector<oci::Mount>& mounts,
                                       const oci::Options& options, Clock::time_point requested) {
    std::string root = ZARV_TRY(rootfs::mount(req.id, req.layers));
    mark_container_root(root);
    auto bundle = paths::bundle(req.id);
    ZARV_TRY(util::create_dirs(bundle, 0700));
    ZARV_TRY(util::create_dirs(paths::crun_root(), 0700));
    oci::Config cfg = ZARV_TRY(run_config(req, mounts, options, root, bundle));
    auto json = ZARV_TRY(oci::config_json(cfg));
    auto text = ZARV_TRY(oci::json_text(json));
    ZARV_TRY(write_bundle_file(bundle / "config.json", text, 0600));

    auto p = std::make_shared<Proc>();
    p->id = req.id;
    p->container = req.id;
    p->tty = cfg.process.terminal;
    p->auto_remove = req.flags & flag::auto_remove;
    p->filtered = cfg.seccomp != nullptr;
    p->requested = requested;

    auto fail_cleanup = [&](util::Error e) -> util::Result<Started> {
        (void)procs::run(crun::argv({"delete", "--force", req.id}));
        net::teardown(req.id);
        if (p->auto_remove) removals::destroy(req.id);
        return std::unexpected(std::move(e));
    };

    auto io = stdio::open(p->tty, req.flags & flag::open_stdin, bundle);
    if (!io) return fail_cleanup(io.error());
    auto log = bundle / "crun.log";
    ::unlink(log.c_str());
    auto pidfile = bundle / "pid";
    ::unlink(pidfile.c_str());
    // Created and started by one crun: a process may end before its exit is watched for, and the
    // reaper keeps such an exit until it is asked for.
    std::vector<std::string> args = {"--log", log.string(), "run", "--detach", "--bundle", bundle.string(),
                                     "--pid-file", pidfile.string(), "--no-new-keyring"};
    if (io->console) {
        args.push_back("--console-socket");
        args.push_back(io->console->path);
    }
    args.push_back(req.id);
    if (auto r = crun::launch(crun::argv(args), *io, log, "crun run failed"); !r) return fail_cleanup(r.error());
    net::started(req.id);
    p->started = Clock::now();
    auto pid = crun::read_pid(pidfile);
    if (!pid) return fail_cleanup(pid.error());
    p->pid = *pid;
    if (auto r = take_stdio(*p, *io, *pid); !r) return fail_cleanup(r.error());
    if (p->filtered) seccomp::learn(json["linux"]["seccomp"].dump(), req.id);
    watch_exit(p);
    {
        std::lock_guard lk(reg().mu);
        reg().procs[p->id] = p;
    }
    start_threads(p);
    return Started{p->id, std::uint32_t(p->pid)};
}

}  // namespace

util::Result<Started> run(const RunRequest& req) {
    auto requested = Clock::now();
    ZARV_TRY(ids::check_id(req.id));
    if (req.argv.empty()) return util::fail(Kind::invalid_input, "no command to run");
    if (find(req.id)) return util::fail(Kind::already_exists, fmt::format("container {} is already running", req.id));
    settle(req.id);
    std::vector<oci::Mount> mounts;
    for (const auto& line : req.mounts) mounts.push_back(ZARV_TRY(oci::parse_mount(line)));
    auto options = ZARV_TRY(oci::parse_options(req.opts));

    std::error_code ec;
    bool fresh = !std::filesystem::exists(paths::container(req.id), ec);
    auto started = create_and_start(req, mounts, options, requested);
    // A run that failed takes back the folder it made, or the one that was to go with it; a
    // container that was there before (made by a copy, or run before) keeps its files. A process
    // that got as far as starting is its exit watcher's to clean up.
    if (!started && !find(req.id) && (fresh || (req.flags & flag::auto_remove))) removals::destroy(req.id);
    // The layer list serves only a later remount and layer collection (both wait for it): it
    // is written, and synced, once the host has its answer.
    if (started) removals::later({.step = removals::Removal::Step::layer_list, .id = req.id, .layers = req.layers});
    return started;
}

namespace {

// An exec's process: its user and groups as the container's own files name them, the hostname
// the container's run gave it.
util::Result<oci::Process> exec_process(const ExecRequest& req, const oci::Options& options) {
    std::string root = rootfs::path(req.container_id);
    oci::Process proc;
    proc.argv = req.argv;
    proc.env = req.env;
    if (auto h = util::read_file((paths::bundle(req.container_id) / "hostname").string(), 256))
        proc.hostname = util::trim(*h);
    proc.cwd = req.cwd;
    proc.user = ZARV_TRY(oci::resolve_user(req.user, root_reader(root)));
    for (const auto& g : options.groups) proc.user.groups.push_back(ZARV_TRY(oci::resolve_group(g, root_reader(root))));
    proc.terminal = req.flags & flag::tty;
    proc.caps = req.caps;
    proc.privileged = req.flags & flag::privileged;
    proc.no_new_privileges = req.flags & flag::no_new_privileges;
    proc.rlimits = options.rlimits;
    return proc;
}

}  // namespace

util::Result<Started> exec(const ExecRequest& req) {
    auto requested = Clock::now();
    ZARV_TRY(ids::check_id(req.container_id));
    ZARV_TRY(ids::check_id(req.exec_id));
    if (req.argv.empty()) return util::fail(Kind::invalid_input, "no command to run");
    auto c = find(req.container_id);
    if (!c || c->is_exec) return util::fail(Kind::not_found, fmt::format("container {} is not running", req.container_id));
    if (find(req.exec_id)) return util::fail(Kind::already_exists, fmt::format("exec {} is already running", req.exec_id));
    auto options = ZARV_TRY(oci::parse_options(req.opts));
    oci::Process proc = ZARV_TRY(exec_process(req, options));
    // The container's filter, whatever the exec's own privileges, as with Docker.
    std::vector<sock_filter> filter;
    if (c->filtered) filter = ZARV_TRY(seccomp::compiled(req.container_id));
    // A terminal's console socket lives here: short, since a socket path holds at most 107 bytes.
    bool tty = proc.terminal;
    auto dir = paths::bundle(req.container_id) / ("e-" + req.exec_id.substr(0, 12));
    if (tty) ZARV_TRY(util::create_dirs(dir, 0700));
    auto cleanup_dir = [&] {
        std::error_code ec;
        if (tty) std::filesystem::remove_all(dir, ec);
    };

    auto p = std::make_shared<Proc>();
    p->id = req.exec_id;
    p->container = req.container_id;
    p->is_exec = true;
    p->tty = tty;
    p->requested = requested;
    auto fail = [&](util::Error e) -> util::Result<Started> {
        cleanup_dir();
        return std::unexpected(std::move(e));
    };
    auto io = stdio::open(p->tty, req.flags & flag::open_stdin, dir);
    if (!io) return fail(io.error());
    enter::Spec spec{.target = c->pid, .process = std::move(proc), .io = io->child_ends(), .console = {},
                     .filter = std::move(filter)};
    if (io->console) spec.console = io->console->path;
    // The exit must be seen however early it comes: the reaper keeps unclaimed exits.
    auto pid = enter::spawn(spec);
    io->close_child_ends();
    if (!pid) return fail(pid.error());
    p->pid = *pid;
    p->started = Clock::now();
    if (auto r = take_stdio(*p, *io, *pid); !r) return fail(r.error());
    cleanup_dir();
    {
        std::lock_guard lk(reg().mu);
        reg().procs[p->id] = p;
    }
    watch_exit(p);
    start_threads(p);
    return Started{p->id, std::uint32_t(p->pid)};
}

void input(const std::string& id, std::string data) {
    auto p = find(id);
    if (!p) {
        // Nobody to take it: hand the credit straight back.
        (void)link::send(proto::InputConsumed{.id = id, .bytes = std::uint32_t(data.size())});
        return;
    }
    std::uint32_t n = std::uint32_t(data.size());
    if (!p->input.send(std::move(data))) (void)link::send(proto::InputConsumed{.id = id, .bytes = n});
}

void close_stdin(const std::string& id) {
    if (auto p = find(id)) p->input.send(std::nullopt);
}

void resize(const std::string& id, std::uint16_t rows, std::uint16_t cols) {
    auto p = find(id);
    if (!p || !p->tty || !p->out) return;
    winsize ws{rows, cols, 0, 0};
    ::ioctl(p->out.get(), TIOCSWINSZ, &ws);
}

void kill(const std::string& id, std::uint32_t signal) {
    auto p = find(id);
    if (!p || p->pid <= 0 || signal == 0 || signal >= 65) return;
    ::kill(p->pid, int(signal));
}

void remove(const std::string& id) {
    if (!ids::valid_id(id)) return;
    if (auto p = find(id); p && !p->is_exec) {
        p->remove_when_done = true;
        ::kill(p->pid, SIGKILL);
        return;
    }
    removals::later({.step = removals::Removal::Step::whole, .id = id});
}

void settle(const std::string& id) { removals::settle(id); }

void retain(const std::vector<std::string>& keep) {
    settle();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(paths::containers(), ec)) {
        std::string id = e.path().filename().string();
        if (!ids::valid_id(id)) continue;
        if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
        if (find(id)) continue;
        removals::destroy(id);
    }
}

std::vector<std::string> layers_in_use() {
    // A root still being unmounted would hold its layers for one more collection.
    settle();
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(paths::containers(), ec)) {
        std::string id = e.path().filename().string();
        if (!ids::valid_id(id) || !rootfs::mounted(id)) continue;
        for (const auto& l : layers_of(id))
            if (auto h = ids::digest_hex(l)) out.push_back(*h);
    }
    return out;
}

util::Result<void> freeze(const std::string& id, bool frozen) {
    auto p = find(id);
    if (!p || p->is_exec) return util::fail(Kind::not_found, fmt::format("container {} is not running", id));
    ZARV_TRY(procs::run(crun::argv({frozen ? "pause" : "resume", id})));
    return {};
}

util::Result<void> update(const std::string& id, const proto::Limits& limits) {
    auto p = find(id);
    if (!p || p->is_exec) return util::fail(Kind::not_found, fmt::format("container {} is not running", id));
    return cgroups::apply(id, limits);
}

util::Result<proto::ContainerStats> stats(const std::string& id) {
    auto p = find(id);
    if (!p || p->is_exec) return util::fail(Kind::not_found, fmt::format("container {} is not running", id));
    return cgroups::stats(id, p->pid);
}

util::Result<std::vector<std::string>> top(const std::string& id) {
    auto p = find(id);
    if (!p || p->is_exec) return util::fail(Kind::not_found, fmt::format("container {} is not running", id));
    auto rows = ZARV_TRY(cgroups::top(id));
    // The UID column as ps shows it: the user's name in the container's own passwd file.
    std::string passwd = root_reader(rootfs::path(id))("/etc/passwd").value_or("");
    for (auto& row : rows) {
        std::size_t tab = row.find('\t');
        if (tab == std::string::npos) continue;
        if (auto name = oci::user_name(std::string_view(row).substr(0, tab), passwd)) row.replace(0, tab, *name);
    }
    return rows;
}

util::Result<std::vector<std::string>> listening(const std::string& id) {
    auto p = find(id);
    if (!p || p->is_exec) return util::fail(Kind::not_found, fmt::format("container {} is not running", id));
    std::vector<std::string> lines;
    for (const char* table : {"tcp", "tcp6"}) {
        auto text = util::read_file(fmt::format("/proc/{}/net/{}", p->pid, table), 1 << 24);
        if (!text) continue;
        std::string_view t = *text;
        while (!t.empty()) {
            auto nl = t.find('\n');
            auto line = t.substr(0, nl);
            if (!line.empty()) lines.emplace_back(line);
            if (nl == std::string_view::npos) break;
            t.remove_prefix(nl + 1);
        }
    }
    return lines;
}

void shutdown() {
    settle();
    std::vector<std::shared_ptr<Proc>> all;
    {
        std::lock_guard lk(reg().mu);
        for (auto& [id, p] : reg().procs) all.push_back(p);
    }
    for (auto& p : all)
        if (!p->is_exec) ::kill(p->pid, SIGKILL);
    for (auto& p : all) {
        std::unique_lock lk(p->mu);
        p->cv.wait_for(lk, std::chrono::seconds(2), [&] { return p->status.has_value(); });
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(paths::containers(), ec)) {
        std::string id = e.path().filename().string();
        if (ids::valid_id(id)) rootfs::unmount(id);
    }
}

}  // namespace agent::runtime::containers
