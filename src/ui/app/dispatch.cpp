/*
 * Reads each JSON message from the page into a PageCmd and offers it to one handler after another
 * until one takes it. Engine commands come first and are only queued on the engine's channel, so a
 * long pull or start never holds up the caller. The other commands run here or go to the workers,
 * scan, import, diagnostics, sharing and update handlers, and failures met here are shown as
 * notices. The handlers share the one PageCmd, and engine_cmd moves fields out of it, so nothing
 * may read the message once an engine command has been built.
 */
#include "ui/app/dispatch.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "diag/log.hpp"
#include "net/dns.hpp"
#include "prefs/prefs.hpp"
#include "report/report.hpp"
#include "setup/docker_config.hpp"
#include "ui/addresses.hpp"
#include "ui/app/diagnostics.hpp"
#include "ui/app/import.hpp"
#include "ui/app/power.hpp"
#include "ui/app/pulls.hpp"
#include "ui/app/scan.hpp"
#include "ui/app/tools_setup.hpp"
#include "ui/app/update.hpp"
#include "ui/app/vm.hpp"
#include "ui/app/workers.hpp"
#include "ui/bridge.hpp"
#include "ui/daemon.hpp"
#include "ui/detail/detail.hpp"
#include "ui/emit.hpp"
#include "ui/host.hpp"
#include "ui/hub/hub.hpp"
#include "ui/k8s/k8s.hpp"
#include "ui/logins/logins.hpp"
#include "ui/needs/needs.hpp"
#include "ui/sharing/sharing.hpp"
#include "ui/trace.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::ui {

namespace jr = util::json_reader;
using nlohmann::json;

