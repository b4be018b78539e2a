/*
 * Turns limits into writes on cgroup files, and reads cgroup and /proc files back as counters and
 * process rows, for either the v2 tree or the v1 controllers. The layout is looked up afresh
 * through unified() on each call, so nothing is kept between calls. The read helpers turn a
 * missing file or an unparsable number into nullopt or 0, so a counter the kernel does not offer
 * shows as 0 instead of failing the whole answer. That is why stats() and top() test for the
 * container's cgroup first: without it a removed container would look like an idle one.
 */
#include "runtime/cgroups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/oci.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace agent::runtime::cgroups {

namespace {

const std::string base = "/sys/fs/cgroup";

bool exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// The kernel puts cgroup.controllers into v2 folders only; under v1 the mount's top holds one
// folder per controller.
bool unified() { return exists(base + "/cgroup.controllers"); }

std::optional<std::string> read(const std::string& path) {
    auto t = util::read_file(path, 1 << 20);
    if (!t) return std::nullopt;
    return *t;
}

// Reads a file holding a single figure; the trim drops the newline the kernel ends it with. A
// missing file and text such as "max" both give 0, so callers cannot tell these from a real zero.
std::uint64_t number(const std::string& path) {
    auto t = read(path);
    if (!t) return 0;
    auto v = util::parse_u64(util::trim(*t));
    return v ? *v : 0;
}

// "key value" lines (memory.stat, cpu.stat, cpuacct.stat).
std::uint64_t keyed(const std::string& path, std::string_view key) {
    auto t = read(path);
    if (!t) return 0;
    std::string_view s = *t;
    while (!s.empty()) {
        auto nl = s.find('\n');
        auto line = s.substr(0, nl);
        // The space after the key is part of the match: v1's memory.oom_control lists
        // "oom_kill_disable 0" ahead of "oom_kill 3", and a bare prefix test would stop at the
        // wrong line. The size test comes first so that line[key.size()] stays in range.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
            auto v = util::parse_u64(util::trim(line.substr(key.size() + 1)));
            return v ? *v : 0;
        }
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return 0;
}

// Opens without O_CREAT, because the kernel makes these files itself: a missing one means the
// cgroup or its controller is not there, and the caller gets that as an error.
util::Result<void> write(const std::string& path, const std::string& value) {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return util::fail_errno(errno, path);
    return util::write_all(fd.get(), value);
}

std::vector<std::string> lines(std::string_view s) {
    std::vector<std::string> out;
    while (!s.empty()) {
        auto nl = s.find('\n');
        // Blank lines are dropped, and a last line without a newline is still kept: substr with
        // npos takes the rest.
        if (nl != 0) out.emplace_back(s.substr(0, nl));
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace

// For "memory" and "c1" this gives /sys/fs/cgroup/memory/zarv/c1 under v1 and
// /sys/fs/cgroup/zarv/c1 under v2. The controller is ignored in the unified tree, so callers in
// that branch pass "".
std::string dir(const std::string& controller, const std::string& id) {
    if (unified()) return base + "/zarv/" + id;
    return base + "/" + controller + "/zarv/" + id;
}

// A zero for memory, CPU quota or pids means no limit and is written out as such, so it also lifts
// one set earlier. The first failing write ends the call, and the limits written before it stay in
// force.
util::Result<void> apply(const std::string& id, const zarv_proto::Limits& l) {
    if (unified()) {
        std::string d = dir("", id);
        ZARV_TRY(write(d + "/memory.max", l.memory_max ? std::to_string(l.memory_max) : "max"));
        std::string period = std::to_string(l.cpu_period ? l.cpu_period : 100000);
        // cpu.max takes quota and period in one write, both in microseconds: a quota of 50000 with
        // no period becomes "50000 100000", half a CPU.
        ZARV_TRY(write(d + "/cpu.max", (l.cpu_quota ? std::to_string(l.cpu_quota) : "max") + " " + period));
        if (l.cpu_weight) ZARV_TRY(write(d + "/cpu.weight", std::to_string(l.cpu_weight)));
        ZARV_TRY(write(d + "/pids.max", l.pids_max ? std::to_string(l.pids_max) : "max"));
        return {};
    }
    std::string mem = dir("memory", id);
    // -1 lifts the limit; the swap limit, where there is one, must never sit below it.
    std::string m = l.memory_max ? std::to_string(l.memory_max) : "-1";
    // The kernel refuses a memory limit above the memory+swap limit. Going from 256 MiB to 512 MiB
    // would fail while the latter still stood at 256 MiB, so it is lifted first.
    if (exists(mem + "/memory.memsw.limit_in_bytes")) (void)write(mem + "/memory.memsw.limit_in_bytes", "-1");
    ZARV_TRY(write(mem + "/memory.limit_in_bytes", m));
    std::string cpu = dir("cpu", id);
    // A zero period keeps the one in force, unlike the v2 branch, which writes 100000.
    if (l.cpu_period) ZARV_TRY(write(cpu + "/cpu.cfs_period_us", std::to_string(l.cpu_period)));
    ZARV_TRY(write(cpu + "/cpu.cfs_quota_us", l.cpu_quota ? std::to_string(l.cpu_quota) : "-1"));
    // 1024 is the kernel's default for cpu.shares, so a weight of zero goes back to it; the v2
    // branch leaves the weight untouched instead.
    ZARV_TRY(write(cpu + "/cpu.shares", std::to_string(l.cpu_weight ? oci::weight_to_shares(l.cpu_weight) : 1024)));
    std::string pids = dir("pids", id);
    ZARV_TRY(write(pids + "/pids.max", l.pids_max ? std::to_string(l.pids_max) : "max"));
    return {};
}

// Both layouts use the key "oom_kill", only in different files. A cgroup that is already gone
// gives 0.
std::uint64_t oom_kills(const std::string& id) {
    if (unified()) return keyed(dir("", id) + "/memory.events", "oom_kill");
    return keyed(dir("memory", id) + "/memory.oom_control", "oom_kill");
}

// The id selects the cgroup, while pid only selects whose network namespace is read: if that
// process has ended, the network figures stay 0 and the call still succeeds.
util::Result<zarv_proto::ContainerStats> stats(const std::string& id, int pid) {
    zarv_proto::ContainerStats s;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    s.read_ns = std::uint64_t(now.tv_sec) * 1000000000ull + std::uint64_t(now.tv_nsec);
    if (unified()) {
        std::string d = dir("", id);
        if (!exists(d)) return util::fail(util::Kind::not_found, fmt::format("no cgroup for {}", id));
        s.mem_current = number(d + "/memory.current");
        s.mem_max = number(d + "/memory.max");  // "max" reads as 0: no limit
        s.mem_inactive_file = keyed(d + "/memory.stat", "inactive_file");
        s.cpu_usage_usec = keyed(d + "/cpu.stat", "usage_usec");
        s.cpu_user_usec = keyed(d + "/cpu.stat", "user_usec");
        s.cpu_system_usec = keyed(d + "/cpu.stat", "system_usec");
        s.pids = std::uint32_t(number(d + "/pids.current"));
        if (auto io = read(d + "/io.stat")) {
            for (const auto& line : lines(*io)) {
                std::string_view l = line;
                // Each io.stat line is one device, as in "8:0 rbytes=4096 wbytes=512 rios=1", and
                // the figures are added up over devices. strtoull stops at the space after the
                // number.
                for (auto [key, dst] : {std::pair{std::string_view("rbytes="), &s.io_read_bytes},
                                        std::pair{std::string_view("wbytes="), &s.io_write_bytes}}) {
                    if (auto at = l.find(key); at != std::string_view::npos)
                        *dst += std::strtoull(std::string(l.substr(at + key.size())).c_str(), nullptr, 10);
                }
            }
        }
    } else {
        std::string mem = dir("memory", id), acct = dir("cpuacct", id), pids = dir("pids", id);
        if (!exists(mem)) return util::fail(util::Kind::not_found, fmt::format("no cgroup for {}", id));
        s.mem_current = number(mem + "/memory.usage_in_bytes");
        std::uint64_t limit = number(mem + "/memory.limit_in_bytes");
        // v1 shows "no limit" as a huge number just under 2^63, rounded to the page size. Anything
        // from 2^62 up is therefore reported as 0, the same as "max" under v2.
        s.mem_max = limit >= (1ull << 62) ? 0 : limit;
        s.mem_inactive_file = keyed(mem + "/memory.stat", "total_inactive_file");
        // cpuacct.usage counts nanoseconds, hence the division to microseconds.
        s.cpu_usage_usec = number(acct + "/cpuacct.usage") / 1000;
        long hz = ::sysconf(_SC_CLK_TCK);
        // cpuacct.stat counts clock ticks: at 100 per second a tick is 10000 µs, so 250 ticks
        // become 2500000 µs.
        std::uint64_t tick_us = hz > 0 ? 1000000 / std::uint64_t(hz) : 10000;
        s.cpu_user_usec = keyed(acct + "/cpuacct.stat", "user") * tick_us;
        s.cpu_system_usec = keyed(acct + "/cpuacct.stat", "system") * tick_us;
        s.pids = std::uint32_t(number(pids + "/pids.current"));
        if (auto io = read(dir("blkio", id) + "/blkio.throttle.io_service_bytes")) {
            for (const auto& line : lines(*io)) {
                auto f = util::trim(line);
                auto sp = f.rfind(' ');
                if (sp == std::string_view::npos) continue;
                std::uint64_t v = std::strtoull(std::string(f.substr(sp + 1)).c_str(), nullptr, 10);
                // Lines look like "8:0 Read 4096". The closing "Total 8192" line matches neither
                // word, so nothing is counted twice.
                if (f.find(" Read ") != std::string_view::npos) s.io_read_bytes += v;
                if (f.find(" Write ") != std::string_view::npos) s.io_write_bytes += v;
            }
        }
    }
    // Ticks of 10 ms the whole machine has spent, as /proc/stat counts them.
    if (auto st = read("/proc/stat")) {
        std::string_view first = std::string_view(*st).substr(0, st->find('\n'));
        if (first.starts_with("cpu ")) {
            std::uint64_t total = 0;
            std::string_view rest = first.substr(4);
            while (!rest.empty()) {
                // The kernel puts two spaces after "cpu"; trimming on every turn eats such gaps,
                // so each number starts at its first digit.
                rest = util::trim(rest);
                auto sp = rest.find(' ');
                total += std::strtoull(std::string(rest.substr(0, sp)).c_str(), nullptr, 10);
                if (sp == std::string_view::npos) break;
                rest.remove_prefix(sp);
            }
            s.system_ticks = total;
        }
    }
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    s.online_cpus = std::uint32_t(cpus > 0 ? cpus : 1);
    if (auto dev = read(fmt::format("/proc/{}/net/dev", pid))) {
        for (const auto& line : lines(*dev)) {
            // The two heading lines of net/dev have no colon, which is what tells them from
            // interface lines.
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            auto name = util::trim(std::string_view(line).substr(0, colon));
            if (name == "lo") continue;
            std::vector<std::uint64_t> v;
            std::string_view rest = std::string_view(line).substr(colon + 1);
            while (!(rest = util::trim(rest)).empty()) {
                auto sp = rest.find(' ');
                v.push_back(std::strtoull(std::string(rest.substr(0, sp)).c_str(), nullptr, 10));
                if (sp == std::string_view::npos) break;
                rest.remove_prefix(sp);
            }
            // Eight receive columns come before the transmit ones: bytes and packets are at 0 and
            // 1 for receive, at 8 and 9 for transmit. All interfaces but loopback are summed.
            if (v.size() >= 10) {
                s.rx_bytes += v[0];
                s.rx_packets += v[1];
                s.tx_bytes += v[8];
                s.tx_packets += v[9];
            }
        }
    }
    return s;
}

util::Result<std::vector<std::string>> top(const std::string& id) {
    std::string procs_file = unified() ? dir("", id) + "/cgroup.procs" : dir("pids", id) + "/cgroup.procs";
    auto text = read(procs_file);
    if (!text) return util::fail(util::Kind::not_found, fmt::format("no cgroup for {}", id));
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    double uptime = 0;
    if (auto u = read("/proc/uptime")) uptime = std::strtod(u->c_str(), nullptr);
    time_t now = ::time(nullptr);
    std::vector<std::string> rows;
    for (const auto& line : lines(*text)) {
        std::string pid(util::trim(line));
        auto stat = read("/proc/" + pid + "/stat");
        // A process can end between the reading of cgroup.procs and this point; it is left out of
        // the rows.
        if (!stat) continue;
        // The command name sits in parentheses and may itself hold spaces or ")", so fields are
        // counted from the last ")".
        auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        std::vector<std::string> f;
        std::string_view rest = std::string_view(*stat).substr(close + 2);
        while (!rest.empty()) {
            auto sp = rest.find(' ');
            f.emplace_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        // f[0] is the state, field 3 of the stat line, so field n is at f[n - 3]: parent 4 at
        // f[1], user and system time 14 and 15 at f[11] and f[12], start time 22 at f[19]. Hence
        // at least 20 entries.
        if (f.size() < 20) continue;
        std::string ppid = f[1];
        std::uint64_t utime = std::strtoull(f[11].c_str(), nullptr, 10), stime = std::strtoull(f[12].c_str(), nullptr, 10);
        std::uint64_t start = std::strtoull(f[19].c_str(), nullptr, 10);
        std::uint64_t cpu_s = (utime + stime) / std::uint64_t(hz);
        double age = uptime - double(start) / double(hz);
        // C is the average over the process's life: with uptime 500 s, start tick 20000 and 100
        // ticks a second, the age is 300 s, and 1500 ticks used (15 s) give 5.
        int c = age > 0 ? int(100.0 * double(utime + stime) / double(hz) / age) : 0;
        time_t started = now - time_t(age > 0 ? age : 0);
        tm t{};
        ::localtime_r(&started, &t);
        std::string uid = "0";
        if (auto status = read("/proc/" + pid + "/status")) {
            // The newline in the pattern ties it to the start of a line; the first number after it
            // is the real user id.
            auto at = status->find("\nUid:");
            if (at != std::string::npos) {
                auto v = util::trim(std::string_view(*status).substr(at + 5, 32));
                uid = std::string(v.substr(0, v.find_first_of(" \t")));
            }
        }
        std::string cmd;
        if (auto cl = read("/proc/" + pid + "/cmdline")) {
            for (char ch : *cl) cmd += ch == '\0' ? ' ' : ch;
            while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
        }
        // Kernel threads and zombies have an empty command line, so their name from the stat line
        // stands in, in brackets as ps shows it.
        if (cmd.empty()) cmd = "[" + stat->substr(stat->find('(') + 1, close - stat->find('(') - 1) + "]";
        rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{:02}:{:02}\t?\t{:02}:{:02}:{:02}\t{}", uid, pid, ppid, c, t.tm_hour,
                                   t.tm_min, cpu_s / 3600, cpu_s / 60 % 60, cpu_s % 60, cmd));
    }
    return rows;
}

}  // namespace agent::runtime::cgroups
