// Crash files after the crash: claiming, sending with the log lines before them, the sender thread.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "prefs/prefs.hpp"
#include "report/internal.hpp"
#include "report/report.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/time.hpp"

namespace zarv::diag::report {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A crash file's state lives in its name: plain while it waits, ending in `.sending` while a
// sender holds it, and in `.sent.txt` once delivered. The background thread runs `sender_pass`,
// which takes back claims older than 600 seconds, then passes each waiting file through `claim`
// and `send_claimed`, in that order. `send_claimed` adds log lines, redacts the whole and either
// marks the file sent or gives it its old name back for a later pass. `crash_list` only reads, and
// tells the states apart by the same names.
constexpr std::int64_t STALE_CLAIM_S = 600;
constexpr std::string_view SENT_PREFIX = "Sent to Zarv Cloud as ";

// A rename that never replaces a file: the crash file's names must never swallow each other.
bool move_to(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// The name must end in a four-character extension, which is cut off first: "a.txt" becomes
// "a.sent.txt".
std::string sent_name(std::string_view name) {
    return std::string(name.substr(0, name.size() - 4)) + ".sent.txt";
}

bool settled(std::string_view name) { return name.ends_with(".sending") || name.ends_with(".sent.txt"); }

bool word_char(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes of non-ASCII characters count as letters: a name is never cut inside one.
    return std::isalnum(c) || c == '-' || c == '_' || c >= 0x80;
}

// Every whole-word occurrence of `value` replaced by "[name]".
std::string replace_words(std::string_view text, std::string_view value) {
    // `value` must not be empty, since an empty match would never move the search on. With "web",
    // the text "web-1 web" becomes "web-1 [name]": the first match is followed by '-', a word
    // character, so it stays.
    std::string out;
    std::size_t from = 0, search = 0;
    while ((search = text.find(value, search)) != std::string_view::npos) {
        std::size_t end = search + value.size();
        bool whole = (search == 0 || !word_char(text, search - 1)) && (end >= text.size() || !word_char(text, end));
        if (!whole) {
            // Steps one byte, not past the match, because a whole word may overlap a rejected one:
            // for "a/a" in "xa/a/a" the match at 1 fails on the 'x', yet the one at 3 counts.
            search += 1;
            continue;
        }
        out.append(text.substr(from, search - from));
        out += "[name]";
        from = search = end;
    }
    out.append(text.substr(from));
    return out;
}

// A file that cannot be read gives an empty text, so `crash_list` still lists it, with an empty
// message.
std::string read_text(const fs::path& p) { return util::lossy_utf8(util::read_file(p.string(), 64 << 20).value_or("")); }

std::string line_value(std::string_view text, std::string_view prefix) {
    for (auto line : util::lines(text))
        if (line.starts_with(prefix)) return std::string(redact::trim_white(line.substr(prefix.size())));
    return {};
}

// Claims are made and stale ones taken back under a lock on the folder itself, shared by the senders of
// every process: a claim's rename and its new time never fall between another sender's look at a
// claim's age and its taking it back.
class FolderLock {
public:
    explicit FolderLock(const fs::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // A signal can interrupt the wait, hence the retry. Closing `fd_` releases the lock, and
        // O_CLOEXEC keeps a program started meanwhile from holding it longer.
        if (fd_) while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {}
    }

private:
    util::UniqueFd fd_;
};

}  // namespace

std::optional<fs::path> claim(const fs::path& dir, std::string_view name) {
    if (!crash_name(name) || settled(name)) return std::nullopt;
    fs::path claimed = dir / (std::string(name) + ".sending");
    // Held until the return. The rename keeps the file's old time, so a crash from an hour ago
    // would look like a stale claim until its time is set.
    FolderLock lock(dir);
    // Of several senders after one file, only one rename finds it; the others get nullopt and
    // leave it alone.
    if (!move_to(dir / std::string(name), claimed)) return std::nullopt;
    // The claim's age is its file's time: a claim of now is never taken for a stale one.
    (void)::utimensat(AT_FDCWD, claimed.c_str(), nullptr, 0);
    return claimed;
}

// `claimed` must be what `claim` returned for the same `dir` and `name`, since both outcomes
// rename it within that folder.
util::Result<std::string> send_claimed(const fs::path& dir, std::string_view name, const fs::path& claimed,
                                       const redact::Redactor& redactor) {
    auto crash = crash_name(name);
    if (!crash) return util::fail(util::Kind::invalid_input, "not a crash file");
    auto [secs, part] = *crash;
    std::string text = read_text(claimed);
    std::string body = text;
    auto state = paths::state_dir();
    if (state) {
        // The crash time has whole seconds only, so the cutoff is the next second: for a crash at
        // :05, a line from :05.9 still counts. The times are compared as text, which relies on
        // both having the same form.
        std::string cutoff = util::time::rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(secs + 1)));
        Part one[] = {part};
        auto lines = read_lines(*state, one, {}, 2000);
        std::erase_if(lines, [&](const json& l) {
            auto t = l.find("time");
            return t == l.end() || !t->is_string() || !(t->get_ref<const std::string&>() < cutoff);
        });
        // Drops from the front, so the lines must come oldest first: of 350, the first 150 go.
        if (lines.size() > 200) lines.erase(lines.begin(), lines.end() - 200);
        body = std::string(redact::trim_white_end(text));
        body += fmt::format("\n\n==== The last {} log lines before it ====\n", lines.size());
        std::vector<std::string> names;
        for (const auto& l : lines) {
            body += render(l, true, false) + "\n";
            auto f = l.find("fields");
            if (f == l.end() || !f->is_object()) continue;
            for (const char* key : {"image", "name", "container", "reference", "repo"}) {
                auto v = f->find(key);
                if (v == f->end() || !v->is_string()) continue;
                std::string value(redact::trim_white(v->get_ref<const std::string&>()));
                // Values of one or two bytes would hit too much ordinary text. The length test
                // also keeps empty values from `replace_words`.
                if (value.size() > 2 && value != redact::REDACTED) names.push_back(std::move(value));
            }
        }
        // Longest first: were "web" replaced before "web/api", the text would hold "[name]/api"
        // and the longer name would no longer match.
        std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const auto& n : names) body = replace_words(body, n);
    }
    // Runs last and outside the branch above, so it covers the crash text and the log lines, and
    // also a report without any lines.
    body = redactor.apply(body);
    auto id = send("crash", part, std::chrono::system_clock::time_point(std::chrono::seconds(secs)), std::move(body));
    if (!id) {
        (void)move_to(claimed, dir / std::string(name));
        return util::fail(id.error());
    }
    // Written before the rename, so a file normally has its id by the time it is named sent. If
    // the write fails the file is still marked sent, which keeps a delivered report from going out
    // twice.
    if (util::UniqueFd fd(::open(claimed.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)); fd)
        (void)util::write_all(fd.get(), fmt::format("\n{}{}\n", SENT_PREFIX, *id));
    (void)move_to(claimed, dir / sent_name(name));
    if (enabled(Level::info)) write(Level::info, "crash report sent", {{"file", std::string(name)}, {"id", *id}});
    return id;
}

