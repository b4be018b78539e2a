/*
 * Turns a container's output into length-framed records, stores them in rotated files or a bounded
 * memory string, and reads them back. Log::append cuts output into pieces, offers each to the
 * followers, then encodes it into a write buffer that flush puts in the file; rotate shifts the
 * files when the size limit would be passed. Log::snapshot flushes first and hands out open
 * descriptors with length limits, which Snapshot::tail turns into a Reader starting at the right
 * record. Log's methods take no lock themselves, so the caller holds Log::mu; a Follow queue has
 * its own mutex because readers wait on it outside that lock.
 */
#include "daemon/logfile/logfile.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "diag/log.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::daemon::logfile {

namespace {

constexpr std::size_t READ_BUF = 64 * 1024;
// Buffered bytes above which append flushes without waiting for the one-second timer.
constexpr std::size_t FLUSH_AT = 32767;
// Bounds the live records kept in memory, and separately the dead bytes before them, so the string
// itself can grow to about twice this.
constexpr std::size_t MEMORY_KEEP = 1048576;

// Lengths and times are stored most significant byte first, whatever the machine's own order; be32
// and be64 must mirror this.
void put_be32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
void put_be64(std::string& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
std::uint32_t be32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}
std::uint64_t be64(const char* p) {
    return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
}
// A length counts the stream byte, the time and the payload but not the two length words, so an
// empty payload gives 9 and a full one 16384 + 9 = 16393. Checking it before use keeps a damaged
// word from driving a huge read.
bool valid_len(std::uint32_t l) { return l >= MIN_LEN && l <= MAX_LEN; }

void warn(std::string_view msg, const std::filesystem::path& dir, const std::string& error) {
    if (diag::enabled(diag::Level::warn))
        diag::write(diag::Level::warn, msg, {{"dir", dir.string()}, {"error", error}});
}

// Exactly n bytes at `off`, or false.
bool pread_exact(int fd, char* p, std::size_t n, std::uint64_t off) {
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        // A zero return is the end of the file, which counts as failure because the caller asked
        // for exactly n bytes.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
    return true;
}

std::optional<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Record starts of a whole file read forwards (a duplicate descriptor, so the caller's stays put).
std::vector<std::uint64_t> forward_starts(int fd, std::uint64_t limit) {
    std::vector<std::uint64_t> starts;
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return starts;
    // The Reader owns and closes the descriptor it is given, so it gets the duplicate and the
    // caller's stays open.
    std::deque<Reader::Entry> q;
    q.push_back({limit, util::UniqueFd(dup), 0});
    Reader r(std::move(q));
    std::uint64_t at = 0;
    while (r.next()) {
        // After next, offset() is the end of the record just read, which is also where the
        // following one starts; hence the start is saved before at moves on.
        starts.push_back(at);
        at = r.offset();
    }
    return starts;
}

// The offset after the last valid record of a file read forwards; nothing when the descriptor
// cannot be duplicated.
std::optional<std::uint64_t> good_length(int fd, std::uint64_t size) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::nullopt;
    std::deque<Reader::Entry> q;
    q.push_back({size, util::UniqueFd(dup), 0});
    Reader r(std::move(q));
    // Stays 0 when not even the first record is valid, which tells open that nothing in the file
    // can be kept.
    std::uint64_t good = 0;
    while (r.next()) good = r.offset();
    return good;
}

// Reads 4-byte words at positions walking back through a file, through one window of up to
// 64 KiB ending 4 bytes past the position asked for.
class BackWindow {
public:
    explicit BackWindow(int fd) : fd_(fd) {}
    std::optional<std::uint32_t> word(std::uint64_t pos) {
        // The window reaches backwards from the word asked for, so the earlier words that
        // walk_back wants next are mostly in it already and need no further read.
        if (!(has_ && pos >= start_ && pos + 4 <= start_ + buf_.size())) {
            std::uint64_t end = pos + 4;
            std::uint64_t begin = end > READ_BUF ? end - READ_BUF : 0;
            buf_.resize(end - begin);
            if (!pread_exact(fd_, buf_.data(), buf_.size(), begin)) return std::nullopt;
            start_ = begin;
            has_ = true;
        }
        return be32(buf_.data() + (pos - start_));
    }

private:
    int fd_;
    std::string buf_;
    std::uint64_t start_ = 0;
    bool has_ = false;
};

// Up to `needed` record starts walking back from the end, newest first; nothing when the walk
// cannot be trusted and the file must be read forwards instead.
std::optional<std::vector<std::uint64_t>> walk_back(int fd, std::uint64_t limit, std::uint64_t needed) {
    std::vector<std::uint64_t> starts;
    BackWindow w(fd);
    std::uint64_t t = limit;
    while (starts.size() < needed && t > 0) {
        // Two length words take 8 bytes, so a shorter remainder cannot be a record.
        if (t < 8) return std::nullopt;
        auto l = w.word(t - 4);
        // The last test keeps the subtraction below from wrapping under zero. With t = 100 and a
        // trailer of 12, the record starts at 100 - 12 - 8 = 80 and the next trailer is looked for
        // at 76.
        if (!l || !valid_len(*l) || t < std::uint64_t(*l) + 8) return std::nullopt;
        std::uint64_t start = t - *l - 8;
        auto head = w.word(start);
        // Payload bytes can look like a trailer by chance; the matching word at the front confirms
        // the record boundary.
        if (!head || *head != *l) return std::nullopt;
        starts.push_back(start);
        t = start;
    }
    return starts;
}

}  // namespace

