/*
 * Writes the log as one JSON object per line, into one file per program part, and holds what each
 * entry draws on: the part, the level, the command word and the thread's current op id. The level
 * functions filter, then write adds time and op, json_line redacts and escapes, and append writes
 * the line, rotating the file when it is full. The same entry goes as plain text to ECHO while
 * stderr is captured. The part should be set before the first entry, since an unset part logs as
 * cli.
 */
#include "diag/log.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "diag/redact.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zarv::diag {

namespace fs = std::filesystem;

// -1 while stderr is not captured, otherwise the descriptor of the stderr the process started
// with. capture_stderr sets it.
std::atomic<int> ECHO{-1};

namespace {

// 5 MiB, or 5242880 bytes.
constexpr std::uintmax_t ROTATE_AT = 5 * 1024 * 1024;

// -1 means not set yet: part() then answers cli, and part_set() tells the two cases apart.
std::atomic<int> g_part{-1};
thread_local std::optional<std::string> t_op;
// True while this thread holds the append lock; the crash hook reads it to avoid locking again.
thread_local bool t_appending = false;

std::mutex& append_lock() {
    // Never destroyed: threads may still log while the process exits.
    static std::mutex* m = new std::mutex;
    return *m;
}

void json_string(std::string& out, std::string_view raw) {
    // Bad UTF-8 is mended before escaping, so the line is valid JSON whatever bytes came in.
    std::string text = util::valid_utf8(raw) ? std::string(raw) : util::lossy_utf8(raw);
    out += '"';
    for (char ch : text) {
        // char may be signed; without the cast, bytes from 0x80 up would count as below 0x20 and
        // be escaped one by one, breaking UTF-8 text.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Scrambles the bits so that close inputs give unlike results. The right shifts bring high bits
// down, which matters because new_op keeps the low 16 alone.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The command word, kept in a fixed buffer so that the crash hook can read it from any context.
char g_command[21] = {};
std::atomic<bool> g_command_set{false};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "error";
        case Level::warn: return "warn";
        case Level::info: return "info";
        case Level::debug: return "debug";
    }
    return "info";
}

std::string_view part_name(Part part) {
    switch (part) {
        case Part::ui: return "ui";
        case Part::daemon: return "daemon";
        case Part::cli: return "cli";
    }
    return "cli";
}

// "window" and "engine" are second names; part_name gives back "ui" and "daemon" for them.
std::optional<Part> parse_part(std::string_view t) {
    if (t == "window" || t == "ui") return Part::ui;
    if (t == "daemon" || t == "engine") return Part::daemon;
    if (t == "cli") return Part::cli;
    return std::nullopt;
}

// Unset, not UTF-8 and unknown all mean info. Case and outer blanks do not count, so " WARNING "
// gives warn, and "trace" gives debug, the finest level there is.
Level level_from(std::optional<std::string_view> value) {
    if (!value || !util::valid_utf8(*value)) return Level::info;
    std::string v = util::ascii_lower(redact::trim_white(*value));
    if (v == "error") return Level::error;
    if (v == "warn" || v == "warning") return Level::warn;
    if (v == "debug" || v == "trace") return Level::debug;
    return Level::info;
}

Level max_level() {
    // Read once, at the first call; a later change of ZARV_LOG has no effect on this process.
    static const Level level = [] {
        auto v = util::env("ZARV_LOG");
        return level_from(v ? std::optional<std::string_view>(*v) : std::nullopt);
    }();
    return level;
}

void set_part(Part p) { g_part.store(static_cast<int>(p)); }

Part part() {
    int p = g_part.load();
    return p < 0 ? Part::cli : static_cast<Part>(p);
}

bool part_set() { return g_part.load() >= 0; }

std::string json_line(std::string_view time, Level level, Part part, std::string_view msg, const Fields& fields) {
    // `time` goes in unescaped, so it must hold no quote or backslash.
    std::string out = fmt::format(R"({{"time":"{}","level":"{}","part":"{}","msg":)", time, level_name(level),
                                  part_name(part));
    json_string(out, redact::patterns(msg));
    if (!fields.empty()) {
        out += ",\"fields\":{";
        bool first = true;
        for (const auto& f : fields) {
            if (!first) out += ',';
            first = false;
            json_string(out, f.key);
            out += ':';
            json_string(out, redact::patterns(f.value));
        }
        out += '}';
    }
    out += '}';
    return out;
}

util::Result<void> append(Part part, std::string_view line) {
    auto dir = paths::log_dir();
    if (!dir) return util::fail(dir.error());
    fs::path file = log_file(*dir, part);
    std::lock_guard lock(append_lock());
    t_appending = true;
    // Clears the flag on each way out, early returns included. Declared after `lock`, it runs
    // before the lock is released.
    struct Clear {
        ~Clear() { t_appending = false; }
    } clear;
    struct stat st;
    // The 1 is for the newline. At 5242870 bytes a line of 9 still fits exactly, and one of 10
    // rotates first. The ".1" file moves to ".2" before the current one takes its name, so the old
    // ".2" is what gets lost.
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) + line.size() + 1 > ROTATE_AT) {
        ::rename(rotated(file, 1).c_str(), rotated(file, 2).c_str());
        ::rename(file.c_str(), rotated(file, 1).c_str());
    }
    // Opened anew for each line, so a file that another process has rotated away is not written to
    // any longer. O_APPEND puts each write at the current end.
    auto open = [&] { return util::UniqueFd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)); };
    util::UniqueFd fd = open();
    // The folder is made only when the open shows it missing, which spares the usual call that
    // work.
    if (!fd && errno == ENOENT) {
        ZARV_TRY(util::create_dirs(*dir, 0700));
        fd = open();
    }
    if (!fd) return util::fail_errno(errno, file.string());
    // The newline is joined on first, so that line and newline are handed over together.
    std::string data(line);
    data += '\n';
    ZARV_TRY(util::write_all(fd.get(), data));
    return fd.close();
}

