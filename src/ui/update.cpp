/*
 * Takes the page's update commands through a check, a download and a restart into the new version,
 * and reports each outcome as a page event. update_cmd starts the slow work on other threads; a
 * staged update links the steps, since a check reports it at once and update_restart installs it.
 * Two atomic flags shared with the download thread keep downloads to one at a time and carry the
 * cancel request. The quit hook has to be set before a restart can close and reopen the app.
 */
#include "ui/update.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "client/client.hpp"
#include "flavor.hpp"
#include "ui/emit.hpp"
#include "ui/engine.hpp"
#include "ui/prefs.hpp"
#include "ui/workers.hpp"
#include "update/download.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"
#include "util/command.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::ui {

namespace fs = std::filesystem;
using nlohmann::json;

// Claimed by update_cmd before the download thread starts; update_download releases it on each of
// its ways out, and update_cmd does so if the thread can't start.
std::atomic<bool> UPDATE_RUNNING{false};
// Read by the running download. A cancel sent while update_download is still asking for the latest
// release stays set and reaches the download that follows.
std::atomic<bool> UPDATE_CANCEL{false};

namespace {

// Where the executable was when the process started: an install moves the running bundle aside, and
// the new one takes its old place.
const fs::path START_EXE = [] {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}();

std::mutex quit_mu;
std::function<void()> quit_hook;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json release_json(const update::Release& r) {
    return json{{"notes", r.notes}, {"notes_url", r.notes_url}, {"sha256", r.sha256}, {"url", r.url}, {"version", r.version}};
}

// A terminal that runs another zarv first on its PATH is told about it (release flavour only).
void terminal_check() {
    std::error_code ec;
    fs::path own = START_EXE.filename() == "zarv" ? START_EXE : fs::path();
    if (own.empty()) {
        if (const char* snap = std::getenv("SNAP"); snap && fs::is_regular_file(fs::path(snap) / "usr/bin/zarv", ec))
            own = fs::path(snap) / "usr/bin/zarv";
        else if (fs::is_regular_file("/usr/bin/zarv", ec))
            own = "/usr/bin/zarv";
        else
            return;
    }
    // Both paths are compared in canonical form, so a symlink on the PATH that leads to this
    // executable raises no notice.
    fs::path mine = fs::canonical(own, ec);
    if (ec) return;
    std::string shell = "/bin/sh";
    if (auto s = util::env("SHELL"); s && util::valid_utf8(*s) && s->starts_with('/')) shell = *s;
    // An interactive login shell reads the user's start-up files, so its PATH is the one a
    // terminal would have. Those files can hang, hence the time limit.
    auto out = util::run_output({shell, "-ilc", "command -v zarv"}, std::chrono::seconds(10));
    if (!out) return;
    std::string found;
    auto all = util::lines(*out);
    // Start-up files may print before the answer, so the last line with an absolute path counts:
    // "Welcome" followed by "/usr/local/bin/zarv" gives the latter. An alias definition doesn't
    // start with a slash and is passed over.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        auto l = util::trim(*it);
        if (l.starts_with('/')) {
            found = std::string(l);
            break;
        }
    }
    if (found.empty()) return;
    // Commands in /snap/bin are links to the snap launcher, so the canonical paths would differ
    // even for this very snap.
    if (found == "/snap/bin/zarv" && mine.string().starts_with("/snap/zarv/")) return;
    fs::path theirs = fs::canonical(found, ec);
    if (!ec && theirs == mine) return;
    emit(notice(fmt::format("{} comes first on your PATH, so terminals run it instead of this Zarv. If it's an older "
                            "Zarv, remove it: rm {}",
                            found, found)));
}

void engine_version_check() {
    auto r = client::send("GET", "/version");
    if (!r || r->status < 200 || r->status > 299) return;
    auto v = json::parse(r->body, nullptr, false);
    if (!v.is_object() || !v.contains("Version") || !v["Version"].is_string()) return;
    std::string version = v["Version"].get<std::string>();
    // Reported only when the app is newer than the engine that answers: app 1.3.0 with engine
    // 1.2.0 sends "enginestale" with 1.2.0. An engine that doesn't answer properly is passed over
    // in silence.
    if (update::newer(app_version(), version)) emit(dump(json{{"type", "enginestale"}, {"version", version}}));
}

}  // namespace

void set_quit(std::function<void()> quit) {
    std::lock_guard lk(quit_mu);
    quit_hook = std::move(quit);
}

void update_state(std::string_view state, std::optional<std::string> latest, std::optional<std::string> error) {
    emit(dump(json{{"checked", now_ms()},
                   {"current", app_version()},
                   {"error", error ? json(*error) : json()},
                   {"latest", latest ? json(*latest) : json()},
                   {"state", state},
                   {"type", "updatestate"}}));
}