void encode(std::string& out, std::uint8_t stream, std::uint64_t time_ns, std::string_view payload) {
    // The same length goes before and after the body, so that the file can be walked in both
    // directions. A 3-byte payload gives length 12 and 20 bytes in all, which is the payload plus
    // FRAME.
    auto l = static_cast<std::uint32_t>(payload.size() + 9);
    out.reserve(out.size() + payload.size() + FRAME);
    put_be32(out, l);
    out.push_back(static_cast<char>(stream));
    put_be64(out, time_ns);
    out.append(payload);
    put_be32(out, l);
}

std::uint64_t now_ns() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::optional<std::uint64_t> parse_time(std::string_view text) {
    text = util::trim(text);
    if (text.empty()) return std::nullopt;
    auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    bool negative = false;
    if (!whole.empty() && (whole[0] == '+' || whole[0] == '-')) {
        negative = whole[0] == '-';
        whole.remove_prefix(1);
    }
    if (whole.empty()) return std::nullopt;
    std::uint64_t secs = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        // Leaves room for the largest digit, so the multiplication and addition below cannot wrap.
        if (secs > (UINT64_MAX - 9) / 10) return std::nullopt;
        secs = secs * 10 + std::uint64_t(c - '0');
    }
    if (negative && secs != 0) return std::nullopt;
    std::uint64_t nanos = 0;
    int digits = 0;
    for (char c : frac) {
        // Digits past the ninth are cut, not rounded, and the first non-digit ends the fraction
        // without an error.
        if (c < '0' || c > '9' || digits == 9) break;
        nanos = nanos * 10 + std::uint64_t(c - '0');
        ++digits;
    }
    // Pads the fraction to nanoseconds: for "1700000000.5" nanos is 5 after one digit, and eight
    // more multiplications make it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
    // Checked before multiplying, since an unsigned overflow would silently wrap to an early time.
    if (secs > (UINT64_MAX - nanos) / 1000000000ull) return std::nullopt;
    std::uint64_t total = secs * 1000000000ull + nanos;
    if (total == 0) return std::nullopt;
    return total;
}

// ---- Log settings ----

