// `zarv diag`, the diagnostics report, and posting reports and crash texts to the sharing service.
#include "report/report.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "base/version.hpp"
#include "client/client.hpp"
#include "diag/crash.hpp"
#include "prefs/prefs.hpp"
#include "report/internal.hpp"
#include "share/rest.hpp"
#include "share/settings.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zarv::diag::report {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Builds the diagnostics report as one redacted text, saves it, and posts a report or another text
// to the sharing service. report_command runs report_text, save_report and, with --send, send, in
// that order. report_text gathers the engine state, the crash report setting and the redactor and
// passes them to assemble, which reads logs and crash files and joins the sections. Pieces that
// are redacted before being cut go in through an Emit callback, while other text collects until
// the next such piece or the end and is redacted there.
constexpr std::size_t LOG_SECTION = 122880;
constexpr std::size_t OS_CRASH_SHOWN = 24576;
constexpr std::size_t BODY_LIMIT = 1048576;

util::Result<fs::path> home_dir() {
    auto h = util::env("HOME");
    // An empty HOME counts as unset, since paths built on it would be relative to the current
    // folder.
    if (!h || h->empty()) return util::fail(util::Kind::not_found, "HOME is not set");
    return fs::path(*h);
}

// UTF-8 continuation bytes have the form 10xxxxxx. The end of the text counts as a start, so a
// loop moving forward stops there and no byte past it is read.
bool char_start(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// A missing key, a string, a negative number or a fraction gives 0, so an unexpected reply still
// leaves a readable line.
std::uint64_t u64_of(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string text_or(const json& o, const char* key, std::string_view fallback) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

bool engine_answers() {
    auto ping = client::send("GET", "/_ping", std::nullopt, client::BACKGROUND);
    return ping && ping->status >= 200 && ping->status <= 299;
}

std::string engine_line() {
    if (!engine_answers()) return "not running";
    // A failed request becomes a null value, and the checks below turn anything but an object into
    // an empty one. The lookups then fall back to "?", 0 and "asleep" instead of throwing.
    json version = client::get_background("/version").value_or(json());
    json info = client::get_background("/info").value_or(json());
    if (!version.is_object()) version = json::object();
    if (!info.is_object()) info = json::object();
    auto awake = info.find("ZarvVmAwake");
    bool is_awake = awake != info.end() && awake->is_boolean() && awake->get<bool>();
    return fmt::format("running (engine {}, VM {}, {} of {} containers running, {} images)",
                       text_or(version, "Version", "?"), is_awake ? "awake" : "asleep",
                       u64_of(info, "ContainersRunning"), u64_of(info, "Containers"), u64_of(info, "Images"));
}

std::string container_list() {
    if (!engine_answers()) return "(the engine is not running)\n";
    auto list = client::get_background("/containers/json?all=1");
    std::string out;
    if (list && list->is_array()) {
        for (const auto& c : *list) {
            if (!c.is_object()) continue;
            std::string name = "?";
            if (auto n = c.find("Names"); n != c.end() && n->is_array() && !n->empty() && (*n)[0].is_string()) {
                name = (*n)[0].get<std::string>();
                // Leading slashes come off, so /web is listed as web; a name of slashes alone ends
                // up empty.
                name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
            }
            out += fmt::format("{}  {}  {}\n", name, text_or(c, "Image", "?"), text_or(c, "Status", "?"));
        }
    }
    return out.empty() ? "(none)\n" : out;
}

// The end of a section that must stay below `max` bytes, starting with a whole line.
std::string keep_end(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    // Both steps move forward, so the result can only get shorter than max. For 122980 bytes and a
    // max of 122880 the search starts at byte 100; if the next newline is at byte 180, the kept
    // text starts at 181.
    std::size_t at = text.size() - max;
    while (!char_start(text, at)) ++at;
    if (auto nl = text.find('\n', at); nl != std::string::npos) at = nl + 1;
    return text.substr(at);
}

// Adds text to the report; `redacted` for pieces redacted before they were cut.
using Emit = std::function<void(std::string_view text, bool redacted)>;

// A folder that can't be opened gives no entries and is reported with a count of 0.
void os_crash_reports(const Emit& emit, const fs::path& home, const redact::Redactor& redactor) {
    fs::path dir = home / "Library/Logs/DiagnosticReports";
    struct Entry {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Entry> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        // Case is ignored for the start of the name only; the .ips ending has to be in lower case.
        if (!util::ascii_lower(name).starts_with("zarv") || !name.ends_with(".ips")) continue;
        std::error_code tec;
        auto t = fs::last_write_time(e.path(), tec);
        if (!tec) found.push_back({e.path(), t});
    }
    // Newest first, with equal times ordered by path, so that the choice of three below doesn't
    // depend on the order in which the folder is read.
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        return a.time != b.time ? a.time > b.time : a.path > b.path;
    });
    auto since = fs::file_time_type::clock::now() - std::chrono::seconds(2592000);
    // Runs before the heading is written, so its count covers just the last 30 days (2592000
    // seconds), including files beyond the three shown.
    std::erase_if(found, [&](const Entry& e) { return e.time < since; });
    emit(fmt::format("\n==== macOS crash reports ({}, last 30 days: {}) ====\n", dir.string(), found.size()), false);
    for (std::size_t i = 0; i < found.size() && i < 3; ++i) {
        std::string text = util::lossy_utf8(util::read_file(found[i].path.string(), 64 << 20).value_or(""));
        emit(fmt::format("--- {} ---\n", found[i].path.filename().string()), false);
        // The text is already redacted, hence the true. An unreadable file has its heading with
        // nothing beneath it.
        emit(capped(redactor.apply(text), OS_CRASH_SHOWN) + "\n", true);
    }
}

