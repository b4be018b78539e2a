/*
 * Carries out the share command. run picks a sub-command by the first word, and those call the
 * account functions and print the outcome; another first word is taken as something to share. For
 * that, share_form parses the arguments, resolves the target, may ask for the wanted name, then
 * starts the tunnel and blocks until it ends. Tunnel events go through one callback to the traffic
 * file, to the slot that decides the final result, and to the printer. Text from the service
 * passes through printable before it is painted for the terminal.
 */
#include "share/command.hpp"


#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "client/client.hpp"
#include "diag/log.hpp"
#include "platform/opener.hpp"
#include "share/account.hpp"
#include "share/output.hpp"
#include "share/rest.hpp"
#include "share/settings.hpp"
#include "share/traffic.hpp"
#include "util/text.hpp"

namespace zarv::share {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::span<const std::string>;

namespace {

// The domain under which the sharing service gives out NAME addresses.
constexpr std::string_view SHARE_DOMAIN = "zarv.live";

// Carries the usage text as the error's message, so it reaches the user by the same way as other
// failures.
util::Error usage_error() { return util::Error{util::Kind::invalid_input, 0, usage()}; }

bool has(Args args, std::string_view word) { return std::ranges::find(args, word) != args.end(); }

// A wait of the sign-in, logged so that its length can be checked; ZARV_SHARE_NO_WAIT (tests)
// skips the sleep itself.
void sign_in_wait(std::chrono::seconds d) {
    // Logged before the skip below, so the log tells the intended wait even when nothing sleeps: 5
    // seconds is written as "5000".
    if (diag::enabled(diag::Level::debug))
        diag::write(diag::Level::debug, "share sign-in wait", {{"ms", std::to_string(d.count() * 1000)}});
    if (util::env("ZARV_SHARE_NO_WAIT")) return;
    std::this_thread::sleep_for(d);
}

// Gives the string quoted and escaped, ready to be put into a hand-built JSON line. Invalid UTF-8
// is replaced instead of throwing.
std::string json_text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- account sub-commands ----

util::Result<void> login_cli(Args args) {
    Paint p = Paint::for_stdout();
    // Signs in with a single request and no code to approve. The word after --dev is the login, or
    // "dev" when --dev is the last argument.
    if (auto dev = std::ranges::find(args, "--dev"); dev != args.end()) {
        std::string login = std::next(dev) != args.end() ? *std::next(dev) : "dev";
        auto config = ZARV_TRY(load());
        auto answer = ZARV_TRY(api(server(config), "POST", "/v1/login/dev",
                                   json{{"device", config.device}, {"login", login}}, std::nullopt));
        auto who = ZARV_TRY(finish_login(config, answer.status, answer.body));
        out(fmt::format("Signed in to Zarv Share as {} (development edge).\n", p.bold(printable(who))));
        return {};
    }
    auto start = ZARV_TRY(login_start());
    out(fmt::format("\n  {}  Sign in to Zarv Share with GitHub\n", p.accent(p.bold("◆"))));
    out(fmt::format("\n     Open {} and enter\n", p.bold(printable(start.verification_uri))));
    out(fmt::format("         {}\n\n", p.accent(p.bold(printable(start.user_code)))));
    // Only a web address is handed to the opener: anything else could name a file or a program.
    if (util::ascii_lower(start.verification_uri.substr(0, 8)) == "https://") platform::opener::open_url(start.verification_uri);
    out(fmt::format("     {}\n", p.dim("Waiting for you to approve…")));
    // The service's interval also applies before the first poll, as nobody can have approved yet.
    sign_in_wait(start.interval);
    // Ends in two ways: with LoginDone, or with an error out of login_poll. The deadline checked
    // there keeps the loop from running on when nobody approves.
    for (;;) {
        auto poll = ZARV_TRY(login_poll(start));
        if (auto* pending = std::get_if<LoginPending>(&poll)) {
            sign_in_wait(pending->wait);
            continue;
        }
        // The variant has just two alternatives and the pending one was handled above, so this get
        // can't throw.
        out(fmt::format("  {}  Signed in as {}.\n", p.accent("●"), p.bold(printable(std::get<LoginDone>(poll).login))));
        return {};
    }
}

// Builds the whole text first and writes it in one go; a failed request returns before there is
// any output.
util::Result<void> names_cli() {
    Paint p = Paint::for_stdout();
    auto n = ZARV_TRY(names());
    std::string s = fmt::format("  {}  {}\n", p.accent(p.bold("◆ Reserved names")),
                                n.limit ? p.dim(fmt::format("{} of {} used", n.items.size(), *n.limit)) : p.dim("no limit"));
    for (const auto& item : n.items) {
        std::string name = printable(item.name);
        std::string state, rest;
        // Pending is tested before in_use, so a name still under review shows as waiting whatever
        // its other flag says.
        if (item.pending) {
            state = p.accent("◌ waiting");
            rest = p.dim("for review, usually within a day");
        } else if (item.in_use) {
            state = p.accent("● live");
            rest = p.dim(printable(item.url));
        } else {
            state = p.dim("○ idle");
            rest = p.dim(printable(item.url));
        }
        // The plain name goes along with the painted one because colour codes add characters that
        // take up no column on the screen.
        s += fmt::format("     {} {}  {}\n", pad(p.bold(name), name, 24), state, rest);
    }
    if (n.items.empty()) s += fmt::format("     {}\n", p.dim("None yet. Ask for one with `zarv share reserve NAME`."));
    // The heading appears only when there is something under it.
    if (!n.refused.empty()) {
        s += fmt::format("\n  {}\n", p.bold("Not approved"));
        for (const auto& r : n.refused) {
            std::string name = printable(r.name);
            s += fmt::format("     {} {}  {}\n", pad(p.bold(name), name, 24), p.dim("✕"), p.dim(printable(r.reason)));
        }
    }
    out(s);
    return {};
}

util::Result<void> reserve_cli(Args args) {
    // args[0] is the sub-command itself, so the name is at index 1 and at least two words are
    // needed.
    if (args.size() < 2) return util::fail(util::Kind::invalid_input, "usage: zarv share reserve NAME");
    Paint p = Paint::for_stdout();
    auto r = ZARV_TRY(reserve(args[1]));
    std::string url = printable(r.url), name = printable(r.name);
    // A successful reserve can mean either a request waiting for review or a name already granted,
    // and the user must not be told that a waiting name is theirs.
    if (r.pending) {
        out(fmt::format("  {}  Asked for {}\n     {}\n     {}\n", p.accent("◌"), p.bold(url),
                        p.dim("We check each name before it's yours, usually within a day, and email you when it's decided."),
                        p.dim("Nobody else can ask for it meanwhile. See where it stands with `zarv share names`.")));
    } else {
        out(fmt::format("  {}  {} is yours: {}\n     {}\n", p.accent("●"), p.bold(name), p.accent(p.bold(url)),
                        p.dim(fmt::format("Share on it with `zarv PORT --name {}`.", name))));
    }
    return {};
}

util::Result<void> release_cli(Args args) {
    if (args.size() < 2) return util::fail(util::Kind::invalid_input, "usage: zarv share release NAME");
    ZARV_TRY(release(args[1]));
    // Shows the name as typed, passed through printable since it comes straight from the command
    // line.
    out(fmt::format("Released `{}`. Anyone can ask for it now.\n", printable(args[1])));
    return {};
}

// ---- the share form ----

struct ShareArgs {
    // Unset when no name was given; it then reaches start unset too, and no reservation is tried.
    std::optional<std::string> name;
    bool json = false;
    bool no_reserve = false;
};

// Takes the name in two forms, "3000 myapp" and "3000 --name myapp". args[0] is the target, so
// both loops begin at index 1.
util::Result<ShareArgs> parse_share_args(Args args) {
    ShareArgs a;
    a.json = has(args, "--json");
    a.no_reserve = has(args, "--no-reserve");
    auto unexpected = [](const std::string& arg) {
        return util::fail(util::Kind::invalid_input, fmt::format("unexpected argument `{}`\n{}", arg, usage()));
    };
    if (auto n = std::ranges::find(args, "--name"); n != args.end()) {
        if (std::next(n) == args.end()) return std::unexpected(usage_error());
        a.name = *std::next(n);
        // With --name, another bare word is an error unless it equals the name. The value itself
        // is met in this loop too, which is why the comparison is needed: in "3000 --name myapp",
        // "myapp" passes and an added "other" is refused.
        for (std::size_t i = 1; i < args.size(); ++i)
            if (!args[i].starts_with("--") && args[i] != *a.name) return unexpected(args[i]);
        return a;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].starts_with("--")) continue;
        // The first bare word becomes the name and a second one is refused, so "3000 a b" fails on
        // "b".
        if (!a.name) a.name = args[i];
        else return unexpected(args[i]);
    }
    return a;
}

