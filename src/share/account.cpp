/*
 * Turns the sharing service's JSON answers into typed results for sign-in, reserved names and live
 * tunnels. An operation sends its request through api or signed_in, maps the statuses it knows to
 * a result or a specific error, and leaves the others to api_error. Sign-in runs in order:
 * login_start gets the codes and the deadline, login_poll is repeated with them, and finish_login
 * saves the token. List entries are read leniently, so a missing or mistyped field becomes an
 * empty or default value and doesn't fail the whole call.
 */
#include "share/account.hpp"

#include <fmt/format.h>

#include "share/rest.hpp"
#include "util/text.hpp"

namespace zarv::share {

using nlohmann::json;

namespace {

// Accepts non-negative integers only: -1, 3.0 and "3" all give nullopt. The library stores signed
// and unsigned integers apart, so the unsigned case is taken first to keep values above the signed
// maximum.
std::optional<std::uint64_t> whole(const json& o, const char* key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return std::uint64_t(v);
}

// Gives the empty string both for a missing member and for an empty one; is_string is there for
// callers that must tell them apart.
std::string text(const json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_string(const json& o, const char* key) {
    if (!o.is_object()) return false;
    auto it = o.find(key);
    return it != o.end() && it->is_string();
}

}  // namespace

std::string path_segment(std::string_view s) {
    std::string out;
    // The unsigned type matters for bytes above 127: "é" in UTF-8 has to come out as "%C3%A9", and
    // a signed char could format as a negative number.
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += char(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

util::Result<LoginStart> login_start() {
    auto config = ZARV_TRY(load());
    auto answer = ZARV_TRY(api(server(config), "POST", "/v1/login/start", json::object(), std::nullopt));
    const json& b = answer.body;
    // Success is judged by the three strings being there, not by the status, which only feeds the
    // error.
    if (!is_string(b, "device_code") || !is_string(b, "user_code") || !is_string(b, "verification_uri"))
        return std::unexpected(api_error(b, answer.status));
    LoginStart s;
    s.device_code = text(b, "device_code");
    s.user_code = text(b, "user_code");
    s.verification_uri = text(b, "verification_uri");
    // The lower bound keeps an interval of 0 from turning the polling into a loop without pauses,
    // and the upper bound caps the wait at an hour. Without a usable value the default of
    // LoginStart stays.
    if (auto i = whole(b, "interval")) s.interval = std::chrono::seconds(std::clamp<std::uint64_t>(*i, 1, 3600));
    // Fifteen minutes when the service names no lifetime, and at most an hour when it does. A
    // lifetime of 0 makes the first login_poll time out.
    std::uint64_t expires = 900;
    if (auto e = whole(b, "expires_in")) expires = std::min<std::uint64_t>(*e, 3600);
    // The steady clock keeps the deadline right when the system time is changed during sign-in.
    s.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(expires);
    return s;
}

// One poll, without sleeping: the caller waits for the time in LoginPending and calls again. The
// deadline is checked before the request, so an expired code costs no round trip.
util::Result<LoginPoll> login_poll(const LoginStart& start) {
    if (std::chrono::steady_clock::now() >= start.deadline)
        return util::fail(util::Kind::timed_out, "the sign-in code expired; run `zarv share login` again");
    auto config = ZARV_TRY(load());
    auto answer = ZARV_TRY(api(server(config), "POST", "/v1/login/poll",
                               json{{"device", config.device}, {"device_code", start.device_code}}, std::nullopt));
    if (answer.status == 202) {
        // value() throws on anything but an object, hence the check before it. Only a JSON true
        // counts, not "true" or 1; with an interval of 5 seconds it gives a wait of 10.
        bool slow = answer.body.is_object() && answer.body.value("slow_down", json()) == json(true);
        return LoginPending{start.interval + std::chrono::seconds(slow ? 5 : 0)};
    }
    return LoginDone{ZARV_TRY(finish_login(config, answer.status, answer.body))};
}

util::Result<std::string> finish_login(Config& config, std::uint16_t status, const json& body) {
    // Both strings must be there before anything is saved, so an answer with only one of them
    // leaves the stored sign-in as it was.
    if (!is_string(body, "token") || !is_string(body, "login")) return std::unexpected(api_error(body, status));
    std::string token = text(body, "token"), login = text(body, "login");
    // The file's own values under the lock, so a change made meanwhile is kept; the token of the
    // environment never reaches the file.
    ZARV_TRY(update([&](Config& file) {
        file.token = token;
        file.login = login;
    }));
    // The caller's copy changes only after the file was updated; a failed update returns before
    // this.
    config.token = token;
    config.login = login;
    return login;
}

// Returns the body of a 200 unchecked. It is null when the answer wasn't JSON, so callers have to
// test for an object before reading members.
util::Result<json> whoami() {
    auto config = ZARV_TRY(load());
    if (!config.token) return util::fail(util::Kind::permission_denied, std::string(NOT_SIGNED_IN));
    auto answer = ZARV_TRY(api(server(config), "GET", "/v1/whoami", std::nullopt, config.token));
    if (answer.status == 200) return answer.body;
    if (answer.status == 401) return util::fail(util::Kind::permission_denied, std::string(SIGN_IN_EXPIRED));
    return std::unexpected(api_error(answer.body, answer.status));
}

// Clears the stored sign-in and sends no request of its own to the service. Settings that can't be
// loaded end it before the update.
util::Result<void> logout() {
    ZARV_TRY(load());
    ZARV_TRY(update([](Config& file) {
        file.token.reset();
        file.login.reset();
    }));
    return {};
}

// Also takes null or another non-object, which gives empty strings and false flags. A status other
// than "pending" leaves pending false.
ReservedName reserved_name(const json& j) {
    ReservedName r;
    r.name = text(j, "name");
    r.url = text(j, "url");
    r.in_use = j.is_object() && j.value("in_use", json()) == json(true);
    r.pending = text(j, "status") == "pending" && is_string(j, "status");
    r.created_at = text(j, "created_at");
    return r;
}

LiveTunnel live_tunnel(const json& j) {
    LiveTunnel t;
    t.name = text(j, "name");
    t.label = text(j, "label");
    // Gives displays a label even when the service sends none.
    if (t.label.empty()) t.label = t.name;
    t.url = text(j, "url");
    t.machine = text(j, "machine");
    t.device = text(j, "device");
    t.host = text(j, "host");
    t.kind = text(j, "kind");
    t.client = text(j, "client");
    t.target = text(j, "target");
    t.started = whole(j, "started").value_or(0);
    return t;
}

util::Result<Names> names() {
    auto answer = ZARV_TRY(signed_in("GET", "/v1/names"));
    if (answer.status != 200) return std::unexpected(api_error(answer.body, answer.status));
    const json& b = answer.body;
    Names out;
    // Stays unset when the service sends no usable number, which the command shows as "no limit".
    out.limit = whole(b, "limit");
    if (b.is_object()) {
        if (auto it = b.find("items"); it != b.end() && it->is_array())
            for (const auto& e : *it) out.items.push_back(reserved_name(e));
        if (auto it = b.find("refused"); it != b.end() && it->is_array())
            for (const auto& e : *it) out.refused.push_back({text(e, "name"), text(e, "reason")});
    }
    return out;
}

// Success doesn't mean the name is granted: the result may still be pending, and callers have to
// look at that flag.
util::Result<ReservedName> reserve(const std::string& name) {
    auto answer = ZARV_TRY(signed_in("POST", "/v1/names", json{{"name", name}}));
    if (answer.status >= 200 && answer.status <= 202) return reserved_name(answer.body);
    if (answer.status == 403) {
        std::string why = text(answer.body, "error");
        // A 403 has two meanings. An error text with these words is passed on as it is, since
        // releasing another name wouldn't help; other 403s get the advice to release one.
        if (is_string(answer.body, "error") && why.find("isn't open") != std::string::npos)
            return util::fail(util::Kind::permission_denied, why);
        if (!is_string(answer.body, "error")) why = "your plan's reserved names are all in use";
        while (why.ends_with('.')) why.pop_back();
        // The final dots were dropped above because the format adds its own: "Plan full." becomes
        // "Plan full. Release one with…".
        return util::fail(util::Kind::permission_denied,
                          fmt::format("{}. Release one with `zarv share release NAME`, or see your names with "
                                      "`zarv share names`.",
                                      why));
    }
    return std::unexpected(api_error(answer.body, answer.status));
}

// The name is lowercased for the request, but the error shows it as the user typed it.
util::Result<void> release(const std::string& name) {
    auto answer = ZARV_TRY(signed_in("DELETE", "/v1/names/" + path_segment(util::ascii_lower(name))));
    if (answer.status == 200 || answer.status == 204) return {};
    if (answer.status == 404)
        return util::fail(util::Kind::not_found, fmt::format("`{}` isn't one of your reserved names", name));
    return std::unexpected(api_error(answer.body, answer.status));
}

util::Result<bool> name_available(const std::string& name) {
    auto answer = ZARV_TRY(signed_in("GET", "/v1/names/check?name=" + path_segment(util::ascii_lower(name))));
    // Another status means false, not an error; only a request that itself fails gives an error.
    return answer.status == 200 && answer.body.is_object() && answer.body.value("available", json()) == json(true);
}

util::Result<LiveTunnels> tunnels() {
    auto answer = ZARV_TRY(signed_in("GET", "/v1/tunnels/live"));
    // Has to come before the general status check, which would turn this 404 into an ordinary
    // service error.
    if (answer.status == 404) return util::fail(util::Kind::unsupported, "this Zarv Cloud can't list tunnels");
    if (answer.status != 200) return std::unexpected(api_error(answer.body, answer.status));
    LiveTunnels out;
    out.limit = whole(answer.body, "limit");
    if (answer.body.is_object())
        if (auto it = answer.body.find("items"); it != answer.body.end() && it->is_array())
            for (const auto& e : *it) out.items.push_back(live_tunnel(e));
    return out;
}

// Unlike release, this sends the name in the case it was given, along with this machine's host
// name.
util::Result<void> close_tunnel(const std::string& name) {
    auto answer = ZARV_TRY(signed_in("DELETE", "/v1/tunnels/" + path_segment(name), json{{"host", host_name()}}));
    if (answer.status == 200 || answer.status == 204) return {};
    if (answer.status == 404) return util::fail(util::Kind::not_found, fmt::format("{} isn't live any more", name));
    return std::unexpected(api_error(answer.body, answer.status));
}

}  // namespace zarv::share
