// The reading side of the log files: tails, merged and filtered lines, rendering, `zarv diag logs`.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "diag/crash.hpp"
#include "report/internal.hpp"
#include "report/report.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zarv::diag::report {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Turns log files holding one JSON object per line into filtered, time-ordered text for the
// terminal and the diagnostics report. read_lines takes the tail of the rotated and current files,
// parses each line, drops what the filter rejects, merges the rest by time and keeps the newest;
// render makes one printable line of an object. logs parses the arguments, prints such a batch
// and, with -f, hands the files to follow, which polls them for growth and uses the same parse,
// filter and render steps.
constexpr std::size_t WINDOW = 524288;

// Parsing runs with exceptions off, so a broken line comes back as discarded and yields nothing. A
// valid array, number or string is turned away too, because callers look up members by key.
std::optional<json> parse_object(std::string_view line) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// The pointer refers into o, so it is good only while that object lives unchanged. Null covers
// both a missing key and a value that isn't a string.
const std::string* text_at(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// When both conditions are set, both must hold; an empty filter lets every object through. The op
// id is looked up inside the nested "fields" object, not at the top level.
bool passes(const json& line, const LogFilter& f) {
    if (f.errors) {
        const std::string* level = text_at(line, "level");
        if (!level || (*level != "warn" && *level != "error")) return false;
    }
    if (f.op) {
        auto fields = line.find("fields");
        if (fields == line.end() || !fields->is_object()) return false;
        const std::string* op = text_at(*fields, "op");
        if (!op || *op != *f.op) return false;
    }
    return true;
}

// The code point at s[i] and its length; a stray byte counts as itself.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence that would run past the end is read as a single byte, so the loop below stays
    // inside s.
    if (i + n > s.size()) n = 1;
    if (n == 1) return {b, 1};
    // The mask keeps the payload bits of the lead byte, and each later byte adds six more. For the
    // bytes C3 A9, n is 2, C3 & 1F is 3, and (3 << 6) | 29 gives E9, the code point of é.
    char32_t c = b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return {c, n};
}

// Besides the C0 and C1 ranges and DEL, this takes in the Unicode line and paragraph separators,
// which a viewer may show as a line break.
bool control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

// A terminal must never receive another program's control sequences from a log line.
std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [c, n] = code_point(s, i);
        if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == 0) out += "\\0";
        else if (control(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

// White space would blur where a value ends and the next key begins. A false result also promises
// that there are no control characters, which render relies on when it prints the value unescaped.
bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (std::size_t i = 0; i < v.size();) {
        if (redact::white_space_at(v, i)) return true;
        auto [c, n] = code_point(v, i);
        if (control(c)) return true;
        i += n;
    }
    return false;
}

// Quote and backslash get a backslash in front; the rest goes through escape_controls one
// character at a time. The value say "hi" comes out as "say \"hi\"".
std::string quote_value(std::string_view v) {
    std::string out = "\"";
    for (std::size_t i = 0; i < v.size();) {
        auto [c, n] = code_point(v, i);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += char(c);
        } else {
            out += escape_controls(v.substr(i, n));
        }
        i += n;
    }
    return out + "\"";
}

std::string_view padded_level_colour(std::string_view level) {
    if (level == "warn") return "\x1b[33m";
    if (level == "error") return "\x1b[31m";
    if (level == "debug") return "\x1b[2m";
    return {};
}

}  // namespace

fs::path log_file(const fs::path& state, Part part) { return diag::log_file(state / "logs", part); }