// A port or address wins over a container, so a container named "3000" can't be shared by that
// name. Other words are looked up in the local engine.
util::Result<Target> resolve(const std::string& word) {
    if (auto t = port_or_addr(word)) return *t;
    // Asked first so that an engine that isn't running gets its own message and isn't taken for a
    // missing container.
    auto ping = client::send("GET", "/_ping", std::nullopt, client::BACKGROUND);
    if (!ping || ping->status < 200 || ping->status > 299)
        return util::fail(util::Kind::not_found,
                          fmt::format("`{}` isn't a port, and Zarv isn't running to look up a container by that name", word));
    // Percent-encoded, so a name with "/", "?" or ".." cannot reach another engine path.
    auto r = ZARV_TRY(client::send("GET", fmt::format("/containers/{}/json", path_segment(word))));
    // Checked before the general range so that a missing container names the word the user typed,
    // not the engine's error text.
    if (r.status == 404) return util::fail(util::Kind::not_found, fmt::format("no port or container named `{}`", word));
    if (r.status < 200 || r.status > 299) return util::fail(util::Kind::other, client::Response::error(r.body));
    json j = json::parse(r.body, nullptr, false);
    // A body that doesn't parse is handed on as null, so container_from gets an ordinary JSON
    // value and not a discarded one.
    if (j.is_discarded()) j = nullptr;
    return container_from(word, j);
}

