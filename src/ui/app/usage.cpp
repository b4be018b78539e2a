/*
 * Measures what the app costs in memory and CPU by reading /proc for its own process and its
 * descendants. measure scans the process table once, walks down from this pid and groups the
 * processes under the names part_of gives them. CPU percentages come from comparing CPU time with
 * that of the previous call, which LAST keeps under its mutex, so the first call reports 0 for
 * CPU.
 */
#include "ui/app/usage.hpp"

#include <unistd.h>

#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/emit.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv::ui::usage {

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    std::string name;
    std::uint64_t mem = 0;
    std::uint64_t cpu_ns = 0;
    int pid = 0;
};

struct Last {
    std::mutex mu;
    // The time of the previous measurement and the CPU nanoseconds of each pid seen then; empty
    // until measure has run once.
    std::optional<std::pair<Clock::time_point, std::map<int, std::uint64_t>>> prev;
};
Last& LAST() {
    static Last l;
    return l;
}

struct Stat {
    std::string comm;
    int ppid = 0;
    std::uint64_t ticks = 0;
};

std::optional<Stat> stat_of(int pid) {
    auto text = util::read_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!text) return std::nullopt;
    // The name may itself hold spaces or parentheses, so it runs from the first "(" to the last
    // ")", and splitting on spaces starts after it.
    auto open = text->find('('), close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    Stat s;
    s.comm = util::lossy_utf8(std::string_view(*text).substr(open + 1, close - open - 1));
    // Fields after the name: state ppid … utime (14th field) stime (15th).
    std::vector<std::string_view> f;
    std::string_view rest = std::string_view(*text).substr(close + 2);
    while (!rest.empty()) {
        auto sp = rest.find(' ');
        f.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
    }
    // The list starts at the third field of the line, so f[1] is the 4th and f[11] and f[12] are
    // the 14th and 15th; with fewer than 13 entries those reads would be out of range.
    if (f.size() < 13) return std::nullopt;
    s.ppid = static_cast<int>(util::parse_u64(f[1]).value_or(0));
    s.ticks = util::parse_u64(f[11]).value_or(0) + util::parse_u64(f[12]).value_or(0);
    return s;
}

std::uint64_t rss_of(int pid) {
    auto text = util::read_file(fmt::format("/proc/{}/statm", pid), 4096);
    if (!text) return 0;
    auto sp = text->find(' ');
    if (sp == std::string::npos) return 0;
    // The second number is the resident size in pages: "5000 1200 300" with 4096-byte pages gives
    // 1200 * 4096 = 4,915,200 bytes.
    auto pages = util::parse_u64(util::trim(std::string_view(*text).substr(sp + 1, text->find(' ', sp + 1) - sp - 1)));
    return pages.value_or(0) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(round3(v)) : nlohmann::json(); }

}  // namespace

std::string_view part_of(std::string_view n) {
    // Linux cuts a process name to 15 characters, hence "WebKitWebProces" without its last letter.
    if (n.find("WebContent") != std::string_view::npos || n.find("WebKitWebProces") != std::string_view::npos)
        return "Page";
    if (n.find("GPU") != std::string_view::npos) return "Graphics";
    if (n.find("Networking") != std::string_view::npos || n.find("WebKitNetworkPr") != std::string_view::npos)
        return "Network";
    return "Helpers";
}

std::string measure() {
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    auto ns = [&](std::uint64_t ticks) { return ticks * (1'000'000'000ull / static_cast<std::uint64_t>(hz)); };
    int self = ::getpid();
    std::vector<Sample> samples;
    if (auto s = stat_of(self)) samples.push_back({"Window", rss_of(self), ns(s->ticks), self});

    // The processes on the app's behalf: its descendants (the web view's processes among them).
    std::map<int, std::vector<std::pair<int, Stat>>> by_parent;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        auto pid = util::parse_u64(e.path().filename().string());
        if (!pid || *pid == 0 || static_cast<int>(*pid) == self || *pid > 1u << 30) continue;
        if (auto s = stat_of(static_cast<int>(*pid))) by_parent[s->ppid].emplace_back(static_cast<int>(*pid), *s);
    }
    // Depth-first from this process, which is kept out of by_parent so that it is not counted
    // twice. The 4096 bound is tested between parents, so one parent's children are added whole.
    std::vector<int> todo{self};
    while (!todo.empty() && samples.size() < 4096) {
        int parent = todo.back();
        todo.pop_back();
        auto it = by_parent.find(parent);
        if (it == by_parent.end()) continue;
        for (auto& [pid, st] : it->second) {
            samples.push_back({std::string(part_of(st.comm)), rss_of(pid), ns(st.ticks), pid});
            todo.push_back(pid);
        }
    }

    auto now = Clock::now();
    struct Part {
        std::string name;
        std::uint64_t mem = 0;
        double cpu = 0;
        unsigned n = 0;
    };
    std::vector<Part> parts;
    {
        auto& last = LAST();
        std::lock_guard lk(last.mu);
        double elapsed = 0;
        if (last.prev && now > last.prev->first)
            elapsed = std::chrono::duration<double>(now - last.prev->first).count();
        // CPU time advances in coarse ticks, so a rate over 0.2 s or less would be mostly
        // rounding; 0 is reported instead.
        bool rates = last.prev && elapsed > 0.2;
        std::map<int, std::uint64_t> next;
        for (const auto& s : samples) {
            double pct = 0;
            if (rates) {
                auto it = last.prev->second.find(s.pid);
                if (it != last.prev->second.end()) {
                    // A total below the stored one can come from a reused pid; it counts as 0
                    // rather than wrapping round. 1.5e9 ns over 3 s gives 50, and a process busy
                    // on two cores can reach 200.
                    std::uint64_t d = s.cpu_ns > it->second ? s.cpu_ns - it->second : 0;
                    pct = static_cast<double>(d) / 1e9 / elapsed * 100.0;
                }
            }
            auto p = std::find_if(parts.begin(), parts.end(), [&](const Part& x) { return x.name == s.name; });
            if (p == parts.end()) parts.push_back({s.name, s.mem, pct, 1});
            else p->mem += s.mem, p->cpu += pct, ++p->n;
            next[s.pid] = s.cpu_ns;
        }
        // Replaces the whole map, so pids that have ended drop out.
        last.prev.emplace(now, std::move(next));
    }
    std::uint64_t mem = 0;
    double cpu = 0;
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& p : parts) {
        mem += p.mem;
        cpu += p.cpu;
        rows.push_back({{"name", p.name}, {"mem", p.mem}, {"cpu", number(p.cpu)}, {"n", p.n}});
    }
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return dump({{"type", "usage"}, {"mem", mem}, {"cpu", number(cpu)}, {"cores", cores > 0 ? cores : 1}, {"parts", rows}});
}

}  // namespace zarv::ui::usage