// A file that can't be opened gives an empty string, so callers see it as a log with nothing in
// it.
std::string tail(const fs::path& path, std::size_t max) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::uint64_t offset = 0;
    struct stat st{};
    // With a max of 524288, a file of 600000 bytes is read from offset 75712, and one of exactly
    // 524288 bytes from 0, so it still counts as whole.
    if (::fstat(fd.get(), &st) == 0 && std::uint64_t(st.st_size) >= max) offset = std::uint64_t(st.st_size) - max;
    if (::lseek(fd.get(), off_t(offset), SEEK_SET) < 0) return {};
    auto bytes = util::read_to_end(fd.get(), max + 1);
    std::string raw = bytes ? std::move(*bytes) : std::string();
    // The file can grow between fstat and the read; what goes beyond max is dropped.
    if (raw.size() > max) raw.resize(max);
    std::string text = util::lossy_utf8(raw);
    if (offset == 0) return text;
    // A start inside the file may fall mid-line, so everything up to the first newline goes, even
    // if the offset happened to hit the start of a line. Without a newline there is no whole line
    // to return.
    auto nl = text.find('\n');
    if (nl == std::string::npos) return {};
    return text.substr(nl + 1);
}

// The limit applies after filtering and to all parts together: three parts with a limit of 50 give
// 50 lines at most, not 50 each.
std::vector<json> read_lines(const fs::path& state, std::span<const Part> parts, const LogFilter& filter,
                             std::size_t limit) {
    std::vector<json> out;
    for (Part p : parts) {
        fs::path current = report::log_file(state, p);
        // The rotated file holds the older lines and is read first; the stable sort below keeps
        // this order for lines with equal times.
        for (const fs::path& file : {rotated(current, 1), current}) {
            std::string text = tail(file, WINDOW);
            for (auto line : util::lines(text)) {
                auto j = parse_object(line);
                if (j && passes(*j, filter)) out.push_back(std::move(*j));
            }
        }
    }
    // Times are compared as text, which matches time order as long as they share one fixed-width
    // format. Lines without a time sort first and are therefore the first that the limit drops.
    std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
        const std::string* ta = text_at(a, "time");
        const std::string* tb = text_at(b, "time");
        if (!tb) return false;
        if (!ta) return true;
        return *ta < *tb;
    });
    if (out.size() > limit) out.erase(out.begin(), out.end() - std::ptrdiff_t(limit));
    return out;
}

std::string local(std::string_view time) {
    std::int64_t secs = util::time::parse_unix(time);
    // Zero is taken as "not a time", and the text is then shown as it came.
    if (secs == 0) return std::string(time);
    std::string ms = "000";
    // In 2024-05-01T12:34:56.789Z the milliseconds are characters 20 to 22, here 789. A shorter
    // time, or anything but digits there, leaves 000.
    if (time.size() >= 23) {
        std::string_view m = time.substr(20, 3);
        if (std::all_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '9'; })) ms = std::string(m);
    }
    std::time_t t = std::time_t(secs);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::string(time);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, ms);
}

std::string render(const json& line, bool raw_time, bool colour) {
    const std::string* t = text_at(line, "time");
    const std::string* l = text_at(line, "level");
    const std::string* p = text_at(line, "part");
    const std::string* m = text_at(line, "msg");
    std::string time = t ? *t : std::string();
    std::string level = l ? *l : std::string("?");
    std::string upper = level;
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // Padded before the colour codes go around it, since those take no room on screen but would
    // count towards the width.
    std::string level_text = fmt::format("{:<5}", escape_controls(upper));
    if (colour) {
        if (auto sgr = padded_level_colour(level); !sgr.empty()) level_text = fmt::format("{}{}\x1b[0m", sgr, level_text);
    }
    std::string out = fmt::format("{} {} {:<6} {}", escape_controls(raw_time ? time : local(time)), level_text,
                                  escape_controls(p ? *p : std::string("?")), escape_controls(m ? *m : std::string()));
    auto fields = line.find("fields");
    if (fields != line.end() && fields->is_object()) {
        for (const auto& [key, value] : fields->items()) {
            // Strings lose their JSON quotes; numbers, booleans and nested values are printed as
            // compact JSON.
            std::string v = value.is_string() ? value.get<std::string>() : value.dump();
            out += fmt::format(" {}={}", escape_controls(key), needs_quotes(v) ? quote_value(v) : v);
        }
    }
    return out;
}

// ---- zarv diag logs ----