bool this_thread_appending() { return t_appending; }

void write(Level level, std::string_view msg, Fields fields) {
    try {
        std::string time = now();
        // An "op" field given by the caller wins over the thread's own.
        if (t_op && std::ranges::none_of(fields, [](const Field& f) { return f.key == "op"; }))
            fields.push_back({"op", *t_op});
        (void)append(part(), json_line(time, level, part(), msg, fields));
        int echo = ECHO.load();
        if (echo >= 0) {
            // The level is padded to five characters, so "INFO" and "ERROR" leave the messages in
            // one column.
            std::string text = fmt::format("{} {:<5} {}", time, upper(level_name(level)), redact::patterns(msg));
            for (const auto& f : fields) text += fmt::format(" {}={}", f.key, redact::patterns(f.value));
            text += '\n';
            (void)!::write(echo, text.data(), text.size());
        }
    } catch (...) {
        // Logging never fails its caller, not even on an allocation failure.
    }
}

void error(std::string_view msg, Fields f) {
    if (enabled(Level::error)) write(Level::error, msg, std::move(f));
}
void warn(std::string_view msg, Fields f) {
    if (enabled(Level::warn)) write(Level::warn, msg, std::move(f));
}
void info(std::string_view msg, Fields f) {
    if (enabled(Level::info)) write(Level::info, msg, std::move(f));
}
void debug(std::string_view msg, Fields f) {
    if (enabled(Level::debug)) write(Level::debug, msg, std::move(f));
}

// Keeps the first 16 letters and digits of the name and adds four hex digits: "volume create"
// gives "volumecreate-" and the digits. The longest id has 16 + 1 + 4 = 21 characters, within the
// 40 that valid_op takes.
std::string new_op(std::string_view name) {
    std::string kept;
    for (char c : name) {
        if (kept.size() == 16) break;
        if (is_word(c)) kept += c;
    }
    if (kept.empty()) kept = "op";
    // Seeded at random for each thread, so threads need no lock and do not share a sequence.
    thread_local std::uint64_t key = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    // Outside the 16-bit range, so the first id cannot be taken for a repeat.
    thread_local std::uint64_t last = ~0ULL;
    std::uint64_t n;
    do {
        auto t = std::chrono::system_clock::now().time_since_epoch();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t).count();
        key = mix(key);
        n = mix(key ^ static_cast<std::uint64_t>(ns)) & 0xffff;
    } while (n == last);  // two ids in a row on one thread always differ
    last = n;
    return fmt::format("{}-{:04x}", kept, n);
}