util::Result<LogConfig> LogConfig::from_host(const nlohmann::json& value) {
    LogConfig c;
    // Null or any other non-object leaves the defaults in place. Option values that are not
    // strings are kept as their JSON text, so a number 3 becomes "3".
    if (value.is_object()) {
        if (auto t = value.find("Type"); t != value.end() && t->is_string() && !t->get<std::string>().empty())
            c.type = t->get<std::string>();
        if (auto cfg = value.find("Config"); cfg != value.end() && cfg->is_object())
            for (const auto& [k, v] : cfg->items()) c.config[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    // The numbers are thrown away here; the call refuses bad options while the client can still be
    // told. Log::make works them out again and falls back to defaults on failure.
    if (auto l = limits(c.config); !l) return std::unexpected(l.error());
    return c;
}

util::Result<std::pair<std::uint64_t, std::uint32_t>> LogConfig::limits(
    const std::map<std::string, std::string>& options) {
    // An absent, empty or "-1" max-size keeps this default of 10 MiB.
    std::uint64_t bytes = 10485760;
    if (auto it = options.find("max-size"); it != options.end() && !it->second.empty() && it->second != "-1") {
        const std::string& raw = it->second;
        auto invalid = [&] { return util::fail(util::Kind::invalid_input, fmt::format("invalid size: '{}'", raw)); };
        std::string_view v = util::trim(raw);
        std::size_t n = 0;
        while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
        std::string_view num = v.substr(0, n);
        if (std::count(num.begin(), num.end(), '.') > 1 ||
            std::none_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return invalid();
        long double number = 0;
        // Zero means the decimal point has not been seen; after it, scale is the place value of
        // the current digit. For "1.5k", number goes 1, then scale 0.1 adds 0.5, and the unit
        // makes it 1536.
        long double scale = 0;
        for (char c : num) {
            if (c == '.') {
                scale = 1;
                continue;
            }
            if (scale == 0) {
                number = number * 10 + (c - '0');
            } else {
                scale /= 10;
                number += (c - '0') * scale;
            }
        }
        // Case and a trailing "b" and then "i" do not matter: "KiB" becomes "kib", "ki" and
        // finally "k". A bare "b" ends up empty and means bytes.
        std::string unit = util::ascii_lower(util::trim(v.substr(n)));
        // trim removed the trailing space already; only the leading white space matters here.
        if (unit.ends_with('b')) unit.pop_back();
        if (unit.ends_with('i')) unit.pop_back();
        long double mult = 1;
        if (unit.empty()) {
            mult = 1;
        } else if (unit.size() == 1 && std::string_view("kmgtp").find(unit[0]) != std::string_view::npos) {
            // The letter's place in the list gives the power of 1024: "m" is at index 1, so the
            // power is 2 and the factor 1048576.
            int power = static_cast<int>(std::string_view("kmgtp").find(unit[0])) + 1;
            mult = std::pow(1024.0L, power);
        } else {
            return invalid();
        }
        long double total = std::trunc(number * mult);
        // Converting a floating value outside the target's range is undefined, so large sizes are
        // pinned to the maximum first.
        if (total >= 18446744073709551615.0L)
            bytes = UINT64_MAX;
        else
            bytes = total <= 0 ? 0 : static_cast<std::uint64_t>(total);
        // Also catches fractions that truncate to nothing, such as "0.5".
        if (bytes == 0) return util::fail(util::Kind::invalid_input, "max-size must be a positive number");
    }
    std::uint32_t files = 3;
    if (auto it = options.find("max-file"); it != options.end() && !it->second.empty()) {
        const std::string& raw = it->second;
        auto invalid = [&] { return util::fail(util::Kind::invalid_input, fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", raw)); };
        std::string_view v = raw;
        bool negative = false;
        // The value is not trimmed, unlike max-size, so surrounding spaces are a syntax error.
        // Indexing the first character is fine because empty values were excluded above.
        if (v[0] == '+' || v[0] == '-') {
            negative = v[0] == '-';
            v.remove_prefix(1);
        }
        if (v.empty()) return invalid();
        // Within the signed 64-bit range: up to 2^63 - 1, or 2^63 with a minus sign.
        std::uint64_t bound = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
        std::uint64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return invalid();
            auto d = std::uint64_t(c - '0');
            // Rearranged from n * 10 + d > bound so that the test itself cannot overflow. For a
            // positive value, 922337203685477580 followed by 7 passes and followed by 8 fails.
            if (n > (bound - d) / 10) return invalid();
            n = n * 10 + d;
        }
        // Reached only by well-formed integers, so "-5" gets this message while "5x" gets the
        // syntax one.
        if (negative || n < 1) return util::fail(util::Kind::invalid_input, "max-file cannot be less than 1");
        // The cap bounds the work of rotate and snapshot, which both step through every file
        // number.
        files = n > 1000 ? 1000 : static_cast<std::uint32_t>(n);
    }
    return std::pair{bytes, files};
}

void LogConfig::write(std::string& out) const {
    nlohmann::json cfg = nlohmann::json::object();
    for (const auto& [k, v] : config) cfg[k] = v;
    out += "{\"type\":";
    // The replace handler swaps invalid UTF-8 for the replacement character; the default one would
    // throw, and type and options may hold arbitrary client text.
    out += nlohmann::json(type).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ",\"config\":";
    out += cfg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += "}";
}

namespace {
// The options are declared as any type here because string_map checks their shape.
const util::json_reader::Field LOG_CONFIG_FIELDS[] = {
    util::json_reader::text("type", util::json_reader::Need::required),
    {"config", util::json_reader::Type::any},
};

util::Result<std::map<std::string, std::string>> string_map(const nlohmann::json& v) {
    std::map<std::string, std::string> out;
    // A null config counts as no options. Non-string values are errors here, whereas from_host
    // converts them.
    if (v.is_null()) return out;
    if (!v.is_object()) return util::fail(util::Kind::invalid_data, "invalid type: expected a map");
    for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) return util::fail(util::Kind::invalid_data, fmt::format("invalid type: {}, expected a string", e.dump()));
        out[k] = e.get<std::string>();
    }
    return out;
}
}  // namespace

const util::json_reader::Record LOG_CONFIG{"struct LogConfig", LOG_CONFIG_FIELDS};

util::Result<LogConfig> LogConfig::read(const nlohmann::json& value) {
    // Both accepted forms are reduced to two pointers, so the checks after that are shared. The
    // options' meaning is not checked: a bad max-size passes here and makes Log::make use its
    // default limits.
    LogConfig c;
    const nlohmann::json* type = nullptr;
    const nlohmann::json* config = nullptr;
    if (value.is_object()) {
        if (auto t = value.find("type"); t != value.end()) type = &*t;
        if (auto t = value.find("config"); t != value.end()) config = &*t;
    } else if (value.is_array()) {
        if (value.size() >= 1) type = &value[0];
        // In the array form the position decides: type first, then config, which may be left out.
        // Further elements are ignored.
        if (value.size() >= 2) config = &value[1];
        if (!type) return util::fail(util::Kind::invalid_data, "invalid length 0, expected struct LogConfig with 2 elements");
    } else {
        return util::fail(util::Kind::invalid_data, fmt::format("invalid type: {}, expected struct LogConfig", value.dump()));
    }
    if (!type) return util::fail(util::Kind::invalid_data, "missing field `type`");
    if (!type->is_string()) return util::fail(util::Kind::invalid_data, fmt::format("invalid type: {}, expected a string", type->dump()));
    c.type = type->get<std::string>();
    if (config) {
        auto m = string_map(*config);
        if (!m) return std::unexpected(m.error());
        c.config = std::move(*m);
    }
    return c;
}

// ---- Followers ----

bool Follow::offer(const Record& r) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // Only payload bytes count towards the bound. Records already queued stay, so the reader still
    // gets them before it sees the end, but the one that did not fit is lost to it.
    if (bytes_ + r.bytes.size() > max_bytes_) {
        closed_ = true;
        cv_.notify_all();
        return false;
    }
    items_.push_back(r);
    bytes_ += r.bytes.size();
    cv_.notify_one();
    return true;
}

std::optional<Record> Follow::recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    // The wait ends on an item or on closing, so an empty queue here means closed and drained.
    // Items left at closing time are still delivered.
    if (items_.empty()) return std::nullopt;
    Record r = std::move(items_.front());
    items_.pop_front();
    // The size is taken from r because the queued record has been moved out and removed.
    bytes_ -= r.bytes.size();
    return r;
}