// The id comes out of the service's reply and is then logged and printed, so it is held to 1 to 64
// ASCII letters, digits, dashes and underscores.
bool valid_id(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool hex32(std::string_view s) {
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A stored id is reused as long as it is 32 hex digits after trimming, which keeps it the same
// from one send to the next. A missing or damaged file leads to a new one.
std::string install_id(const fs::path& state) {
    fs::path file = state / "install_id";
    if (auto text = util::read_file(file.string(), 4096)) {
        std::string_view t = util::trim(*text);
        if (hex32(t)) return std::string(t);
    }
    unsigned char bytes[16] = {};
    bool random = false;
    if (util::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC)); fd)
        random = bool(util::read_exact(fd.get(), std::span(reinterpret_cast<char*>(bytes), sizeof bytes)));
    if (!random) {
        // Without random bytes, the id is made from the clock in nanoseconds mixed with the
        // process id, lowest byte first.
        auto ns = static_cast<unsigned __int128>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        ns ^= static_cast<unsigned __int128>(::getpid());
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(ns >> (8 * i));
    }
    std::string id;
    for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
    // Private to the user: the folder and the file.
    if (util::create_dirs(state, 0700)) (void)util::write_atomic(file, id, 0600);
    // A failed save is ignored: this send still gets its id, and a later one makes another.
    return id;
}

}  // namespace

// Steps back to the start of a character, so valid UTF-8 may come out up to three bytes shorter
// than max. The result is a view into text and must not outlive it.
std::string_view cut_to(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    while (max > 0 && !char_start(text, max)) --max;
    return text.substr(0, max);
}

std::string capped(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::string_view head = cut_to(text, max);
    // The count is taken from what was really kept, so it includes bytes given up at a character
    // boundary: 30000 ASCII bytes cut to 24576 are followed by "5424 more bytes". The note comes
    // on top of max.
    return fmt::format("{}\n[… {} more bytes]\n", head, text.size() - head.size());
}

redact::Redactor for_user() {
    std::vector<std::string> secrets;
    // The sharing token, if one is set, is handed to the redactor as a secret to take out, in
    // addition to the home folder.
    if (auto token = share::read_config().token) secrets.push_back(*token);
    return redact::Redactor::create(util::env("HOME"), std::move(secrets));
}