// The allowed characters include no CR, LF or blank, so an id that passes stays within the one
// header line op_header builds.
bool valid_op(std::string_view id) {
    return !id.empty() && id.size() <= 40 && std::ranges::all_of(id, [](char c) { return is_word(c) || c == '-'; });
}

std::optional<std::string> current_op() { return t_op; }

// Takes over the thread's id and puts it back at the end of the scope. Scopes must end on the
// thread that opened them, in reverse order; nullopt runs the scope without an id.
OpScope::OpScope(std::optional<std::string> id) : previous_(std::move(t_op)) { t_op = std::move(id); }
OpScope::~OpScope() { t_op = std::move(previous_); }

// Stays until something replaces it; inside an OpScope, the end of that scope undoes it.
void adopt_op(std::string id) { t_op = std::move(id); }

std::string op_header() { return t_op ? fmt::format("X-Zarv-Op: {}\r\n", *t_op) : std::string(); }

std::string now() {
    // The first 23 characters are YYYY-MM-DDTHH:MM:SS.mmm, so the time is cut to milliseconds
    // before the Z is added.
    return fmt::format("{}Z", util::time::rfc3339(std::chrono::system_clock::now()).substr(0, 23));
}

fs::path log_file(const fs::path& dir, Part p) { return dir / fmt::format("{}.log", part_name(p)); }

fs::path rotated(const fs::path& path, int n) {
    fs::path p = path;
    p += fmt::format(".{}", n);
    return p;
}

// A first argument that is longer or holds other characters, such as a path, gives empty text and
// so stays out of the crash report.
std::string loggable_command(std::string_view word) {
    if (word.size() > 20 || !std::ranges::all_of(word, [](char c) { return is_word(c) || c == '-'; })) return {};
    return std::string(word);
}

void set_command(std::string_view first_arg) {
    std::string w = loggable_command(first_arg);
    // loggable_command returns at most 20 characters, which leaves the last of the 21 bytes for
    // the NUL.
    std::copy_n(w.data(), w.size(), g_command);
    g_command[w.size()] = '\0';
    // Stored after the buffer is filled; the release pairs with the acquire in command(), so a
    // reader that sees the flag sees the whole word.
    g_command_set.store(true, std::memory_order_release);
}

std::string command() {
    if (!g_command_set.load(std::memory_order_acquire)) return {};
    return g_command;
}

std::optional<std::string> sysctl(std::string_view name) {
    // Linux names its kernel values like the Mac does, with dots for the folders of /proc/sys.
    if (name.empty() || name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || name.front() == '.')
        return std::nullopt;
    std::string path = "/proc/sys/" + std::string(name);
    // "kernel.osrelease" becomes /proc/sys/kernel/osrelease. The names refused above, with a
    // slash, a leading dot or "..", could otherwise lead to another path.
    std::ranges::replace(path, '.', '/');
    auto bytes = util::read_file(path, 1 << 16);
    if (!bytes || bytes->empty()) return std::nullopt;
    std::string text = util::lossy_utf8(*bytes);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return std::string(redact::trim_white(text));
}

// The order is os, build, model, arch, and the crash report unpacks it by position. What cannot be
// read falls back to plain "Linux" or to empty text.
std::array<std::string, 4> system() {
    std::string os = "Linux";
    if (auto release = sysctl("kernel.osrelease"); release && !release->empty()) os = fmt::format("Linux {}", *release);
    std::string build = sysctl("kernel.version").value_or("");
    std::string model;
    if (auto m = util::read_file("/sys/devices/virtual/dmi/id/product_name", 4096))
        model = std::string(redact::trim_white(util::lossy_utf8(*m)));
    return {os, build, model, "x86_64"};
}

}  // namespace zarv::diag