std::optional<Record> Follow::recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
    // Empty can mean a timeout or the end; the return value does not tell them apart.
    if (items_.empty()) return std::nullopt;
    Record r = std::move(items_.front());
    items_.pop_front();
    bytes_ -= r.bytes.size();
    return r;
}

void Follow::close() {
    std::lock_guard lk(mu_);
    // The queue is left as it is, so that recv can drain it. All waiters are woken because none
    // will be woken by a later item.
    closed_ = true;
    cv_.notify_all();
}

bool Follow::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

// ---- Reading ----

bool Reader::fill(std::size_t need) {
    // Makes at least need unread bytes available from buf_pos_ on. It may move or reallocate buf_,
    // so pointers into it must be taken again after a call.
    while (buf_.size() - buf_pos_ < need) {
        // The limit, not the real end of the file, stops reading, so records appended after the
        // snapshot stay out of it.
        if (file_pos_ >= cur_->limit) return false;
        // Dropping consumed bytes before each read keeps the buffer to roughly one record plus one
        // read chunk.
        if (buf_pos_ > 0) {
            buf_.erase(0, buf_pos_);
            buf_pos_ = 0;
        }
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BUF, cur_->limit - file_pos_));
        std::size_t old = buf_.size();
        buf_.resize(old + want);
        ssize_t r;
        do {
            r = ::pread(cur_->fd.get(), buf_.data() + old, want, static_cast<off_t>(file_pos_));
        } while (r < 0 && errno == EINTR);
        // An error and a file shorter than its limit are treated alike: next gives up on this
        // file.
        if (r <= 0) {
            buf_.resize(old);
            return false;
        }
        buf_.resize(old + static_cast<std::size_t>(r));
        file_pos_ += static_cast<std::uint64_t>(r);
    }
    return true;
}