std::optional<std::string> sent_id(std::string_view text) {
    // Searched from the end because the id is appended last; a similar line within the crash text
    // does not win.
    auto lines = util::lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->starts_with(SENT_PREFIX)) return std::string(redact::trim_white(it->substr(SENT_PREFIX.size())));
    return std::nullopt;
}

// Claims of senders that died give their files back.
static void take_back_stale_claims(const fs::path& dir) {
    struct Claim {
        fs::path path;
        std::int64_t mtime;
    };
    FolderLock lock(dir);
    // Collected first and renamed afterwards, so the folder does not change while it is being
    // listed.
    std::vector<Claim> claims;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->path().filename().native().ends_with(".sending")) continue;
        struct stat st{};
        if (::stat(it->path().c_str(), &st) == 0) claims.push_back({it->path(), st.st_mtim.tv_sec});
    }
    std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) { return a.mtime > b.mtime; });
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& c : claims) {
        std::int64_t age = std::max<std::int64_t>(0, now - c.mtime);
        if (age <= STALE_CLAIM_S) continue;
        std::string back = c.path.filename().string();
        // 8 is the length of ".sending": "a.txt.sending" goes back to "a.txt". If that name is
        // taken again, the claim stays as it is.
        back.resize(back.size() - 8);
        (void)move_to(c.path, dir / back);
    }
}