util::Result<std::string> report_text(bool containers) {
    fs::path home = ZARV_TRY(home_dir());
    fs::path state = ZARV_TRY(paths::state_dir());
    ReportInfo info;
    info.engine = engine_line();
    auto prefs = ui::read_prefs();
    auto cr = prefs.find("crashReports");
    // Anything but a stored true, a missing setting included, counts as off.
    info.crash_reports = cr != prefs.end() && cr->is_boolean() && cr->get<bool>();
    info.created = std::chrono::system_clock::now();
    if (containers) info.containers = container_list();
    return assemble(home, state, info, for_user());
}

std::string assemble(const fs::path& home, const fs::path& state, const ReportInfo& info,
                     const redact::Redactor& redactor) {
    // Redacted piece by piece: a piece cut to size is redacted before its cut, since a secret
    // across the cut is no longer recognised, and the rest is never read as part of it.
    std::string done, out = "Zarv diagnostics report\n";
    // Text not yet redacted waits in out, so the redactor sees neighbouring appends as one text. A
    // redacted piece first flushes what is waiting, which keeps the report in order, and is then
    // added to done as it is.
    Emit emit = [&](std::string_view text, bool redacted) {
        if (!redacted) {
            out += text;
            return;
        }
        done += redactor.apply(out);
        out.clear();
        done += text;
    };
    out += fmt::format("Created:  {}\n", util::time::rfc3339(info.created));
    out += fmt::format("App:      {} {} ({}), made by the {}\n", flavor::DISPLAY.get(), version::text(), flavor::SHORT.get(),
                       part_name(part()));
    auto sys = system();
    std::string system_text = sys[0];
    // The second and third entries may be empty and are then left out with their punctuation; the
    // fourth is the same value that send posts as the architecture.
    if (!sys[1].empty()) system_text += fmt::format(" ({})", sys[1]);
    system_text += fmt::format(", {}", sys[3]);
    if (!sys[2].empty()) system_text += fmt::format(", {}", sys[2]);
    out += fmt::format("System:   {}\n", system_text);
    out += fmt::format("Engine:   {}\n", info.engine);
    out += fmt::format("Crash reports: {}\n", info.crash_reports ? "sent automatically" : "not sent automatically");

    const std::pair<Part, std::string_view> sections[] = {
        {Part::daemon, "engine"}, {Part::ui, "window"}, {Part::cli, "command line"}};
    for (const auto& [p, label] : sections) {
        out += fmt::format("\n==== Log: {} ({}) ====\n", label, report::log_file(state, p).string());
        Part one[] = {p};
        // Each part is read by itself with its own 300 lines, so a busy log can't crowd out a
        // quiet one.
        auto lines = read_lines(state, one, {}, 300);
        if (lines.empty()) {
            out += "(empty)\n";
            continue;
        }
        std::string section;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) section += '\n';
            // Timestamps stay as they were logged instead of being turned into local time, and no
            // colour codes get into the text.
            section += render(lines[i], true, false);
        }
        section += '\n';
        // Lines run oldest first, so keeping the end keeps the newest ones.
        emit(keep_end(redactor.apply(section), LOG_SECTION), true);
    }

    fs::path engine_output = state / "daemon.log";
    out += fmt::format("\n==== Engine output ({}) ====\n", engine_output.string());
    // This output is copied as plain lines, not parsed as JSON. Two limits apply in turn: the last
    // 122880 bytes, then the last 200 lines, so 250 lines start at index 50.
    std::string output = tail(engine_output, LOG_SECTION);
    auto output_lines = util::lines(output);
    if (output_lines.empty()) {
        out += "(empty)\n";
    } else {
        std::size_t from = output_lines.size() > 200 ? output_lines.size() - 200 : 0;
        for (std::size_t i = from; i < output_lines.size(); ++i) {
            if (i > from) out += '\n';
            out += output_lines[i];
        }
        out += '\n';
    }

    // Absent when the caller didn't ask for containers, and then the heading is left out as well.
    if (info.containers) out += "\n==== Containers (names, images and status only) ====\n" + *info.containers;

    fs::path crashes = state / "crashes";
    auto names = crash_files(crashes);
    out += fmt::format("\n==== Crashes ({}, {} in all) ====\n", crashes.string(), names.size());
    // The names come newest first, so these are the five latest; the heading above gives the full
    // count.
    for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
        std::string text = util::lossy_utf8(util::read_file((crashes / names[i]).string(), 64 << 20).value_or(""));
        out += fmt::format("--- {} ---\n", names[i]);
        emit(capped(redactor.apply(text), CRASH_SHOWN), true);
    }

    os_crash_reports(emit, home, redactor);
    // Whatever was added after the last redacted piece is still waiting in out, not yet redacted;
    // it has to be joined on here or the end of the report would be lost.
    return done + redactor.apply(out);
}

