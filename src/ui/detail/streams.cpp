// The live log and figures streams. Each kind has a generation counter, bumped by every start
// and stop, that the stream's threads compare before each delivery, and a duplicate of the
// stream's connection that a stop shuts down to wake a reader blocked in a read.
#include <sys/socket.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "ui/detail/detail.hpp"
#include "ui/emit.hpp"
#include "util/channel.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::ui::detail {

using nlohmann::json;

namespace {

// Each start takes a number from gen, and its threads carry that number as g; a thread whose g no
// longer matches is stale. The mutex guards conn alone, while gen is atomic so that it can be
// checked without the lock.
struct Follow {
    std::mutex mu;
    std::optional<util::UniqueFd> conn;
    std::atomic<std::uint64_t> gen{0};

    void stop() {
        // The bump comes before conn is taken, and hold() stores conn before it checks gen. So
        // either this stop finds the connection or hold() sees the new number; with the bump last,
        // a stream could register in between and stay blocked.
        ++gen;
        std::optional<util::UniqueFd> taken;
        {
            std::lock_guard lk(mu);
            taken.swap(conn);
        }
        // Shutdown acts on the socket behind both descriptors, so the reader wakes although it
        // reads through its own one; closing the duplicate would not do that.
        if (taken && *taken) ::shutdown(taken->get(), SHUT_RDWR);
    }

