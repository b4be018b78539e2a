/*
 * Turns share events into text, either as terminal lines for people or as JSON lines for programs.
 * The terminal form keeps state in one Printer, which remembers whether it has announced itself
 * and which address it showed last, so that a reconnect prints a short line instead of the whole
 * opening block. Network text goes through printable before colours are added, since printable
 * would escape the colour codes as well. Each event is built as one string and written in a single
 * call, which keeps lines from different threads apart.
 */
#include "share/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace zarv::share {

using nlohmann::json;

Paint Paint::for_stdout() { return Paint{::isatty(1) == 1 && !util::env("NO_COLOR")}; }

// Without colour the text comes back as it is, so callers need no test of their own. The reset
// ends all styles at once, so nested calls work when the inner text reaches to the end of the
// outer one, as in accent(bold(url)).
std::string Paint::code(std::string_view c, std::string_view s) const {
    if (!color) return std::string(s);
    return fmt::format("\x1b[{}m{}\x1b[0m", c, s);
}

std::string size_text(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    // 1536 gives "1.5 KB" and 1048576 divides twice to "1.0 MB". The unit stops at TB, so larger
    // counts just show a larger number.
    double v = double(n) / 1024;
    std::size_t u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    return v < 100 ? fmt::format("{:.1f} {}", v, units[u]) : fmt::format("{:.0f} {}", v, units[u]);
}

std::string printable(std::string_view text) {
    // Made valid first, so the loop can rely on a 0xC2 byte being followed by its second byte.
    std::string s = util::lossy_utf8(text);
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Line feeds are escaped too, as \x0a, so a text cannot break out of its line.
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::size_t width_of(std::string_view text) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted: "é" has two bytes and
    // counts as one.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The width comes from plain because colour codes take up bytes but no columns: a bold "GET" at
// width 7 gets 4 blanks. Longer text is not cut.
std::string pad(std::string_view shown, std::string_view plain, std::size_t width) {
    std::string out(shown);
    for (std::size_t w = width_of(plain); w < width; ++w) out += ' ';
    return out;
}

void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output to a pipe is buffered in blocks, so without the flush a reading program would get
    // events late.
    std::fflush(stdout);
}

void err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

namespace {

using Connecting = Event::Connecting;
using Live = Event::Live;
using Request = Event::Request;
using Notice = Event::Notice;
using Reconnecting = Event::Reconnecting;
using Ended = Event::Ended;

// The first `n` characters of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Tested at the first byte of a character, so the bytes that continue the last wanted
            // one are still included.
            if (count == n) break;
            ++count;
        }
    }
    return std::string(s.substr(0, i));
}

// Times before 1970 become 0, so neither printer has to deal with negative seconds.
std::int64_t epoch_seconds(std::chrono::system_clock::time_point at) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// Events may come from several threads. label and p are set before the callback is handed out and
// only read afterwards, announced is atomic, and mu guards last_url.
struct Printer {
    std::string label;
    Paint p;
    std::atomic<bool> announced{false};
    std::mutex mu;
    // Holds the address as received, not its printable form, so the comparison is exact; empty
    // until the first Live.
    std::optional<std::string> last_url;

    std::string dot(std::string_view what, std::string_view value) const {
        return fmt::format("  {}  {}{}\n", p.accent("●"), pad(what, what, 9), value);
    }

    void live(const Live& e) {
        // Held while printing as well, so the order on screen matches the order in which last_url
        // changed.
        std::lock_guard lk(mu);
        std::string url = printable(e.url);
        if (!last_url) {
            last_url = e.url;
            std::string s = dot("linked", printable(label));
            s += dot("live", p.accent(p.bold(url)));
            for (const auto& d : e.domains) s += dot("domain", p.accent(p.bold(printable(d))));
            std::string info = e.rate == 0 ? "no speed limit" : size_text(e.rate) + "/s";
            if (e.remaining != std::numeric_limits<std::uint64_t>::max())
                info += " · " + size_text(e.remaining) + " left this month";
            if (e.warning) info += " · browsers see a warning page first";
            // Five blanks plus nine match the marker and padded name that dot writes, so this line
            // starts under the values above it.
            s += fmt::format("     {}{}\n", std::string(9, ' '), p.dim(info));
            s += fmt::format("\n  {}\n\n", p.dim("Requests show up below. Press Ctrl+C to stop sharing."));
            out(s);
        } else if (*last_url == e.url) {
            out(fmt::format("  {}  {}\n", p.accent("●"), p.dim("back online")));
        } else {
            last_url = e.url;
            out(fmt::format("  {}  {} {}\n", p.accent("●"), p.dim("new address:"), p.bold(url)));
        }
    }