// Asks for the wanted name before the share starts; whatever happens, the share goes on.
void reserve_first(const std::string& typed, bool quiet) {
    // The comparison below and both requests use the lowercase form, while the message about a
    // waiting name shows the word as typed.
    std::string name = util::ascii_lower(typed);
    auto listed = names();
    // Not being signed in ends up here as well; the share then starts without a word about the
    // name.
    if (!listed) return;
    Paint p = Paint::for_stdout();
    // Silent under --json, where standard output may hold only event lines.
    auto say = [&](const std::string& text) {
        if (!quiet) out("\n" + text);
    };
    // A name already on the list is never asked for again. Only a waiting one gets a message,
    // since the share won't have that address yet.
    for (const auto& item : listed->items) {
        if (item.name != name) continue;
        if (item.pending)
            say(fmt::format("  {}  {}\n", p.accent("◌"),
                            p.dim(fmt::format("{} is waiting for review, so this share gets a random address for now.",
                                              printable(typed)))));
        return;
    }
    // Waiting names are in the list too and count towards the limit. With a limit of 1 the text
    // reads "1 reserved name is in use", with 3 "3 reserved names are in use".
    if (listed->limit && listed->items.size() >= *listed->limit) {
        say(fmt::format("  {}  {}\n", p.dim("·"),
                        p.dim(fmt::format("Your plan's {} reserved name{} in use, so this address gets a random ending. "
                                          "See `zarv share names`.",
                                          *listed->limit, *listed->limit == 1 ? " is" : "s are"))));
        return;
    }
    // Asked before reserving, so a name that is taken or can't be checked leads to no request for
    // it.
    auto available = name_available(name);
    if (!available || !*available) return;
    auto r = reserve(name);
    if (!r) return;
    // Both outcomes let the share go on; the difference is whether the user should expect the name
    // in this address or a random one.
    if (r->pending)
        say(fmt::format("  {}  Asked for {}; until it's approved (usually within a day)\n     {}\n", p.accent("◌"),
                        p.bold(printable(r->url)), p.dim("this share gets a random address. We'll email you when it's decided.")));
    else
        say(fmt::format("  {}  Reserved {} for you. It's yours across restarts.\n", p.accent("●"), p.bold(printable(r->url))));
}