namespace {

// offset is how far the file has been read; pending holds the bytes after the last newline until
// the rest of their line arrives.
struct Follower {
    fs::path path;
    std::uint64_t offset = 0;
    std::string pending;
};

// A missing file counts as empty, so a log that doesn't exist yet can be followed and is picked up
// once it has content.
std::uint64_t size_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

[[noreturn]] void follow(std::vector<Follower> followers, const LogFilter& filter, bool colour) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        for (auto& f : followers) {
            std::uint64_t size = size_of(f.path);
            if (size < f.offset) {
                // Rotated or truncated: the file starts over.
                f.offset = 0;
                // The unfinished line belonged to the old contents and must not be joined to the
                // new ones.
                f.pending.clear();
            }
            if (size == f.offset) continue;
            util::UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) continue;
            std::string buf(std::size_t(size - f.offset), '\0');
            ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), off_t(f.offset));
            if (n < 0) {
                diag::err(fmt::format("zarv: {}: {}\n", f.path.string(), std::strerror(errno)));
                std::exit(1);
            }
            // pread may return less than asked for; moving on by what arrived leaves the rest for
            // the next round.
            f.offset += std::uint64_t(n);
            f.pending.append(buf.data(), std::size_t(n));
            auto last = f.pending.rfind('\n');
            if (last == std::string::npos) continue;
            // Decoding stops at the last newline, so a character split between two reads is
            // completed in pending first instead of being replaced as invalid.
            std::string whole = util::lossy_utf8(std::string_view(f.pending).substr(0, last + 1));
            f.pending.erase(0, last + 1);
            std::string out;
            for (auto line : util::lines(whole)) {
                auto j = parse_object(line);
                if (j && passes(*j, filter)) out += render(*j, false, colour) + "\n";
            }
            if (!out.empty()) diag::out(out);
        }
    }
}

}  // namespace

util::Result<void> logs(std::span<const std::string> args) {
    bool following = false;
    std::vector<Part> parts;
    LogFilter filter;
    std::size_t limit = 50;
    auto add = [&](Part p) {
        // A part named twice would have its files read, and its lines printed, twice.
        if (std::find(parts.begin(), parts.end(), p) == parts.end()) parts.push_back(p);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-f" || a == "--follow") following = true;
        else if (a == "--ui" || a == "--window") add(Part::ui);
        else if (a == "--engine" || a == "--daemon") add(Part::daemon);
        else if (a == "--cli") add(Part::cli);
        else if (a == "--errors") filter.errors = true;
        else if (a == "--op") {
            if (i + 1 >= args.size()) return util::fail(util::Kind::other, "--op needs an id");
            filter.op = args[++i];
        } else if (a == "-n") {
            // This is the form with a separate number, -n 20; the branch below takes the joined
            // form, -n20.
            auto n = i + 1 < args.size() ? util::parse_u64(args[i + 1]) : std::nullopt;
            if (!n) return util::fail(util::Kind::other, "-n needs a number");
            limit = std::size_t(*n);
            ++i;
        } else if (a.starts_with("-n")) {
            auto n = util::parse_u64(std::string_view(a).substr(2));
            if (!n) return util::fail(util::Kind::other, std::string(USAGE));
            limit = std::size_t(*n);
        } else {
            return util::fail(util::Kind::other, std::string(USAGE));
        }
    }
    if (parts.empty()) parts = {Part::daemon, Part::ui, Part::cli};
    fs::path state = ZARV_TRY(paths::state_dir());
    // Output sent to a file or a pipe stays free of colour codes.
    bool colour = ::isatty(1) == 1;
    auto lines = read_lines(state, parts, filter, limit);
    if (lines.empty() && !following) {
        auto shown = redact::Redactor::create(util::env("HOME"), {}).apply((state / "logs").string());
        diag::err(fmt::format("nothing logged yet in {}\n", shown));
        return {};
    }
    std::string out;
    for (const auto& l : lines) out += render(l, false, colour) + "\n";
    if (!out.empty()) diag::out(out);
    if (!following) return {};
    std::vector<Follower> followers;
    for (Part p : parts) {
        fs::path file = report::log_file(state, p);
        followers.push_back({file, size_of(file), {}});
    }
    // follow doesn't return, so no result is needed after it.
    follow(std::move(followers), filter, colour);
}

}  // namespace zarv::diag::report