void sender_pass(const fs::path& dir) {
    json prefs = ui::read_prefs();
    auto on = prefs.find("crashReports");
    // Sending needs an explicit true: a missing setting or one of another type counts as off.
    if (on == prefs.end() || !on->is_boolean() || !on->get<bool>()) return;

    // Before the listing below, so files given back here are sent in this same pass.
    take_back_stale_claims(dir);

    auto redactor = for_user();
    // Stays 0 when the setting is missing or not an unsigned number, which lets crashes of every
    // age through.
    std::uint64_t since = 0;
    if (auto s = prefs.find("crashReportsSince"); s != prefs.end() && s->is_number_unsigned()) since = s->get<std::uint64_t>();
    std::vector<std::string> names;
    for (auto& n : crash_files(dir)) {
        if (settled(n)) continue;
        auto c = crash_name(n);
        if (c && c->first >= since) names.push_back(std::move(n));
    }
    std::reverse(names.begin(), names.end());
    for (const auto& n : names) {
        auto claimed = claim(dir, n);
        if (!claimed) continue;
        auto sent = send_claimed(dir, n, *claimed, redactor);
        if (sent) continue;
        if (enabled(Level::warn))
            write(Level::warn, "crash report not sent; it is tried again later", {{"file", n}, {"error", sent.error().text()}});
        // The first failure ends the pass. The failed file has its name back and the rest were
        // never claimed, so a later pass finds them all.
        return;
    }
}

void spawn_crash_sender(std::chrono::seconds first_delay, bool repeat) {
    auto started = util::spawn_detached("zarv-crash-send", [first_delay, repeat] {
        std::this_thread::sleep_for(first_delay);
        for (;;) {
            // The folder and, in `sender_pass`, the settings are read anew each round, so a
            // changed setting takes effect at the next one, up to six hours (21600 seconds) later.
            if (auto dir = paths::crash_dir()) sender_pass(*dir);
            if (!repeat) return;
            std::this_thread::sleep_for(std::chrono::seconds(21600));
        }
    });
    if (!started && enabled(Level::warn)) write(Level::warn, "crash sender not started", {{"error", started.error().text()}});
}

json crash_list() {
    json out = json::array();
    auto dir = paths::crash_dir();
    if (!dir) return out;
    auto names = crash_files(*dir);
    // Names that `crash_name` rejects still use up one of the ten places.
    for (std::size_t i = 0; i < names.size() && i < 10; ++i) {
        auto c = crash_name(names[i]);
        if (!c) continue;
        std::string text = read_text(*dir / names[i]);
        // Taken from the file's text, while the sent mark comes from its name: a sent file whose
        // id could not be written shows as sent with a null id.
        auto id = sent_id(text);
        out.push_back({{"name", names[i]},
                       {"part", part_name(c->second)},
                       {"time", util::time::rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(c->first)))},
                       {"message", line_value(text, "Message:")},
                       {"location", line_value(text, "Location:")},
                       {"sent", names[i].ends_with(".sent.txt")},
                       {"sending", names[i].ends_with(".sending")},
                       {"id", id ? json(*id) : json(nullptr)},
                       {"text", capped(text, CRASH_SHOWN)}});
    }
    return out;
}

}  // namespace zarv::diag::report