namespace {

// Only `cmd` must be present. `id`, `ports` and `value` accept any JSON kind, because an id may
// come as a string or a number and the shape of a value depends on the command.
constexpr std::array<jr::Field, 7> PAGE_FIELDS{
    jr::text("cmd", jr::Need::required), jr::any("id"),   jr::text("action"), jr::any("ports"),
    jr::any("value"),                    jr::text("name"), jr::text("path"),
};
constexpr jr::Record PAGE_CMD{"struct PageCmd", PAGE_FIELDS};

// Lenient on purpose of its callers' simplicity: anything but an array gives an empty list, and
// items that are not strings are skipped, so ["A=1", 2, "B=2"] yields two entries.
std::vector<std::string> string_items(const json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Only a JSON true counts; a missing member, the number 1 and the text "true" all read as false.
bool flag(const json& v) { return v.is_boolean() && v.get<bool>(); }

// Gives JSON null both for a missing key and for a value that is not an object, so callers test
// the kind of the result and need no separate check for presence.
json member(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? json() : *it;
}

bool host_is_local(std::string_view host) {
    if (host == "localhost") return true;
    // The host must have at least one character and a dot before the domain. With a domain of 5
    // characters the shortest match has 7, and the dot is looked for at index 7 - 5 - 1 = 1. The
    // size test has to come first, since the index would wrap around on a shorter host.
    for (std::string_view d : {net::dns::LOOPBACK_DOMAIN, net::dns::LOCAL_DOMAIN})
        if (host.size() > d.size() + 1 && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
    return false;
}

// The engine commands: sent to the engine thread; a send to a thread that has gone is dropped.
std::optional<Cmd> engine_cmd(PageCmd& m) {
    // A reference into `m`, so `cmd` itself must never be moved below. When no command matches,
    // nothing has been moved and the later handlers get the message whole.
    const std::string& c = m.cmd;
    if (c == "start") return Cmd::Start{};
    if (c == "stop") return Cmd::Stop{};
    if (c == "refresh") return Cmd::Refresh{};
    if (c == "about") return Cmd::About{};
    if (c == "domains") return Cmd::Domains{flag(m.value)};
    if (c == "pull") {
        // Has to come before the next line, which moves the name away.
        asked_to_pull(m.name);
        return Cmd::Pull{std::move(m.name)};
    }
    if (c == "rmi") return Cmd::Rmi{std::move(m.name), string_items(m.value)};
    if (c == "rmvol") return Cmd::Rmvol{std::move(m.name)};
    if (c == "rmnet") return Cmd::Rmnet{std::move(m.id)};
    if (c == "run") return Cmd::Run{std::move(m.name), string_items(m.value)};
    if (c == "container") return Cmd::Container{std::move(m.action), std::move(m.id)};
    if (c == "ports") return Cmd::Ports{std::move(m.id), std::move(m.ports)};
    if (c == "env") return Cmd::Env{std::move(m.id), string_items(m.value)};
    return std::nullopt;
}

// Answers the page's "ready" with the state it needs to draw itself, then starts the background
// checks and finally queues the first engine work.
void ready(const Sender& tx, bool start, const std::optional<std::string>& view) {
    if (view) {
        std::string ev = R"({"type":"view","view":)";
        json_str(ev, *view);
        ev.push_back('}');
        emit(std::move(ev));
    }
    // `--start` is the user turning the engine on: the card shows it on, not the resting "Off".
    bool start_engine = start && !engine_stopped();
    // Stored before the prefs event below is built, so the page already finds the engine on in the
    // first prefs it receives.
    if (start_engine) set_pref("engineOn", true);
    emit(dump(json{{"prefs", prefs()}, {"type", "prefs"}}));
    if (std::getenv("ZARV_STAR_PROMPT")) emit(R"({"type":"starprompt"})");
    emit(domains_event());
    emit(status_event());
    start_crash_card();
    diag::report::spawn_crash_sender(std::chrono::seconds(5), false);
    start_update_check(false);
    if (!flavor::is_dev() && !net::dns::installed()) {
        auto p = prefs();
        auto asked = p.find("domainsAsked");
        // A missing preference and one that is not a boolean true both count as not asked. The
        // answer is stored before the welcome is sent, so a later page load does not ask again.
        if (asked == p.end() || !(asked->is_boolean() && asked->get<bool>())) {
            set_pref("domainsAsked", true);
            emit(R"({"type":"welcome"})");
        }
    }
    start_build_question();
    if (tools::lite() && !tools::installed() && !other_docker_cli()) setup_tools();
    // The engine thread works in arrival order, so the lists are read once before it turns to
    // Ensure, which may take longer.
    tx.send(Cmd::Refresh{});
    if (start_engine) tx.send(Cmd::Ensure{});
}

// Carries out the dispatcher's own commands; false when `m` is none of them.
bool inline_cmd(PageCmd& m, const Sender& tx, bool start, const std::optional<std::string>& view) {
    const std::string& c = m.cmd;
    if (c == "ready") {
        ready(tx, start, view);
    } else if (c == "setpref") {
        if (m.name == "theme") {
            // The stored preference is the value as it came, while the window gets "system" for
            // anything that is not text. The window service may be unset, hence the test before
            // the call.
            if (auto s = window_services(); s.set_appearance)
                s.set_appearance(m.value.is_string() ? m.value.get<std::string>() : "system");
        }
        set_pref(m.name, m.value);
    } else if (c == "cancelpull") {
        cancel_pull(m.name);
    } else if (c == "login" || c == "logins" || c == "logout") {
        if (auto r = logins::handle(c, m.name, m.value); !r) emit(notice(r.error().text()));
    } else if (c == "needs") {
        // Runs on its own thread so the main thread is not held up. The name is copied into the
        // lambda because the message is gone once handle() returns.
        if (auto r = util::spawn_detached("", [name = m.name] { emit(needs::event(name)); }); !r)
            emit(notice(r.error().text()));
    } else if (c == "toolsretry") {
        setup_tools();
    } else if (c == "hubsearch" || c == "hubtags") {
        if (auto r = hub::ask(c == "hubsearch" ? hub::Kind::search : hub::Kind::tags, m.name); !r)
            emit(notice(r.error().text()));
    } else if (c == "usecontext") {
        auto r = setup::use_context(m.name);
        // Sent whether or not the switch worked, and ahead of the answer, whose `error` is null on
        // success.
        emit(status_event());
        emit(dump(json{{"error", r ? json() : json(r.error().text())}, {"name", m.name}, {"type", "usedcontext"}}));
    } else if (c == "diagfolder") {
        if (auto dir = paths::log_dir()) {
            std::error_code ec;
            // The error_code form does not throw; if the folder cannot be made, opening it is
            // still tried.
            std::filesystem::create_directories(*dir, ec);
            open(dir->string());
        }
    } else if (c == "updatenotes") {
        if (allowed_notes(m.name)) open(m.name);
    } else if (c == "open") {
        // An address that is not allowed is dropped without any answer to the page.
        if (allowed_address(m.name)) open(m.name);
    } else if (c == "copy") {
        // Empty text and text above 4096 bytes are ignored; exactly 4096 bytes are still copied.
        if (!m.name.empty() && m.name.size() <= 4096)
            if (auto s = window_services(); s.copy) s.copy(m.name);
    } else if (c == "k8s") {
        k8s::handle(m.action, m.value);
    } else if (c == "drag") {
        if (auto s = window_services(); s.drag) s.drag();
    } else if (c == "zoom") {
        if (auto s = window_services(); s.zoom) s.zoom();
    } else {
        return false;
    }
    return true;
}

// The container page's commands; false when `m` is none of them. Saving, showing and opening a
// terminal run here and answer with toasts; the others start their own threads.
bool detail_cmd(const PageCmd& m) {
    const std::string& c = m.cmd;
    if (c == "logs") detail::logs(m.id);
    else if (c == "logsstop") detail::stop_logs();
    else if (c == "stats") detail::stats(m.id);
    else if (c == "statsstop") detail::stop_stats();
    else if (c == "exec") detail::exec(m.id, m.path);
    else if (c == "inspect") detail::inspect(m.id);
    else if (c == "lastlogs") detail::last_logs(m.id);
    else if (c == "files") detail::files(m.name, m.path);
    else if (c == "preview") detail::preview(m.name, m.path);
    else if (c == "download") {
        auto r = detail::download(m.name, m.path);
        // The comma expression sends the notice and then returns true: a failed download still
        // counts as handled, so the message is not offered to the remaining handlers.
        if (!r) return emit(notice(fmt::format("Could not save the file: {}", r.error().text()))), true;
        emit(toast("ok", fmt::format("Saved to Downloads as {}", r->filename().string())));
        reveal(r->string());
    } else if (c == "reveal") {
        if (auto r = detail::reveal(m.name, m.path); !r) emit(notice(r.error().text()));
    } else if (c == "terminal") {
        if (auto r = detail::terminal(m.name); !r) emit(notice(fmt::format("Could not open Terminal: {}", r.error().text())));
    } else {
        return false;
    }
    return true;
}

// A link id as the page sends it; 0 (which no link has) when it is not a number.
std::uint64_t link_id(const std::string& text) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must be used up: "12" gives 12, while "12a", "-1", an empty text and a number
    // too large for 64 bits all give 0.
    return ec == std::errc() && end == text.data() + text.size() ? id : 0;
}

bool sharing_cmd(const PageCmd& m) {
    if (m.cmd == "share") {
        sharing::open(m.name, m.value.is_string() ? m.value.get<std::string>() : std::string());
    } else if (m.cmd == "k8sshare") {
        auto text = [&](const char* k) {
            // The message is const here, and operator[] on a const JSON object must not be used
            // with a missing key, so contains() has to be asked first. Missing or non-text members
            // become an empty string.
            return m.value.is_object() && m.value.contains(k) && m.value[k].is_string() ? m.value[k].get<std::string>()
                                                                                          : std::string();
        };
        // Stays 0 when the port is missing, negative, fractional or above 65535. Without the range
        // test the cast would wrap, turning 70000 into 4464.
        std::uint16_t port = 0;
        if (m.value.is_object() && m.value.contains("port") && m.value["port"].is_number_unsigned() &&
            m.value["port"].get<std::uint64_t>() <= 65535)
            port = static_cast<std::uint16_t>(m.value["port"].get<std::uint64_t>());
        sharing::open_k8s(m.name, text("ip"), port, text("label"), text("name"));
    } else if (m.cmd == "unshare") {
        sharing::close(link_id(m.id));
    } else if (m.cmd == "shareopen") {
        sharing::browse(link_id(m.id));
    } else if (m.cmd == "sharestop") {
        sharing::stop_tunnel(m.name);
    } else if (m.cmd == "sharebrowse") {
        sharing::browse_tunnel(m.name);
    } else if (m.cmd == "shares") {
        sharing::list();
    } else if (m.cmd == "sharelogin") {
        sharing::sign_in();
    } else if (m.cmd == "sharecancel") {
        sharing::cancel_sign_in();
    } else if (m.cmd == "sharelogout") {
        sharing::sign_out();
    } else if (m.cmd == "shareusage") {
        sharing::usage();
    } else if (m.cmd == "sharetunnels") {
        sharing::tunnels();
    } else if (m.cmd == "sharetraffic") {
        sharing::traffic();
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Copies the message but replaces what stands between two matching quote marks with "…", so `field
// "ab" is bad` becomes `field "…" is bad`. `quote` holds the mark that is open, or 0 outside
// quotes, which is why a mark of the other kind does not end the value.
std::string without_values(std::string_view message) {
    std::string out;
    char quote = 0;
    for (char c : message) {
        if (quote) {
            if (c == quote) {
                out += "…";
                out.push_back(c);
                quote = 0;
            }
            continue;
        }
        out.push_back(c);
        if (c == '"' || c == '\'') quote = c;
    }
    // A quote still open at the end has had its text dropped, and the "…" shows that something was
    // cut.
    if (quote) out += "…";
    return out;
}

std::string text_or_number(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    // Must come before the signed test, because the JSON library counts unsigned numbers as
    // integers too; values above the signed 64-bit maximum would otherwise come out negative.
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) return fmt::format("{}", v.get<double>());
    return {};
}

// Reads and checks the text against PAGE_CMD, then copies the members out. An id of 7 and one of
// "7" both end up as the text "7", while `ports` and `value` stay JSON and are null when absent.
util::Result<PageCmd> read_page_cmd(std::string_view text) {
    auto doc = jr::read(text, jr::Shape::of(PAGE_CMD));
    if (!doc) return util::fail(util::Kind::invalid_data, doc.error().text());
    PageCmd m;
    m.cmd = jr::text_of(*doc, "cmd");
    m.id = text_or_number(member(*doc, "id"));
    m.action = jr::text_of(*doc, "action");
    m.ports = member(*doc, "ports");
    m.value = member(*doc, "value");
    m.name = jr::text_of(*doc, "name");
    m.path = jr::text_of(*doc, "path");
    return m;
}

bool allowed_address(std::string_view a) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!a.starts_with(scheme)) continue;
        std::string_view rest = a.substr(scheme.size());
        std::string_view host = rest.substr(0, rest.find_first_of(":/"));
        if (host_is_local(host)) return true;
        // Leaves the loop rather than refusing, since an address with another host may still match
        // the docs or the fixed pages below.
        break;
    }
    if (a.starts_with(addresses::DOCS_PREFIX)) {
        std::string_view rest = a.substr(addresses::DOCS_PREFIX.size());
        // Letters, digits, "-" and "/" are enough for a short link, so a dot, a query or a percent
        // escape is refused. The bare prefix passes, because all_of is true for an empty rest.
        if (std::all_of(rest.begin(), rest.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
            }))
            return true;
    }
    // The fixed pages must match in full; a longer address that starts with one does not.
    return std::find(addresses::FIXED.begin(), addresses::FIXED.end(), a) != addresses::FIXED.end();
}