util::Result<void> share_form(Args args) {
    auto a = ZARV_TRY(parse_share_args(args));
    // Under --json a failure before the tunnel runs still prints an "ended" line, so a program
    // reading the events sees an end. Errors in the arguments return before this and print no
    // event.
    auto failed = [&](util::Error e) -> util::Result<void> {
        if (a.json)
            out(json{{"error", true}, {"event", "ended"}, {"reason", e.text()}}.dump(-1, ' ', false,
                                                                                 json::error_handler_t::replace) +
                "\n");
        return std::unexpected(std::move(e));
    };
    auto target = resolve(args[0]);
    if (!target) return failed(target.error());
    // Comes after the target is resolved, so a mistyped port or container doesn't use up a
    // reserved name.
    if (a.name && !a.no_reserve) reserve_first(*a.name, a.json);

    Callback sink = a.json ? json_printer() : printer(target->label, Paint::for_stdout());
    // Keeps the reason of a failed end until wait returns. The callback shares ownership, so the
    // slot stays valid as long as a copy of the callback exists, and the mutex covers events that
    // arrive on another thread.
    struct Slot {
        std::mutex mu;
        std::optional<std::string> reason;
    };
    auto slot = std::make_shared<Slot>();
    std::shared_ptr<TrafficFile> traffic;
    // The traffic file is optional: without a directory the pointer stays null and the share runs
    // without it.
    if (auto dir = traffic_dir()) {
        // Selects the overload that reports through ec instead of throwing. The result isn't
        // looked at, because trouble with this directory shouldn't stop the share.
        std::error_code ec;
        fs::create_directories(*dir, ec);
        prune_traffic(*dir);
        traffic = TrafficFile::start(traffic_path(*dir));
    }
    // Captures by value, so the callback holds its own references to the slot, the sink and the
    // file. The reason is stored before the sink shows the event.
    Callback callback = [slot, sink, traffic](const Event& e) {
        if (traffic) traffic->on_event(e);
        // Only an end marked as an error fills the slot; an ordinary end leaves it empty and the
        // command succeeds.
        if (auto* end = e.get<Event::Ended>(); end && end->error) {
            std::lock_guard lk(slot->mu);
            slot->reason = end->reason;
        }
        sink(e);
    };
    auto handle = start(*target, a.name, fmt::format("zarv {}", version::text()), callback);
    if (!handle) {
        // No tunnel means no events to come, so the file opened above is closed here before the
        // error is reported.
        if (traffic) traffic->stop();
        return failed(handle.error());
    }
    // No stop and no signal handling: the share runs until the relay ends it, or Ctrl+C ends the process.
    handle->wait();
    std::lock_guard lk(slot->mu);
    // The sink already got the actual reason with the Ended event, so the returned error stays
    // short.
    if (slot->reason) return util::fail(util::Kind::other, "the tunnel closed");
    return {};
}

}  // namespace

// Also the message of usage errors, so it has to read well as an error. The two domain arguments
// fill the reserve line and the myapp example, in that order.
std::string usage() {
    return fmt::format(
        "usage: zarv share PORT | HOST:PORT | CONTAINER [NAME | --name NAME] [--no-reserve] [--json]\n"
        "       zarv share reserve NAME     ask to keep NAME.{} for yourself\n"
        "       zarv share names            your reserved names, and requests waiting for review\n"
        "       zarv share release NAME     give a reserved name up, or withdraw a request\n"
        "       zarv share login [--dev LOGIN]\n"
        "       zarv share logout\n"
        "       zarv share status [--json]\n"
        "\n"
        "`zarv 3000` shares port 3000 at a random address; `zarv 3000 myapp` (or\n"
        "--name myapp) at myapp.{} once it's reserved. Zarv Cloud checks each name before it's\n"
        "yours, usually within a day, and emails you; until then shares get a random address. If the name is free\n"
        "and your plan has a slot left, it's asked for first; --no-reserve uses it only as the start of a random\n"
        "address. --json prints\n"
        "each event as a line of JSON (`event`: connecting, live, request, notice,\n"
        "reconnecting or ended), for programs that run a share.",
        SHARE_DOMAIN, SHARE_DOMAIN);
}