util::Result<fs::path> save_report(std::string_view text, const std::optional<fs::path>& path) {
    fs::path target;
    if (path) {
        target = *path;
    } else {
        fs::path home = ZARV_TRY(home_dir());
        std::error_code ec;
        // Falls back to the home folder itself when it has no Desktop folder.
        fs::path dir = fs::is_directory(home / "Desktop", ec) ? home / "Desktop" : home;
        std::string stamp;
        // Digits are kept, the space becomes a dash and the rest is dropped: 2024-05-01
        // 12:34:56.789 gives 20240501-123456. Stopping at 15 characters leaves out the
        // milliseconds.
        for (char c : local(now())) {
            if (stamp.size() == 15) break;
            if (c >= '0' && c <= '9') stamp += c;
            else if (c == ' ') stamp += '-';
        }
        target = dir / fmt::format("zarv-report-{}.txt", stamp);
    }
    // The mode applies only when the file is created. An existing file at this path is emptied and
    // overwritten, and keeps the mode it had.
    util::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return util::fail_errno(errno, target.string());
    ZARV_TRY(util::write_all(fd.get(), text));
    // Closed by hand so that a failure at this point is returned to the caller and the report
    // isn't announced as saved.
    ZARV_TRY(fd.close());
    return target;
}

std::optional<std::pair<std::uint64_t, Part>> crash_name(std::string_view name) {
    // Endings come off from the outside in: 1700000000-x-7.sent.txt.sending is reduced to
    // 1700000000-x-7. The number before the first dash is the time in seconds, and the word after
    // it, up to the next dash, has to be one that parse_part accepts. Other names give nothing.
    if (name.ends_with(".sending")) name.remove_suffix(8);
    if (!name.ends_with(".txt")) return std::nullopt;
    name.remove_suffix(4);
    if (name.size() > 4 && name.ends_with(".sent")) name.remove_suffix(5);
    auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    auto secs = util::parse_u64(name.substr(0, dash));
    if (!secs) return std::nullopt;
    std::string_view rest = name.substr(dash + 1);
    auto part = parse_part(rest.substr(0, rest.find('-')));
    if (!part) return std::nullopt;
    return std::pair{std::uint64_t(*secs), *part};
}