// Needs the site prefix followed only by the characters listed, which include "#" for a jump
// within a page but neither "?" nor "%". The bare prefix is accepted.
bool allowed_notes(std::string_view a) {
    if (!a.starts_with(addresses::SITE_PREFIX)) return false;
    std::string_view rest = a.substr(addresses::SITE_PREFIX.size());
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '-' ||
               c == '.' || c == '/' || c == '_' || c == '~';
    });
}

void handle(std::string_view text, const Sender& tx, bool start, const std::optional<std::string>& view) {
    trace_in(text);
    auto read = read_page_cmd(text);
    if (!read) {
        // The reader's error may quote parts of the message, so it goes through without_values
        // before it is logged. The page gets no answer.
        if (diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "page command not understood", {{"error", without_values(read.error().text())}});
        return;
    }
    PageCmd& m = *read;
    // A name the bridge's table does not list is dropped without a trace.
    if (!bridge::known_command(m.cmd)) return;
    // Once this has a value the fields of `m` may have been moved away, so the branch must return.
    if (auto c = engine_cmd(m)) {
        tx.send(std::move(*c));
        return;
    }
    if (inline_cmd(m, tx, start, view)) return;
    if (detail_cmd(m)) return;
    if (start_worker(m, tx)) return;
    if (scan_cmd(m)) return;
    if (import_cmd(m, tx)) return;
    if (diag_cmd(m)) return;
    if (sharing_cmd(m)) return;
    // Last in the chain, so its result is not needed.
    update_cmd(m);
}

}  // namespace zarv::ui