util::Result<void> status_cli(bool as_json) {
    Paint p = Paint::for_stdout();
    auto config = ZARV_TRY(load());
    std::string host = server(config).host;
    if (as_json) {
        // Stays unset without a token, when whoami fails and when the answer has no login string.
        // Those cases still print a line and return success, with "login" null and "signed_in"
        // false; a stored token alone doesn't count as signed in.
        std::optional<std::string> login;
        if (config.token)
            if (auto who = whoami(); who && who->is_object())
                if (auto it = who->find("login"); it != who->end() && it->is_string()) login = it->get<std::string>();
        // Doubled braces are literal ones in the format. Without a login the line begins
        // {"login":null and ends with "signed_in":false}.
        std::string line = fmt::format("{{\"login\":{},\"server\":{},\"signed_in\":{}}}\n",
                                       login ? json_text(*login) : "null", json_text(host), login ? "true" : "false");
        out(line);
        return {};
    }
    if (!config.token) {
        out(fmt::format("Not signed in to Zarv Share ({}). Run `zarv share login`.\n", printable(host)));
        return {};
    }
    // Unlike the JSON form, a refused token or a failed request is returned as an error here.
    auto who = ZARV_TRY(whoami());
    // Returns a pointer into the given object, so who must stay unchanged while login, limits and
    // usage_o are in use. A non-object gives null, which lets lookups in "limits" and "usage" go
    // on without further checks.
    auto member = [&](const json& o, const char* key) -> const json* {
        if (!o.is_object()) return nullptr;
        auto it = o.find(key);
        return it == o.end() ? nullptr : &*it;
    };
    // Takes the null that member may return, so the two can be nested. Negative and fractional
    // numbers count as missing.
    auto whole = [&](const json* v) -> std::optional<std::uint64_t> {
        if (!v || !v->is_number_integer()) return std::nullopt;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        auto s = v->get<std::int64_t>();
        return s < 0 ? std::nullopt : std::optional<std::uint64_t>(std::uint64_t(s));
    };
    const json* login = member(who, "login");
    std::string login_text = login && login->is_string() ? printable(login->get<std::string>()) : "?";
    std::int64_t trust = 0;
    if (const json* t = member(who, "trust"); t && t->is_number_integer()) {
        // Trust may be negative, so it is read as signed. An unsigned value above INT64_MAX
        // wouldn't fit and leaves it at 0.
        if (!t->is_number_unsigned() || t->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) trust = t->get<std::int64_t>();
    }
    const json* limits = member(who, "limits");
    const json* usage_o = member(who, "usage");
    auto tunnels = limits ? whole(member(*limits, "tunnels")) : std::nullopt;
    std::uint32_t rate = limits ? std::uint32_t(whole(member(*limits, "rate")).value_or(0) & 0xffffffffu) : 0;
    bool warning = false;
    if (limits)
        if (const json* w = member(*limits, "warning"); w && *w == json(true)) warning = true;
    std::uint64_t used = usage_o ? whole(member(*usage_o, "used")).value_or(0) : 0;
    // No usable cap means the plan has none, and the row below then shows only the amount used.
    auto cap = usage_o ? whole(member(*usage_o, "cap")) : std::nullopt;
    // Pads the label to ten columns so the values line up: "trust" gets five spaces after it.
    auto row = [](std::string_view label, const std::string& value) {
        return fmt::format("     {:<10}{}\n", label, value);
    };
    std::string s = fmt::format("  {}  {}\n", p.accent(p.bold("◆ Zarv Share")), p.dim(printable(host)));
    s += row("account", p.bold(login_text));
    s += row("trust", std::to_string(trust));
    s += row("tunnels", tunnels ? fmt::format("up to {} at once", *tunnels) : "no limit");
    // A rate that is missing and a rate of 0 both read as "no limit".
    s += row("speed", rate == 0 ? "no limit" : size_text(rate) + "/s");
    s += row("used", cap ? fmt::format("{} of {} this month", size_text(used), size_text(*cap))
                         : fmt::format("{} this month, no cap", size_text(used)));
    if (warning) s += row("visitors", "browsers see a warning page first");
    out(s);
    return {};
}

util::Result<void> run(Args args) {
    // The empty check must come first, since args[0] doesn't exist then. Asking for help takes the
    // same way as a usage error and is returned, not printed here.
    if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") return std::unexpected(usage_error());
    const std::string& sub = args[0];
    if (sub == "login") return login_cli(args);
    if (sub == "logout") {
        ZARV_TRY(logout());
        out("Signed out of Zarv Share.\n");
        return {};
    }
    if (sub == "names") return names_cli();
    if (sub == "reserve") return reserve_cli(args);
    if (sub == "release") return release_cli(args);
    if (sub == "status") return status_cli(has(args, "--json"));
    // Sub-command names win over targets: a container called "names" can't be shared by that bare
    // word.
    return share_form(args);
}

}  // namespace zarv::share
