#include "vmm/cgroup.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv_vmm::cgroup {

namespace fs = std::filesystem;

namespace {

struct Hierarchy {
    fs::path mount;            // where it is mounted
    std::string root;          // the mount's root within the hierarchy
    std::vector<std::string> controllers;  // "cpu", "memory", "name=systemd", …
};

std::vector<Hierarchy> v1_hierarchies() {
    std::vector<Hierarchy> out;
    auto text = util::read_file("/proc/self/mountinfo");
    if (!text) return out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount options... - fstype source super-options
        std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::string_view l = line;
        auto left = util::split(l.substr(0, dash), ' ');
        auto right = util::split(l.substr(dash + 3), ' ');
        if (left.size() < 5 || right.size() < 3 || right[0] != "cgroup") continue;
        Hierarchy h;
        h.root = left[3];
        h.mount = left[4];
        for (auto opt : util::split(right[2], ',')) {
            static const char* known[] = {"cpu", "cpuacct", "cpuset", "memory", "devices", "freezer",
                                          "blkio", "pids", "net_cls", "net_prio", "perf_event", "hugetlb",
                                          "rdma", "misc"};
            bool controller = opt.starts_with("name=");
            for (auto* k : known) controller = controller || opt == k;
            if (controller) h.controllers.emplace_back(opt);
        }
        if (!h.controllers.empty()) out.push_back(std::move(h));
    }
    return out;
}

// This process's cgroup in the hierarchy with these controllers, from /proc/self/cgroup.
std::optional<std::string> own_path(const std::vector<std::string>& controllers) {
    auto text = util::read_file("/proc/self/cgroup");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        auto parts = util::split(std::string_view(line).substr(first + 1, second - first - 1), ',');
        std::vector<std::string> names(parts.begin(), parts.end());
        std::sort(names.begin(), names.end());
        auto want = controllers;
        std::sort(want.begin(), want.end());
        if (names == want) return line.substr(second + 1);
    }
    return std::nullopt;
}

bool write_text(const fs::path& file, std::string_view text) {
    util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && util::write_all(fd.get(), text).has_value();
}

bool has(const Hierarchy& h, std::string_view c) {
    return std::find(h.controllers.begin(), h.controllers.end(), c) != h.controllers.end();
}

// This process's own folder in the hierarchy; nothing when the mount shows none of it.
std::optional<fs::path> own_folder(const Hierarchy& h) {
    auto own = own_path(h.controllers);
    if (!own) return std::nullopt;
    // The mount may show only part of the hierarchy: the path relative to its root.
    std::string rel = *own;
    if (h.root != "/" && rel.starts_with(h.root)) rel = rel.substr(h.root.size());
    else if (h.root != "/") return std::nullopt;
    return h.mount / fs::path(rel).relative_path();
}

}  // namespace

Group plan(const std::string& name) {
    Group g;
    for (auto& h : v1_hierarchies()) {
        auto parent = own_folder(h);
        if (!parent) continue;
        fs::path dir = *parent / name;
        if (has(h, "cpuset")) g.cpuset = dir;
        if (has(h, "memory")) g.memory = dir;
        if (has(h, "cpu")) g.cpu = dir;
        g.dirs.push_back(dir);
    }
    return g;
}

void make(Group& g, std::uint64_t memory_bytes, std::size_t cpus) {
    std::erase_if(g.dirs, [&](const fs::path& dir) {
        if (::mkdir(dir.c_str(), 0755) == 0) return false;
        for (auto* kept : {&g.cpuset, &g.memory, &g.cpu})
            if (*kept == dir) kept->clear();
        return true;
    });
    if (!g.cpuset.empty()) {
        // A new cpuset folder starts empty and refuses tasks until both are copied down.
        for (const char* f : {"cpuset.cpus", "cpuset.mems"}) {
            auto v = util::read_file(g.cpuset.parent_path() / f);
            if (v) write_text(g.cpuset / f, util::trim(*v));
        }
    }
    if (!g.memory.empty()) write_text(g.memory / "memory.limit_in_bytes", std::to_string(memory_bytes));
    if (!g.cpu.empty()) {
        write_text(g.cpu / "cpu.cfs_period_us", "100000");
        write_text(g.cpu / "cpu.cfs_quota_us", std::to_string(std::uint64_t(cpus) * 100000));
    }
}

std::vector<std::string> procs_files(const Group& g) {
    std::vector<std::string> out;
    // "tasks", not "cgroup.procs": a single-threaded process that moves itself alone this way
    // skips the kernel's global lock and the RCU grace period that moving a whole process waits for.
    for (auto& d : g.dirs) out.push_back((d / "tasks").string());
    return out;
}

bool set_soft_limit(const Group& g, std::uint64_t bytes) {
    if (g.memory.empty()) return false;
    return write_text(g.memory / "memory.soft_limit_in_bytes", std::to_string(bytes));
}

namespace {

bool remove_tree(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> subs;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) subs.push_back(it->path());
    }
    bool ok = true;
    for (auto& s : subs) ok = remove_tree(s) && ok;
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) ok = false;
    return ok;
}

}  // namespace

void remove(const Group& g) {
    for (auto& d : g.dirs) {
        // The last tasks of a killed guest may take a moment to leave.
        for (int i = 0; i < 200 && !remove_tree(d); ++i) ::usleep(5000);
    }
}

void remove_ended(std::string_view prefix, const std::function<bool(std::string_view rest)>& ended) {
    for (auto& h : v1_hierarchies()) {
        auto parent = own_folder(h);
        if (!parent) continue;
        std::error_code ec;
        std::vector<fs::path> gone;
        for (auto it = fs::directory_iterator(*parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.size() > prefix.size() && name.starts_with(prefix) && ended(std::string_view(name).substr(prefix.size())))
                gone.push_back(it->path());
        }
        for (auto& d : gone) (void)remove_tree(d);
    }
}

}  // namespace zarv_vmm::cgroup
