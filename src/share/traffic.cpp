/*
 * Keeps a share's address and totals on disk for other processes to read. Events arrive through
 * on_event: going live writes at once, while requests only raise counters and a dirty flag that
 * the writer thread picks up. mu_ and stopped_ order every write against the final deletion.
 * prune_traffic clears away files whose process ended without deleting them.
 */
#include "share/traffic.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::share {

namespace fs = std::filesystem;

// The detached thread holds its own reference, so the object lives until run sees stopped_.
// Somebody must therefore call stop, directly or through an Ended event.
std::shared_ptr<TrafficFile> TrafficFile::start(fs::path path) {
    auto t = std::make_shared<TrafficFile>(std::move(path));
    // Without its writer the file still appears at Live and goes at the end; only the counts lag.
    (void)util::spawn_detached("", [t] { t->run(); });
    return t;
}

void TrafficFile::run() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
        cv_.wait_for(lk, std::chrono::seconds(2), [&] { return stopped_; });
        if (stopped_) break;
        // The flag is cleared before the write, so a request counted meanwhile sets it again and
        // is written next round. The lock is let go because write takes mu_ itself.
        if (dirty_.exchange(false)) {
            lk.unlock();
            write();
            lk.lock();
        }
    }
}

void TrafficFile::write() {
    std::lock_guard lk(mu_);
    // Checked under the lock the deletion takes, so no write lands after it.
    if (stopped_) return;
    nlohmann::ordered_json j;
    j["in"] = in_.load();
    j["out"] = out_.load();
    j["requests"] = requests_.load();
    j["url"] = url_;
    // `replace` substitutes invalid UTF-8 in the url; the default handler would throw.
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    fs::path tmp = path_;
    // "123.json" is written as "123.tmp" in the same folder and renamed over, so a reader sees the
    // old file or the new one, never half of one.
    tmp.replace_extension("tmp");
    util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return;
    bool ok = util::write_all(fd.get(), text).has_value() && fd.close().has_value();
    std::error_code ec;
    if (ok) fs::rename(tmp, path_, ec);
    if (!ok || ec) fs::remove(tmp, ec);
}

void TrafficFile::stop() {
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        std::error_code ec;
        fs::remove(path_, ec);
        fs::path tmp = path_;
        tmp.replace_extension("tmp");
        fs::remove(tmp, ec);
    }
    cv_.notify_all();
}

void TrafficFile::on_event(const Event& event) {
    if (auto* l = event.get<Event::Live>()) {
        {
            std::lock_guard lk(mu_);
            url_ = l->url;
        }
        write();
    } else if (auto* r = event.get<Event::Request>()) {
        requests_ += 1;
        in_ += r->bytes_in;
        out_ += r->bytes_out;
        // Set after the counters; set earlier, the writer could clear it and save totals without
        // this request.
        dirty_ = true;
    } else if (event.get<Event::Ended>()) {
        stop();
    }
}

fs::path traffic_path(const fs::path& dir) { return dir / (std::to_string(::getpid()) + ".json"); }

namespace {

// When the process started, in seconds since the epoch; nothing when that cannot be read.
std::optional<double> process_start(long pid) {
    auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    auto proc = util::read_file("/proc/stat", 1 << 20);
    if (!stat || !proc) return std::nullopt;
    // The process name in parentheses may itself hold spaces or ")", so the fields are counted
    // from the last one.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string f;
    // After the name come the state (field 3) and on; the start time is field 22.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> f)) return std::nullopt;
    auto ticks = util::parse_u64(f);
    auto at = proc->find("\nbtime ");
    if (!ticks || at == std::string::npos) return std::nullopt;
    auto btime = util::parse_u64(util::trim(proc->substr(at + 7, proc->find('\n', at + 7) - at - 7)));
    long hz = ::sysconf(_SC_CLK_TCK);
    if (!btime || hz <= 0) return std::nullopt;
    // Boot time plus ticks since boot: 1000 with 250 ticks at 100 per second gives 1002.5.
    return double(*btime) + double(*ticks) / double(hz);
}

bool gone(long pid, const fs::path& file) {
    if (pid == ::getpid()) return false;
    // Signal 0 only probes. Any error but ESRCH, such as EPERM for another user's process, means
    // the process exists.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    // The id may belong to a newer process than the one that wrote the file.
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return false;
    auto started = process_start(pid);
    // The second of slack covers times cut to whole seconds: for a file written at 1000, a start
    // at 1000.8 keeps it and one at 1001.5 makes it stale. An unreadable start time keeps it too.
    return started && *started > double(st.st_mtim.tv_sec) + 1.0;
}

}  // namespace

void prune_traffic(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::string ext = p.extension().string();
        if (ext != ".json" && ext != ".tmp") continue;
        std::string stem = p.stem().string();
        auto pid = util::parse_u64(stem);
        // Process id 0 must not reach kill, where it means the caller's own process group; the
        // upper bound keeps the cast to pid_t in range.
        if (stem.empty() || stem[0] == '+' || !pid || *pid == 0 || *pid > 0x7FFFFFFF) continue;
        if (gone(static_cast<long>(*pid), p)) {
            std::error_code rm;
            fs::remove(p, rm);
        }
    }
}

}  // namespace zarv::share
