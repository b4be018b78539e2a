/*
 * Serves the page's diagnostics commands on workers: log lines, saving or sending a report,
 * listing crashes and sending one of them. diag_cmd picks the worker by the command's name and
 * moves the needed fields into it; the worker emits a JSON event with the outcome, carrying the
 * error's text when a report or a sending fails. The crash card is started separately: it keeps
 * the time of the last opening in a marker file in the crash folder and announces crashes since
 * then.
 */
#include "ui/app/diagnostics.hpp"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "diag/log.hpp"
#include "prefs/prefs.hpp"
#include "report/report.hpp"
#include "ui/app/workers.hpp"
#include "ui/emit.hpp"
#include "ui/host.hpp"
#include "ui/worker.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zarv::ui {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Paths as the user sees them: the home folder as "~".
std::string shown_path(const fs::path& p) {
    const char* home = std::getenv("HOME");
    std::optional<std::string_view> h;
    // An empty HOME counts as unset, so the redactor isn't given an empty text as the home folder.
    if (home && *home) h = home;
    return diag::redact::Redactor::create(h, {}).apply(p.string());
}

// A file that can't be opened gives an empty string, not an error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void logs_worker(const std::string& part, const std::string& op, const json& value) {
    std::vector<diag::Part> parts;
    // A part that doesn't parse selects the logs of all three.
    if (auto p = diag::parse_part(part)) parts = {*p};
    else parts = {diag::Part::daemon, diag::Part::ui, diag::Part::cli};
    diag::report::LogFilter filter;
    if (!op.empty()) filter.op = op;
    bool errors = false;
    std::size_t n = 200;
    if (value.is_object()) {
        if (auto e = value.find("errors"); e != value.end() && e->is_boolean()) errors = e->get<bool>();
        // A missing, fractional or negative count keeps the default of 200. The sign is tested
        // before the value is read as unsigned, where -1 would become a huge number. So 5000 gives
        // 2000, and 0 is raised to 1 by the clamp below.
        if (auto c = value.find("n"); c != value.end() && c->is_number_integer() && (c->is_number_unsigned() || c->get<std::int64_t>() >= 0))
            n = static_cast<std::size_t>(std::min<std::uint64_t>(c->get<std::uint64_t>(), 2000));
    }
    filter.errors = errors;
    n = std::clamp<std::size_t>(n, 1, 2000);
    json lines = json::array();
    // Without a state folder the list stays empty, but the event is still sent so the page gets an
    // answer.
    if (auto state = paths::state_dir())
        for (auto& l : diag::report::read_lines(*state, parts, filter, n)) lines.push_back(std::move(l));
    emit(dump(json{{"lines", lines}, {"op", op}, {"part", part}, {"type", "diaglogs"}}));
}

// Only a real boolean true counts; a missing field, a number or the text "true" means no.
bool containers_flag(const json& value) {
    if (!value.is_object()) return false;
    auto c = value.find("containers");
    return c != value.end() && c->is_boolean() && c->get<bool>();
}

void report_worker(bool containers) {
    auto r = [&]() -> util::Result<fs::path> {
        std::string text = ZARV_TRY(diag::report::report_text(containers));
        return diag::report::save_report(text, std::nullopt);
    }();
    if (!r) {
        emit(dump(json{{"error", r.error().text()}, {"type", "diagreport"}}));
        return;
    }
    // The file manager needs the real path; only the event gets the form shortened for display.
    reveal(r->string());
    emit(dump(json{{"path", shown_path(*r)}, {"type", "diagreport"}}));
}

void send_worker(bool containers) {
    diag::OpScope scope(diag::new_op("diagsend"));
    auto r = [&]() -> util::Result<std::string> {
        std::string text = ZARV_TRY(diag::report::report_text(containers));
        return diag::report::send("report", diag::Part::ui, std::chrono::system_clock::now(), std::move(text));
    }();
    if (r) {
        if (diag::enabled(diag::Level::info)) diag::write(diag::Level::info, "report sent", {{"id", *r}});
        emit(dump(json{{"id", *r}, {"type", "diagsend"}}));
    } else {
        if (diag::enabled(diag::Level::warn)) diag::write(diag::Level::warn, "report not sent", {{"error", r.error().text()}});
        emit(dump(json{{"error", r.error().text()}, {"type", "diagsend"}}));
    }
}

void crashes_worker() { emit(dump(json{{"crashes", diag::report::crash_list()}, {"type", "diagcrashes"}})); }