    // Registers the stream's connection; false when a stop came first (the connection is then
    // shut down here, as that stop found nothing to shut down).
    bool hold(int fd, std::uint64_t g) {
        // A descriptor of its own keeps stop() from hitting a number that the reader has closed
        // and the system has reused.
        int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (dup >= 0) {
            std::lock_guard lk(mu);
            conn.emplace(dup);
        }
        if (gen.load() == g) return true;
        ::shutdown(fd, SHUT_RDWR);
        return false;
    }
    bool current(std::uint64_t g) const { return gen.load() == g; }
};

Follow LOGS, STATS;
// Counts pieces, not bytes: room for ten full batches of the emitter.
constexpr std::size_t PIECES_QUEUED = 4000;
std::atomic<int> THREADS{0};

void start(std::string name, std::function<void()> body) {
    ++THREADS;  // counted from before the thread exists, so a test never sees a gap
    auto r = util::spawn_detached(std::move(name), [body = std::move(body)] {
        body();
        --THREADS;
    });
    if (!r) --THREADS;
}

// Output of a terminal container comes raw, without frame headers, so the reader must know this
// before it parses. A failed request or a missing field gives false, and the output is then read
// as framed.
bool tty_of(const std::string& id) {
    auto info = client::get(fmt::format("/containers/{}/json", id));
    if (!info || !info->is_object()) return false;
    auto c = info->find("Config");
    if (c == info->end() || !c->is_object()) return false;
    auto t = c->find("Tty");
    return t != c->end() && t->is_boolean() && t->get<bool>();
}

// Leaves the batch empty for reuse. Container output may be any bytes, hence the conversion before
// it goes into a JSON string.
void send_batch(const std::string& id, std::vector<Piece>& batch) {
    if (batch.empty()) return;
    json parts = json::array();
    for (auto& p : batch) parts.push_back(json{{"e", p.err}, {"t", util::lossy_utf8(p.bytes)}});
    batch.clear();
    emit(dump(json{{"id", id}, {"parts", std::move(parts)}, {"type", "logs"}}));
}

void emitter(std::shared_ptr<util::Channel<Piece>> rx, std::string id, std::uint64_t g) {
    // Closing wakes a reader waiting for room, so that a stale stream's reader ends too.
    struct Closer {
        util::Channel<Piece>& ch;
        ~Closer() { ch.close(); }
    } closer{*rx};
    std::vector<Piece> batch;
    for (;;) {
        // Three outcomes: a piece, a closed channel, or 60 ms without a piece. The last falls
        // through and sends what has gathered, so a short burst does not wait for a full batch.
        auto p = rx->recv_for(std::chrono::milliseconds(60));
        if (p) {
            batch.push_back(std::move(*p));
            if (batch.size() < 400) continue;
        } else if (rx->closed()) {
            // What the reader sent before it closed, then the end.
            while (auto q = rx->try_recv()) {
                if (!LOGS.current(g)) return;
                batch.push_back(std::move(*q));
                // The batch holds fewer than 400 pieces on entry, so the equality cannot be
                // skipped over. With an empty batch and 900 pieces queued, two events of 400 go
                // out here and the last 100 after the loop.
                if (batch.size() == 400) send_batch(id, batch);
            }
            // A stopped stream ends without a logs-end event; only one that ended by itself
            // reports it.
            if (!LOGS.current(g)) return;
            send_batch(id, batch);
            emit(dump(json{{"id", id}, {"type", "logs-end"}}));
            return;
        }
        if (!LOGS.current(g)) return;
        send_batch(id, batch);
    }
}

void log_reader(std::string id, std::uint64_t g) {
    bool tty = tty_of(id);
    // The request above can take a while, and no connection is registered yet for a stop to shut
    // down.
    if (!LOGS.current(g)) return;
    auto s = client::Stream::open(fmt::format("/containers/{}/logs?follow=1&stdout=1&stderr=1&tail=5000", id));
    if (!s) {
        if (LOGS.current(g)) emit(notice(fmt::format("Logs: {}", s.error().text())));
        return;
    }
    if (!LOGS.hold(s->fd(), g)) return;
    // Bounded, so that a container printing faster than the page takes it waits for the page.
    auto ch = std::make_shared<util::Channel<Piece>>(PIECES_QUEUED);
    // Both threads share ownership of the channel, as either may finish first.
    start("zarv-logs-emit", [ch, id, g] { emitter(ch, id, g); });
    Demux demux;
    std::vector<Piece> pieces;
    for (;;) {
        auto c = s->chunk();
        // A read error, the end of the stream and a stop all leave the loop the same way; the
        // emitter tells them apart by the generation.
        if (!c || !*c || !LOGS.current(g)) break;
        if (tty) {
            if (!ch->send(Piece{false, std::move(**c)})) break;
            continue;
        }
        pieces.clear();
        demux.feed(**c, pieces);
        bool taken = true;
        // After one refused piece the rest are skipped, since the channel has been closed by the
        // emitter.
        for (auto& p : pieces) taken = taken && ch->send(std::move(p));
        if (!taken) break;
    }
    // Lets the emitter drain the queue and finish; without it, it would go on waking every 60 ms.
    ch->close();
}

// A missing key, a non-object on the way and a non-number all give 0. Where absent and zero must
// differ, has_num is asked as well.
double num(const json& v, std::initializer_list<const char*> path) {
    const json* at = &v;
    for (const char* k : path) {
        if (!at->is_object()) return 0;
        auto it = at->find(k);
        if (it == at->end()) return 0;
        at = &*it;
    }
    return at->is_number() ? at->get<double>() : 0;
}
bool has_num(const json& v, std::initializer_list<const char*> path) {
    const json* at = &v;
    for (const char* k : path) {
        if (!at->is_object()) return false;
        auto it = at->find(k);
        if (it == at->end()) return false;
        at = &*it;
    }
    return at->is_number();
}
// JSON has no infinity or NaN, so those become null.
json fin(double d) { return std::isfinite(d) ? json(d) : json(); }

void stats_reader(std::string id, std::uint64_t g) {
    if (!STATS.current(g)) return;
    auto s = client::Stream::open(fmt::format("/containers/{}/stats?stream=1", id));
    if (!s) return;
    if (!STATS.hold(s->fd(), g)) return;
    std::string buf;
    for (;;) {
        auto c = s->chunk();
        if (!c || !*c) break;
        if (!STATS.current(g)) return;
        buf += **c;
        // Events are separated by newlines, but a chunk may end anywhere. A chunk holding one and
        // a half lines yields one event, and the half stays in buf until its newline arrives.
        for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            auto ev = stats_event(id, line);
            if (!ev.empty()) emit(std::move(ev));
        }
    }
    // A stop can also show up as a failed read, so the generation decides whether the end is
    // reported.
    if (STATS.current(g)) emit(dump(json{{"id", id}, {"type", "stats-end"}}));
}

}  // namespace

