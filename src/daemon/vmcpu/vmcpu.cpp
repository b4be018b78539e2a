#include "daemon/vmcpu/vmcpu.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace zarv::daemon::vmcpu {

namespace fs = std::filesystem;

namespace {

struct StatLine {
    int ppid = 0;
    std::uint64_t ticks = 0;  // utime + stime + cutime + cstime
};

std::optional<StatLine> read_stat(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields start after the last ")".
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::string f[15];
    for (auto& x : f)
        if (!(rest >> x)) return std::nullopt;
    // rest fields: 0 state, 1 ppid, … 11 utime, 12 stime, 13 cutime, 14 cstime
    StatLine s;
    try {
        s.ppid = std::stoi(f[1]);
        for (int i = 11; i <= 14; ++i) s.ticks += static_cast<std::uint64_t>(std::max(0LL, std::stoll(f[i])));
    } catch (...) {
        return std::nullopt;
    }
    return s;
}

std::optional<StatLine> read_stat(int pid) { return read_stat("/proc/" + std::to_string(pid) + "/stat"); }

std::optional<ino_t> ns_inode(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

}  // namespace

std::vector<int> pids(std::size_t limit) {
    std::vector<int> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator() && out.size() < limit; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        try {
            out.push_back(std::stoi(name));
        } catch (...) {
        }
    }
    return out;
}

bool is_ours(int pid, const fs::path& proc) {
    if (pid <= 0) return false;
    const fs::path dir = proc / std::to_string(pid);
    auto s = read_stat(dir / "stat");
    if (!s || s->ppid != ::getpid()) return false;
    auto mine = ns_inode(proc / "self/ns/pid");
    if (!mine) return false;
    struct stat st{};
    if (::stat((dir / "ns/pid_for_children").c_str(), &st) == 0) return st.st_ino != *mine;
    // Some kernels name the namespace only once a process lives in it: a guest that has made its
    // namespace and no child yet has no link then, and neither has a process on its way out, which
    // has let go of all of its namespaces. The mount namespace tells them apart.
    return errno == ENOENT && ns_inode(dir / "ns/mnt").has_value();
}

bool is_ours(int pid) { return is_ours(pid, "/proc"); }

std::optional<std::uint64_t> tree_cpu_ns(int pid) {
    auto top = read_stat(pid);
    if (!top) return std::nullopt;
    std::multimap<int, int> children;
    std::map<int, std::uint64_t> ticks;
    for (int p : pids()) {
        if (auto s = read_stat(p)) {
            children.emplace(s->ppid, p);
            ticks[p] = s->ticks;
        }
    }
    std::uint64_t total = top->ticks;
    std::vector<int> todo{pid};
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(p);
        for (auto it = b; it != e; ++it) {
            total += ticks[it->second];
            todo.push_back(it->second);
        }
    }
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * 1000000000u / static_cast<unsigned>(hz));
}

std::uint32_t usage(std::uint64_t before, std::uint64_t now, std::uint64_t wall_ns, std::uint64_t cpus) {
    if (now < before || wall_ns == 0) return 0;
    if (cpus == 0) cpus = 1;
    long double u = static_cast<long double>(now - before) / (static_cast<long double>(cpus) * static_cast<long double>(wall_ns));
    long double v = std::round(u * 10000.0L);
    if (v < 0) return 0;
    if (v > 10000) return 10000;
    return static_cast<std::uint32_t>(v);
}

}  // namespace zarv::daemon::vmcpu