std::optional<Record> Reader::next() {
    for (;;) {
        if (!cur_) {
            if (queue_.empty()) return std::nullopt;
            cur_ = std::move(queue_.front());
            queue_.pop_front();
            // An entry that starts past its limit or cannot be positioned is skipped without
            // ending the whole read.
            if (cur_->start > cur_->limit || ::lseek(cur_->fd.get(), static_cast<off_t>(cur_->start), SEEK_SET) < 0) {
                cur_.reset();
                continue;
            }
            buf_.clear();
            buf_pos_ = 0;
            file_pos_ = cur_->start;
            offset_ = cur_->start;
        }
        // 13 bytes cover the length, stream and time. A clean end of file fails here too, and
        // takes the same path to the next file as damage does.
        if (fill(13)) {
            const char* h = buf_.data() + buf_pos_;
            std::uint32_t l = be32(h);
            auto stream = static_cast<std::uint8_t>(h[4]);
            // The length is checked before it is passed to fill, so a corrupt one cannot make the
            // buffer grow without bound.
            if (valid_len(l) && (stream == STDOUT || stream == STDERR) && fill(std::size_t(l) + 8)) {
                // The second fill may have moved the buffer, which leaves the old h dangling.
                h = buf_.data() + buf_pos_;
                if (be32(h + 4 + l) == l) {
                    // The payload starts after the 13 header bytes and is l less the 9 for stream
                    // and time: with l = 12 it is 3 bytes, the trailer sits at 16 and the record
                    // ends at 20.
                    Record r{stream, be64(h + 5), std::string(h + 13, l - 9)};
                    buf_pos_ += std::size_t(l) + 8;
                    offset_ += std::uint64_t(l) + 8;
                    return r;
                }
            }
        }
        // The rest of this file cannot be trusted: go on with the next one.
        cur_.reset();
    }
}