// A frame is an 8-byte header, with the stream in byte 0 and a big-endian length in bytes 4 to 7,
// then the payload. Header 2,0,0,0,0,0,0,5 followed by "hello" gives one error piece and moves on
// 13 bytes.
void Demux::feed(std::string_view chunk, std::vector<Piece>& out) {
    buf_.append(chunk);
    std::size_t at = 0;
    while (buf_.size() - at >= 8) {
        const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + at);
        std::size_t len = (std::size_t(h[4]) << 24) | (std::size_t(h[5]) << 16) | (std::size_t(h[6]) << 8) | h[7];
        // An incomplete payload stays in buf_ for the next call: with length 10 and 6 bytes
        // present, nothing is taken.
        if (buf_.size() - at - 8 < len) break;
        out.push_back(Piece{h[0] == 2, buf_.substr(at + 8, len)});
        at += 8 + len;
    }
    buf_.erase(0, at);
}

// Returns an empty string for a line that is not a JSON object, which the reader skips; parsing is
// told not to throw.
std::string stats_event(std::string_view id, std::string_view line) {
    auto v = json::parse(util::trim(line), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return {};
    double total = num(v, {"cpu_stats", "cpu_usage", "total_usage"});
    double prev_total = num(v, {"precpu_stats", "cpu_usage", "total_usage"});
    double system = num(v, {"cpu_stats", "system_cpu_usage"});
    // The first sample has no earlier system figure to compare with, so cpu stays 0 and the event
    // says so.
    bool first = !has_num(v, {"precpu_stats", "system_cpu_usage"});
    double prev_system = num(v, {"precpu_stats", "system_cpu_usage"});
    double cpu = 0;
    // Share of the whole host's CPU time between two samples: 200 more used while the system
    // advanced 1000 gives 20 percent. A counter that went backwards or a system figure that stood
    // still gives 0.
    if (!first && total - prev_total >= 0 && system - prev_system > 0) {
        cpu = std::min(100.0, (total - prev_total) / (system - prev_system) * 100);
        cpu = std::round(cpu * 1000) / 1000;
    }
    double cpus = has_num(v, {"cpu_stats", "online_cpus"}) ? std::max(1.0, num(v, {"cpu_stats", "online_cpus"})) : 1;
    // Inactive file cache can be reclaimed, so it is not counted as used; a negative result is
    // sent as 0.
    double mem = num(v, {"memory_stats", "usage"}) - num(v, {"memory_stats", "stats", "inactive_file"});
    double read = 0, write = 0;
    if (auto b = v.find("blkio_stats"); b != v.end() && b->is_object())
        if (auto a = b->find("io_service_bytes_recursive"); a != b->end() && a->is_array())
            for (const auto& e : *a) {
                // The key is checked first because operator[] on a const object requires it to
                // exist.
                if (!e.is_object() || !e.contains("op") || !e["op"].is_string()) continue;
                double val = num(e, {"value"});
                if (e["op"] == "read") read += val;
                else if (e["op"] == "write") write += val;
            }
    return dump(json{{"cpu", fin(cpu)},
                     {"cpus", fin(cpus)},
                     {"first", first},
                     {"id", id},
                     {"limit", fin(num(v, {"memory_stats", "limit"}))},
                     {"mem", fin(mem > 0 ? mem : 0)},
                     {"pids", fin(num(v, {"pids_stats", "current"}))},
                     {"read", fin(read)},
                     {"rx", fin(num(v, {"networks", "eth0", "rx_bytes"}))},
                     {"tx", fin(num(v, {"networks", "eth0", "tx_bytes"}))},
                     {"type", "stats"},
                     {"write", fin(write)}});
}

void stop_logs() { LOGS.stop(); }
void stop_stats() { STATS.stop(); }

void logs(const std::string& id) {
    stop_logs();
    // Read here and not in the new thread: a thread that starts after a later stop would otherwise
    // pick up the newer number and run on.
    std::uint64_t g = LOGS.gen.load();
    start("zarv-logs", [id, g] { log_reader(id, g); });
}

void stats(const std::string& id) {
    stop_stats();
    std::uint64_t g = STATS.gen.load();
    start("zarv-stats", [id, g] { stats_reader(id, g); });
}

int stream_threads() { return THREADS.load(); }

}  // namespace zarv::ui::detail