// A slash is refused because joining would otherwise leave the crash folder, and an absolute name
// would replace the folder altogether. The name must also parse as a crash file's. The result is
// the id of the report, whether it is sent now or was sent before.
util::Result<std::string> send_crash(const std::string& name) {
    auto dir = paths::crash_dir();
    if (!dir) return util::fail(util::Kind::other, "HOME is not set");
    // The name comes from the page: only a crash file's own name in the crash folder is taken.
    if (name.empty() || name.find('/') != std::string::npos || name.ends_with(".sending") ||
        !diag::report::crash_name(name))
        return util::fail(util::Kind::invalid_input, "not a crash file");
    // A crash already sent isn't sent again; its id is read from the file.
    if (name.ends_with(".sent.txt")) {
        std::ifstream in(*dir / name, std::ios::binary);
        if (!in) return util::fail_errno(errno, (*dir / name).string());
        auto id = diag::report::sent_id(std::string(std::istreambuf_iterator<char>(in), {}));
        if (!id) return util::fail(util::Kind::other, "it was sent, but its id isn't in the file");
        return *id;
    }
    // The claim comes before the sending, so a second request for the same crash stops here
    // instead of sending it twice.
    auto claimed = diag::report::claim(*dir, name);
    if (!claimed) return util::fail(util::Kind::other, "Zarv is sending it already");
    return diag::report::send_claimed(*dir, name, *claimed, diag::report::for_user());
}

void send_crash_worker(const std::string& name) {
    diag::OpScope scope(diag::new_op("diagsend"));
    auto r = send_crash(name);
    if (r) {
        emit(dump(json{{"id", *r}, {"name", name}, {"type", "diagsendcrash"}}));
    } else {
        if (diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "crash report not sent", {{"file", name}, {"error", r.error().text()}});
        emit(dump(json{{"error", r.error().text()}, {"name", name}, {"type", "diagsendcrash"}}));
    }
}

// The text after "Message:" on the first line that begins with it.
std::string message_of(std::string_view text) {
    for (auto line : util::lines(text))
        if (line.starts_with("Message:")) return std::string(util::trim(line.substr(8)));
    return {};
}

// The previous opening's time must be read before the marker is overwritten with the present one.
// The marker is written even when no card follows, so the next opening compares with this one.
void crash_card() {
    auto dir = paths::crash_dir();
    if (!dir) return;
    fs::path marker = *dir / ".window-opened";
    std::optional<std::uint64_t> previous;
    {
        std::ifstream in(marker);
        if (in) previous = util::parse_u64(util::trim(std::string(std::istreambuf_iterator<char>(in), {})));
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would become a huge unsigned number
    // and hide later crashes; it is stored as 0.
    std::uint64_t now = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
    std::error_code ec;
    fs::create_directories(*dir, ec);
    {
        std::ofstream out(marker, std::ios::trunc);
        out << now;
    }
    // On a first opening, or with an unreadable marker, there is nothing to compare with, so older
    // crashes aren't announced.
    if (!previous) return;
    std::vector<std::pair<std::string, std::pair<std::uint64_t, diag::Part>>> kept;
    // The comparison includes the same second: with a previous opening at 1000, a crash at 1000 is
    // kept and one at 999 is not.
    for (auto& name : diag::report::crash_files(*dir))
        if (auto c = diag::report::crash_name(name); c && c->first >= *previous) kept.emplace_back(name, *c);
    if (kept.empty()) return;
    // The card describes the first one kept, in the order crash_files gave; the count tells how
    // many there are.
    const auto& [name, crash] = kept.front();
    std::string text = read_text(*dir / name);
    auto id = diag::report::sent_id(text);
    auto p = prefs();
    auto cr = p.find("crashReports");
    const char* part = crash.second == diag::Part::ui ? "ui" : crash.second == diag::Part::daemon ? "daemon" : "cli";
    emit(dump(json{{"count", kept.size()},
                   {"crashReports", cr != p.end() && cr->is_boolean() && cr->get<bool>()},
                   {"file", shown_path(*dir / name)},
                   {"id", id ? json(*id) : json()},
                   {"message", message_of(text)},
                   {"name", name},
                   {"part", part},
                   {"sent", name.ends_with(".sent.txt")},
                   {"time", util::time::rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(crash.first)))},
                   {"type", "lastcrash"}}));
}

}  // namespace

void start_crash_card() { spawn_worker(crash_card); }

// False means the command is none of these, and m is then untouched for another handler. On a
// match its fields may have been moved out, so the caller must not use them afterwards.
bool diag_cmd(PageCmd& m) {
    const std::string& c = m.cmd;
    if (c == "diaglogs")
        spawn_worker([part = std::move(m.name), op = std::move(m.id), value = std::move(m.value)] { logs_worker(part, op, value); });
    else if (c == "diagreport") spawn_worker([on = containers_flag(m.value)] { report_worker(on); });
    else if (c == "diagsend") spawn_worker([on = containers_flag(m.value)] { send_worker(on); });
    else if (c == "diagcrashes") spawn_worker(crashes_worker);
    else if (c == "diagsendcrash") spawn_worker([name = std::move(m.name)] { send_crash_worker(name); });
    else return false;
    return true;
}

}  // namespace zarv::ui