Reader Snapshot::tail(std::vector<LogFile> files, std::optional<std::uint64_t> count) {
    std::deque<Reader::Entry> q;
    auto all_from_start = [&] {
        for (auto& f : files) q.push_back({f.limit, std::move(f.fd), 0});
        return Reader(std::move(q));
    };
    if (!count) return all_from_start();
    // A default Reader has an empty queue, so its first next reports the end.
    if (*count == 0) return Reader();
    std::uint64_t needed = *count;
    // Goes from the newest file to older ones until enough records are found. With 5 records in
    // the older file, 3 in the newer and a count of 4, the newer leaves needed at 1 and the older
    // starts at its last record.
    for (std::size_t i = files.size(); i-- > 0;) {
        auto& f = files[i];
        std::uint64_t found = 0;
        std::uint64_t start = 0;
        auto back = walk_back(f.fd.get(), f.limit, needed);
        if (back) {
            found = back->size();
            // walk_back lists newest first, so the wanted start is at needed - 1; forward_starts
            // lists oldest first, hence found - needed below.
            if (found >= needed) start = (*back)[needed - 1];
        } else {
            auto fwd = forward_starts(f.fd.get(), f.limit);
            found = fwd.size();
            if (found >= needed) start = fwd[found - needed];
        }
        if (found < needed) {
            needed -= found;
            continue;
        }
        q.push_back({f.limit, std::move(f.fd), start});
        // Files newer than the starting one are read whole, still oldest first.
        for (std::size_t j = i + 1; j < files.size(); ++j) q.push_back({files[j].limit, std::move(files[j].fd), 0});
        return Reader(std::move(q));
    }
    // All files together hold no more than was asked for by this point, so everything is returned.
    return all_from_start();
}

// ---- The log ----

std::shared_ptr<Log> Log::make(const std::filesystem::path& store_root, std::string_view id, const LogConfig& config) {
    auto l = std::make_shared<Log>();
    l->dir_ = store_root / "containers" / std::string(id);
    // Options that do not parse leave the members' default limits, so a log can still be made from
    // a stored setting.
    if (auto lim = LogConfig::limits(config.config)) {
        l->max_size_ = lim->first;
        l->max_files_ = lim->second;
    }
    // This is the one driver name that changes behaviour; a log with any other name is stored.
    l->discard_ = config.type == "none";
    l->last_flush_ = std::chrono::steady_clock::now();
    return l;
}

std::filesystem::path Log::file_path(std::uint32_t k) const {
    return k == 0 ? dir_ / "container.log" : dir_ / fmt::format("container.log.{}", k);
}

void Log::use_memory(bool auto_remove, bool attached) {
    // Nothing may have been stored yet, since records already on disk would be missing from a
    // snapshot that reads memory alone. Call this before the first append.
    if (auto_remove && attached && !discard_ && !file_ && size_ == 0 && !memory_) {
        memory_.emplace();
        memory_start_ = 0;
    }
}