    void request(const Request& e) const {
        std::string clock = "--:--:--";
        std::time_t t = static_cast<std::time_t>(epoch_seconds(e.at));
        std::tm tm{};
        // The _r form fills a local buffer, which matters because requests are printed from
        // several threads without a lock. If it fails, the dashes stay.
        if (::localtime_r(&t, &tm)) clock = fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::string method = printable(e.method);
        std::string status;
        if (e.status == 0) status = p.code("31", "---");
        else {
            // 503 is red, 404 yellow, 304 cyan and 200 green. A missing status is shown as three
            // red dashes, which keeps the column width.
            const char* c = e.status >= 500 ? "31" : e.status >= 400 ? "33" : e.status >= 300 ? "36" : "32";
            status = p.code(c, std::to_string(e.status));
        }
        std::string path = printable(e.path);
        // A path of 41 characters or more becomes 39 plus the ellipsis, exactly the 40 of the
        // column.
        if (width_of(path) > 40) path = first_chars(path, 39) + "…";
        out(fmt::format("  {}  {} {}  {} {:>7}  {:>9}\n", p.dim(clock), pad(p.bold(method), method, 7), status,
                        pad(path, path, 40), fmt::format("{} ms", e.ms), size_text(e.bytes_out)));
    }

    void operator()(const Event& event) {
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, Connecting>) {
                    // exchange lets one caller through even when two arrive together; later
                    // attempts to connect stay silent.
                    if (announced.exchange(true)) return;
                    out(fmt::format("\n  {}  {}\n", p.accent(p.bold("◆ Zarv Share")),
                                    p.dim(fmt::format("connecting to {}…", printable(e.server)))));
                } else if constexpr (std::is_same_v<T, Live>) {
                    live(e);
                } else if constexpr (std::is_same_v<T, Request>) {
                    request(e);
                } else if constexpr (std::is_same_v<T, Notice>) {
                    out(fmt::format("  {}  {}\n", p.accent("!"), printable(e.text)));
                } else if constexpr (std::is_same_v<T, Reconnecting>) {
                    auto ns = std::chrono::nanoseconds(e.delay).count();
                    // Whole seconds and the rest are converted separately: 2500000000 ns gives 2 +
                    // 0.5, shown as 2.5s.
                    float secs = float(ns / 1000000000) + float(ns % 1000000000) / 1e9f;
                    out(fmt::format("  {}  {} {}\n", p.dim("↻"), p.dim(printable(e.reason)),
                                    p.dim(fmt::format("— reconnecting in {:.1f}s", secs))));
                } else if constexpr (std::is_same_v<T, Ended>) {
                    // An ordinary end prints nothing here; an error goes to standard error.
                    if (e.error) err(fmt::format("  {}  {}\n", p.code("31", "✕"), printable(e.reason)));
                }
            },
            event.v);
    }
};

}  // namespace

std::string json_line(const Event& event) {
    json j = std::visit(
        [](const auto& e) -> json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Connecting>) {
                return {{"event", "connecting"}, {"server", e.server}};
            } else if constexpr (std::is_same_v<T, Live>) {
                // No monthly limit appears as the largest 64-bit value, 18446744073709551615, so
                // readers must treat that number specially.
                return {{"domains", e.domains}, {"event", "live"}, {"rate", e.rate},
                        {"remaining", e.remaining}, {"url", e.url}, {"warning", e.warning}};
            } else if constexpr (std::is_same_v<T, Request>) {
                return {{"at", epoch_seconds(e.at)}, {"bytes_in", e.bytes_in}, {"bytes_out", e.bytes_out},
                        {"event", "request"}, {"method", e.method}, {"ms", e.ms},
                        {"path", e.path}, {"status", e.status}};
            } else if constexpr (std::is_same_v<T, Notice>) {
                return {{"event", "notice"}, {"text", e.text}};
            } else if constexpr (std::is_same_v<T, Reconnecting>) {
                return {{"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(e.delay).count()},
                        {"event", "reconnecting"}, {"reason", e.reason}};
            } else {
                return {{"error", e.error}, {"event", "ended"}, {"reason", e.reason}};
            }
        },
        event.v);
    // Texts from the network may be invalid UTF-8: replaced, so every line stays valid JSON.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Callback printer(std::string label, Paint paint) {
    // Shared because a Printer, with its mutex and atomic, cannot be copied; copies of the
    // callback thus work on the same state.
    auto state = std::make_shared<Printer>();
    state->label = std::move(label);
    state->p = paint;
    return [state](const Event& e) { (*state)(e); };
}

Callback json_printer() {
    return [](const Event& e) { out(json_line(e) + "\n"); };
}

}  // namespace zarv::share