std::vector<std::string> crash_files(const fs::path& dir) {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = util::lossy_utf8(it->path().filename().native());
        if (auto c = crash_name(name)) found.emplace_back(c->first, std::move(name));
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// Returns the id the service gave. No redaction happens here, so callers have to pass text that
// has already been through a redactor.
util::Result<std::string> send(std::string_view kind, Part part, std::chrono::system_clock::time_point created,
                               std::string text) {
    // The path itself isn't used; the call just stops the send when HOME is not set.
    ZARV_TRY(home_dir());
    fs::path state = ZARV_TRY(paths::state_dir());
    json body = {{"kind", kind},
                 {"part", part_name(part)},
                 {"app_version", version::text()},
                 {"flavor", flavor::SHORT.get()},
                 {"arch", system()[3]},
                 {"install_id", install_id(state)},
                 {"created_at", util::time::rfc3339(created)},
                 {"text", text}};
    // Invalid UTF-8 is replaced, where dump would otherwise throw. The string serves to measure
    // the size; share::api is given body itself.
    std::string serial = body.dump(-1, ' ', false, json::error_handler_t::replace);
    // Cut from the whole text each time, so that only one note is added however often it shrinks.
    std::size_t keep = text.size();
    while (serial.size() > BODY_LIMIT) {
        // Aims 87 bytes below the limit to leave room for the note. At 1100000 bytes, over is
        // 51511; removing that much plain text leaves 1048489, and the note adds 25 bytes as JSON,
        // so 1048514 fits in one pass.
        std::size_t over = serial.size() - 1048489;
        // The sizes are unsigned, so a larger over has to be caught before subtracting or keep
        // would wrap round to a huge number.
        keep = over >= keep ? 0 : keep - over;
        body["text"] = std::string(cut_to(text, keep)) + "\n[… cut to fit 1 MB]\n";
        serial = body.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    share::Config config = share::read_config();
    std::optional<std::string> token;
    // The token goes along only with kind "report"; any other kind is posted without it.
    if (kind == "report" && config.token) token = config.token;
    auto answer = ZARV_TRY(share::api(share::server(config), "POST", "/v1/reports", body, token));
    std::string detail;
    if (answer.body.is_object())
        if (auto e = answer.body.find("error"); e != answer.body.end() && e->is_string()) detail = ": " + e->get<std::string>();
    if (answer.status == 200 || answer.status == 201) {
        std::string id;
        if (answer.body.is_object())
            if (auto i = answer.body.find("id"); i != answer.body.end() && i->is_string()) id = i->get<std::string>();
        // A success status alone isn't enough: without a usable id there would be nothing for the
        // user to quote, so this counts as a failure.
        if (!valid_id(id)) return util::fail(util::Kind::invalid_data, "Zarv Cloud took the report but sent back no id");
        return id;
    }
    if (answer.status == 429)
        return util::fail(util::Kind::other,
                          fmt::format("Zarv Cloud is taking no more reports for now (429){}; try again later", detail));
    return util::fail(util::Kind::other, fmt::format("Zarv Cloud answered {}{}", answer.status, detail));
}

util::Result<void> report_command(std::span<const std::string> args) {
    std::optional<fs::path> out;
    bool sending = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" || args[i] == "--out") {
            if (i + 1 >= args.size()) return util::fail(util::Kind::other, "--out needs a path");
            out = fs::path(args[++i]);
        } else if (args[i] == "--send") {
            sending = true;
        } else {
            return util::fail(util::Kind::other, std::string(USAGE));
        }
    }
    // The command leaves the container list out of its report.
    std::string text = ZARV_TRY(report_text(false));
    // Saving comes before sending, so the file is there even if the send fails. The path is
    // printed only after it went through a redactor.
    fs::path saved = ZARV_TRY(save_report(text, out));
    diag::out(fmt::format("saved the report to {}\n", redact::Redactor::create(util::env("HOME"), {}).apply(saved.string())));
    if (!sending) return {};
    std::string id = ZARV_TRY(send("report", part(), std::chrono::system_clock::now(), text));
    if (enabled(Level::info)) write(Level::info, "report sent", {{"id", id}});
    diag::out(fmt::format("sent to Zarv Cloud as {}: quote it when you write to us\n", id));
    return {};
}

// The first word picks the command and is removed before the rest is passed on. No word, or an
// unknown one, returns the usage text as an error.
util::Result<void> run(std::span<const std::string> args) {
    if (!args.empty() && args[0] == "logs") return logs(args.subspan(1));
    if (!args.empty() && args[0] == "report") return report_command(args.subspan(1));
    return util::fail(util::Kind::other, std::string(USAGE));
}

}  // namespace zarv::diag::report