util::Result<void> Log::open() {
    auto failed = [&](const util::Error& e) {
        warn("opening container log failed", dir_, e.text());
        return std::unexpected(e);
    };
    // Logs hold whatever the container printed, secrets included: only the daemon's user reads them.
    if (auto r = util::create_dirs(dir_, 0700); !r) return failed(r.error());
    auto path = file_path(0);
    // Read access is needed as well as append, because the end of an existing file is checked
    // below.
    int raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (raw < 0) return failed(util::sys_error(errno, path.string()));
    util::UniqueFd fd(raw);
    auto s = file_size(fd.get());
    if (!s) return failed(util::sys_error(errno, path.string()));
    if (*s > 0) {
        // Checks just the last record, by its trailer and the matching front length, so a normal
        // start does not read the whole file. The full forward scan runs only when this fails.
        bool whole = false;
        if (*s >= 8) {
            char w[4];
            if (pread_exact(fd.get(), w, 4, *s - 4)) {
                std::uint32_t l = be32(w);
                if (valid_len(l) && *s >= std::uint64_t(l) + 8) {
                    char h[4];
                    if (pread_exact(fd.get(), h, 4, *s - l - 8) && be32(h) == l) whole = true;
                }
            }
        }
        if (!whole) {
            // When the scan could not run, good is empty and the file is left untouched instead of
            // being cut.
            if (auto good = good_length(fd.get(), *s); good && *good != *s) {
                // A crash can only tear the last record. More damage than one record's worth
                // is kept aside as the newest rotated file rather than cut away.
                if (*s - *good > MAX_LEN + 8 && max_files_ >= 2) {
                    // The limit is one full record, 16401 bytes: with 20000 bytes of which 100 are
                    // good, the file is moved aside. The descriptor is closed first, and after the
                    // rename the second open creates an empty file.
                    fd.reset();
                    rotate();
                    return open();
                }
                int r;
                do {
                    r = ::ftruncate(fd.get(), static_cast<off_t>(*good));
                } while (r != 0 && errno == EINTR);
                if (r != 0) return failed(util::sys_error(errno, path.string()));
            }
        }
    }
    // From here size_ is the file's length plus whatever append has buffered, so it must be
    // measured after any cut.
    size_ = file_size(fd.get()).value_or(0);
    file_ = std::move(fd);
    return {};
}

void Log::flush() {
    // Set even when there is nothing to write, which restarts append's one-second interval.
    last_flush_ = std::chrono::steady_clock::now();
    if (buffer_.empty()) return;
    if (file_) {
        if (auto r = util::write_all(file_.get(), buffer_); !r) {
            warn("writing container log failed", dir_, r.error().text());
            // The buffered records are lost, but closing the file makes the next append call open,
            // which cuts off a half-written record.
            file_.reset();
        }
    }
    // Cleared even without a file, so old records cannot end up in a file opened later.
    buffer_.clear();
}

void Log::rotate() {
    // Buffered records were counted in the old file's size, so they must reach it before it is
    // renamed.
    flush();
    file_.reset();
    size_ = 0;
    std::error_code ec;
    if (max_files_ >= 2) {
        std::filesystem::remove(file_path(max_files_ - 1), ec);
        // Goes from the highest number down so that no file overwrites one not yet moved. With 3
        // files, .2 is deleted, .1 becomes .2 and container.log becomes .1. Gaps are harmless
        // because errors are ignored; the caller must open a new file afterwards.
        for (std::uint32_t k = max_files_ - 1; k >= 1; --k) std::filesystem::rename(file_path(k - 1), file_path(k), ec);
    } else {
        std::filesystem::remove(file_path(0), ec);
    }
}

void Log::store_memory(std::uint8_t stream, std::uint64_t time_ns, std::string_view piece) {
    // Old records are dropped by moving memory_start_ over whole records, so it stays on a record
    // boundary, as snapshot needs.
    std::string& m = *memory_;
    encode(m, stream, time_ns, piece);
    while (m.size() - memory_start_ > MEMORY_KEEP) memory_start_ += std::size_t(be32(m.data() + memory_start_)) + 8;
    // Erasing shifts all live bytes, so it waits until about 1 MiB is dead rather than running for
    // each record.
    if (memory_start_ >= MEMORY_KEEP) {
        m.erase(0, memory_start_);
        memory_start_ = 0;
    }
}