// Blocks on a shell, the engine and the release feed, so start_update_check runs it on a worker. A
// manual check also answers with a toast or notice where an automatic one only sends the state.
void update_check(bool manual) {
    if (!manual && !flavor::is_dev()) terminal_check();
    engine_version_check();
    if (flavor::is_dev() && !util::env("ZARV_UPDATE_URL")) {
        if (manual)
            emit(toast("ok", fmt::format("{} doesn't update itself: rebuild it from its source to get a newer one",
                                         flavor::DISPLAY.get())));
        update_state("dev", std::nullopt, std::nullopt);
        return;
    }
    // An update already staged is reported without asking the feed, even when automatic checks are
    // turned off.
    if (auto v = update::staged()) {
        emit(dump(json{{"type", "updateready"}, {"version", *v}}));
        return;
    }
    if (!manual) {
        // Only an explicit false turns automatic checks off; a missing or non-boolean "updateAuto"
        // leaves them on.
        auto p = prefs();
        auto a = p.find("updateAuto");
        if (a != p.end() && a->is_boolean() && !a->get<bool>()) return;
    }
    auto rel = update::latest();
    if (!rel) {
        update_state("error", std::nullopt, rel.error().text());
        if (manual) emit(notice(fmt::format("Couldn't check for updates: {}", rel.error().text())));
        return;
    }
    if (!update::newer(rel->version, app_version())) {
        update_state("uptodate", std::nullopt, std::nullopt);
        if (manual) emit(toast("ok", fmt::format("Zarv {} is the newest version", app_version())));
        return;
    }
    update_state("available", rel->version, std::nullopt);
    emit(dump(json{{"current", app_version()}, {"manual", manual}, {"release", release_json(*rel)}, {"type", "update"}}));
}

void start_update_check(bool manual) { spawn_worker([manual] { update_check(manual); }); }

void update_download() {
    auto rel = update::latest();
    if (!rel) {
        UPDATE_RUNNING = false;
        emit(dump(json{{"error", rel.error().text()}, {"type", "updateerror"}}));
        return;
    }
    // Starting one second in the past lets the first progress call through. After that, calls less
    // than 250 ms after the last sent one are dropped: of calls at 0, 100 and 260 ms, the first
    // and third are sent.
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto progress = [&](std::uint64_t got, std::optional<std::uint64_t> total) {
        auto now = std::chrono::steady_clock::now();
        if (now < last || now - last < std::chrono::milliseconds(250)) return;
        last = now;
        emit(dump(json{{"got", got}, {"total", total ? json(*total) : json()}, {"type", "updateprogress"}}));
    };
    auto r = update::download(*rel, progress, UPDATE_CANCEL);
    // Released before the final event goes out, so a page that answers the event with a new
    // "updatedownload" isn't turned away.
    UPDATE_RUNNING = false;
    if (r) emit(dump(json{{"type", "updateready"}, {"version", rel->version}}));
    else if (r.error().kind == util::Kind::interrupted) emit(R"({"type":"updatecancelled"})");
    else emit(dump(json{{"error", r.error().text()}, {"type", "updateerror"}}));
}

void update_restart() {
    auto r = update::install_staged();
    if (!r) {
        emit(dump(json{{"error", r.error().text()}, {"type", "updateerror"}}));
        return;
    }
    update::restart_engine();
    std::function<void()> quit;
    {
        // The hook is copied under the lock and called outside it, so it may itself call set_quit
        // without a deadlock.
        std::lock_guard lk(quit_mu);
        quit = quit_hook;
    }
    if (!quit) return;
    // The reopening has to be arranged before quit(), which may end the process.
    reopen_after_exit();
    quit();
}

void reopen_after_exit() {
    if (!update::app() || START_EXE.empty()) return;
    // The new bundle sits where the old one was, so the executable's start-up path is the new one's.
    (void)util::spawn_detached("", [pid = std::to_string(::getpid()), exe = START_EXE.string()] {
        (void)util::run_wait({"/bin/sh", "-c",
                              "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; exec \"$2\" ui </dev/null "
                              ">/dev/null 2>&1 &",
                              "sh", pid, exe});
    });
}

// Returns whether the command belongs to updates, not whether it succeeded; a second
// "updatedownload" during a download is accepted and ignored.
bool update_cmd(const PageCmd& m) {
    const std::string& c = m.cmd;
    if (c == "updatecancel") {
        UPDATE_CANCEL = true;
    } else if (c == "updatecheck") {
        start_update_check(true);
    } else if (c == "updatedownload") {
        if (UPDATE_RUNNING.exchange(true)) return true;
        // Cleared only after the running flag is won, so a repeated request can't wipe out a
        // cancel meant for the current download, and an old cancel doesn't stop a new one.
        UPDATE_CANCEL = false;
        if (auto t = util::spawn_detached("zarv-update", update_download); !t) {
            UPDATE_RUNNING = false;
            emit(dump(json{{"error", t.error().text()}, {"type", "updateerror"}}));
        }
    } else if (c == "updaterestart") {
        spawn_worker(update_restart);
    } else {
        return false;
    }
    return true;
}

}  // namespace zarv::ui
