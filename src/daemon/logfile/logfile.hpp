// A container's log: its output cut into framed records, kept in size-rotated files in the
// container's log folder (or, for an attached run that removes itself, in a bounded memory area),
// read back as snapshots with tails and followed live.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/json_reader.hpp"

namespace zarv::daemon::logfile {

inline constexpr std::uint8_t STDOUT = 1;
inline constexpr std::uint8_t STDERR = 2;
inline constexpr std::size_t MAX_PAYLOAD = 16384;
// A record's framing: 4 length, 1 stream, 8 time, then the payload, then 4 trailer.
inline constexpr std::size_t FRAME = 17;
inline constexpr std::uint32_t MIN_LEN = 9;
inline constexpr std::uint32_t MAX_LEN = MAX_PAYLOAD + 9;

struct Record {
    std::uint8_t stream = STDOUT;
    std::uint64_t time_ns = 0;
    std::string bytes;
};

// Appends one framed record to `out`.
void encode(std::string& out, std::uint8_t stream, std::uint64_t time_ns, std::string_view payload);

// Nanoseconds since the epoch now; 0 before it.
std::uint64_t now_ns();

// "1700000000.5" and the like to nanoseconds since the epoch; nothing for anything else, 0 too.
std::optional<std::uint64_t> parse_time(std::string_view text);

// ---- Log settings ----

struct LogConfig {
    std::string type = "json-file";
    std::map<std::string, std::string> config;

    static LogConfig default_config() { return {}; }
    // From the "LogConfig" member of a create request's HostConfig (null when absent).
    static util::Result<LogConfig> from_host(const nlohmann::json& value);
    // (file size in bytes, number of files) that the options ask for.
    static util::Result<std::pair<std::uint64_t, std::uint32_t>> limits(
        const std::map<std::string, std::string>& options);

    // The container-file form: {"type":…,"config":{…}}, options in key order.
    void write(std::string& out) const;
    // From a value the container file held (an object or the positional array form).
    static util::Result<LogConfig> read(const nlohmann::json& value);

    bool operator==(const LogConfig&) const = default;
};

// How the container file's reader describes the object form of a log setting.
extern const util::json_reader::Record LOG_CONFIG;

// ---- Followers ----

// One following reader's queue. The writer never waits for it: a reader that falls more than
// its byte bound behind is cut off (its stream ends), so a stalled client costs only itself.
class Follow {
public:
    explicit Follow(std::size_t max_bytes = 8u << 20) : max_bytes_(max_bytes) {}

    // False once the reader has gone, or when the reader is too far behind (the queue is then
    // closed, so the reader sees its end).
    bool offer(const Record& r);
    // The next record; nothing once closed and drained.
    std::optional<Record> recv();
    // Nothing when the time runs out, or when closed and drained.
    std::optional<Record> recv_for(std::chrono::milliseconds timeout);
    void close();
    bool closed() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Record> items_;
    std::size_t bytes_ = 0;
    std::size_t max_bytes_;
    bool closed_ = false;
};

// The reading end; dropping it tells the writer the reader has gone.
class Receiver {
public:
    explicit Receiver(std::shared_ptr<Follow> f) : f_(std::move(f)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() {
        if (f_) f_->close();
    }
    std::optional<Record> recv() { return f_->recv(); }
    std::optional<Record> recv_for(std::chrono::milliseconds t) { return f_->recv_for(t); }

private:
    std::shared_ptr<Follow> f_;
};

// ---- Reading ----

struct LogFile {
    util::UniqueFd fd;
    std::uint64_t limit = 0;
};

class Reader {
public:
    struct Entry {
        std::uint64_t limit = 0;
        util::UniqueFd fd;
        std::uint64_t start = 0;
    };

    Reader() = default;
    explicit Reader(std::deque<Entry> queue) : queue_(std::move(queue)) {}

    // The next valid record, or nothing at the end.
    std::optional<Record> next();
    // The offset just past the last record returned from the file being read.
    std::uint64_t offset() const { return offset_; }

private:
    bool fill(std::size_t need);

    std::deque<Entry> queue_;
    std::optional<Entry> cur_;
    std::string buf_;
    std::size_t buf_pos_ = 0;
    std::uint64_t file_pos_ = 0;  // offset of buf_'s end in the current file
    std::uint64_t offset_ = 0;
};

struct Snapshot {
    std::optional<Receiver> receiver;
    std::vector<LogFile> files;  // oldest first
    bool tty = false;

    // A reader over the last `count` records (all of them without a count).
    static Reader tail(std::vector<LogFile> files, std::optional<std::uint64_t> count);
};

// ---- The log ----

class Log {
public:
    // Touches no disk: the folder and file appear with the first stored record.
    static std::shared_ptr<Log> make(const std::filesystem::path& store_root, std::string_view id,
                                     const LogConfig& config);

    // The log's own lock: every operation below runs with it held (taken inside the state lock
    // when both are needed).
    std::mutex mu;

    // Keeps the output in memory when the run removes itself, a client is attached and the log
    // never stored anything.
    void use_memory(bool auto_remove, bool attached);
    void append(std::uint8_t stream, std::string_view bytes);
    void end_followers();
    util::Result<void> open();
    void flush();
    void remove();

    // What a reader gets: the stored records, and with `follow` a live feed of the next ones.
    Snapshot snapshot(bool follow);

    const std::filesystem::path& dir() const { return dir_; }
    bool discard() const { return discard_; }
    bool removed() const { return removed_; }
    bool in_memory() const { return memory_.has_value(); }
    std::size_t followers() const { return followers_.size(); }
    std::uint64_t size() const { return size_; }
    std::uint64_t max_size() const { return max_size_; }
    std::uint32_t max_files() const { return max_files_; }

    // "container.log" (k = 0) or "container.log.{k}".
    std::filesystem::path file_path(std::uint32_t k) const;

private:
    void rotate();
    void store_memory(std::uint8_t stream, std::uint64_t time_ns, std::string_view piece);

    std::filesystem::path dir_;
    std::string buffer_;
    std::vector<std::shared_ptr<Follow>> followers_;
    std::optional<std::string> memory_;
    std::size_t memory_start_ = 0;
    std::chrono::steady_clock::time_point last_flush_;
    std::uint64_t max_size_ = 10485760;
    std::uint64_t size_ = 0;
    std::uint32_t max_files_ = 3;
    util::UniqueFd file_;
    bool discard_ = false;
    bool removed_ = false;
};

}  // namespace zarv::daemon::logfile