void Log::append(std::uint8_t stream, std::string_view bytes) {
    // One time is taken per call, so all pieces cut from the same bytes share it.
    std::uint64_t t = now_ns();
    if (removed_) return;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        // A piece keeps its newline: "ab\ncd" gives "ab\n" and "cd". A line longer than
        // MAX_PAYLOAD is split across several records, and only the last of them ends in the
        // newline.
        std::size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
        n = std::min(n, MAX_PAYLOAD);
        std::string_view piece = rest.substr(0, n);
        rest.remove_prefix(n);
        // Followers are served before storage, so they get the record even if the file cannot be
        // opened. One that refuses it has closed and is dropped.
        if (!followers_.empty()) {
            Record r{stream, t, std::string(piece)};
            std::erase_if(followers_, [&](const std::shared_ptr<Follow>& f) { return !f->offer(r); });
        }
        if (discard_) continue;
        if (memory_) {
            store_memory(stream, t, piece);
            continue;
        }
        // A failed open loses this piece for storage, and the next piece tries again.
        if (!file_ && !open()) continue;
        // An empty file takes a record of any size, since rotating would not help. With a limit of
        // 100 and 90 bytes stored, a 10-byte piece needs 27 and goes to a new file.
        if (size_ != 0 && size_ + piece.size() + FRAME > max_size_) {
            rotate();
            if (!open()) continue;
        }
        encode(buffer_, stream, t, piece);
        // Counts the record while it is still in the buffer, so the rotation test does not depend
        // on when flushes happen.
        size_ += piece.size() + FRAME;
    }
    // The time is checked only here, so after the last output of a burst the buffer waits for the
    // next append or an explicit flush.
    if (buffer_.size() > FLUSH_AT || std::chrono::steady_clock::now() - last_flush_ >= std::chrono::seconds(1)) flush();
}

void Log::end_followers() {
    // Closing keeps queued records, so readers still receive what was offered before their end.
    // The log itself stays usable.
    for (auto& f : followers_) f->close();
    followers_.clear();
    flush();
}

void Log::remove() {
    // Makes later appends return early, so late output cannot create the folder again. Snapshots
    // taken earlier hold their own descriptors and stay readable.
    removed_ = true;
    for (auto& f : followers_) f->close();
    followers_.clear();
    buffer_.clear();
    memory_.reset();
    memory_start_ = 0;
    file_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) warn("removing container log failed", dir_, ec.message());
}

Snapshot Log::snapshot(bool follow) {
    Snapshot s;
    if (follow && !removed_ && !discard_) {
        auto f = std::make_shared<Follow>();
        // Flushing and registering happen under the same hold of the log's lock, so a record is
        // either in the files or in the feed, with no gap and no repeat between them.
        flush();
        followers_.push_back(f);
        s.receiver.emplace(f);
    } else {
        flush();
    }
    if (discard_ || removed_) return s;
    if (memory_) {
        // On failure the snapshot has no files but keeps its receiver, so a follower still gets
        // new records.
        auto fail = [&](int err) {
            warn("reading container log failed", dir_, util::sys_error(err).text());
            s.files.clear();
        };
        if (auto r = util::create_dirs(dir_, 0700); !r) {
            warn("reading container log failed", dir_, r.error().text());
            return s;
        }
        auto path = dir_ / "container.log.memory";
        int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (raw < 0) {
            fail(errno);
            return s;
        }
        // Once open, the name is removed; the data lives until the descriptor closes, and the
        // reader can use the same file path through Reader as for stored logs.
        util::UniqueFd fd(raw);
        ::unlink(path.c_str());
        std::string_view kept = std::string_view(*memory_).substr(memory_start_);
        if (auto w = util::write_all(fd.get(), kept); !w) {
            warn("reading container log failed", dir_, w.error().text());
            return s;
        }
        if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
            fail(errno);
            return s;
        }
        s.files.push_back({std::move(fd), kept.size()});
        return s;
    }
    // Counts down because the highest number is the oldest file, and tail expects oldest first.
    // Numbers without a file are skipped.
    for (std::uint32_t k = max_files_; k-- > 0;) {
        auto path = file_path(k);
        int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (raw < 0) continue;
        util::UniqueFd fd(raw);
        auto sz = file_size(fd.get());
        if (!sz) continue;
        std::uint64_t limit = *sz;
        // Only applied while the file is open; before the first open or after a failed write,
        // size_ need not match what is on disk.
        if (k == 0 && file_) limit = std::min(limit, size_);
        s.files.push_back({std::move(fd), limit});
    }
    return s;
}

}  // namespace zarv::daemon::logfile
