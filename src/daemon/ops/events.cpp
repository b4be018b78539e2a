// GET /events: the engine's backlog from a time on, then live events, through the filters.
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cmath>

#include "daemon/api/api.hpp"
#include "daemon/http/http.hpp"
#include "daemon/ops/ops.hpp"
#include "util/hangup.hpp"

namespace zarv::daemon::ops {

namespace {

constexpr std::array<std::string_view, 10> KEYS{"container", "daemon", "event", "image",  "label",
                                                "label!",    "network", "scope", "type", "volume"};

// Gives an empty text for a missing key, a value of another type or a parent that is not an
// object, so callers can chain lookups without checks.
std::string text_at(const nlohmann::json& o, std::string_view key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Converts nanoseconds to seconds, the unit of `since` and `until`: 1500000000 gives 1.5. An event
// without a usable time counts as 0.
double event_time(const nlohmann::json& ev) {
    if (!ev.is_object()) return 0;
    auto it = ev.find("timeNano");
    if (it == ev.end() || !it->is_number_unsigned()) return 0;
    return static_cast<double>(it->get<std::uint64_t>()) / 1e9;
}

// The first pair with the key decides. The whole value must be a finite number, so `12.5` is
// accepted, while `12x`, an empty value and `inf` count as if the parameter were absent.
std::optional<double> time_param(const http::Pairs& q, std::string_view key) {
    for (const auto& [k, v] : q) {
        if (k != key) continue;
        double d = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
        if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

util::Result<void> send_event(int out, const nlohmann::json& ev) {
    return http::chunk(out, ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

double wall_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ns < 0 ? 0 : static_cast<double>(ns) / 1e9;
}

}  // namespace

bool event_matches(const filters::Filters& f, const nlohmann::json& ev) {
    std::string type = text_at(ev, "Type"), action = text_at(ev, "Action");
    nlohmann::json actor = ev.is_object() && ev.contains("Actor") ? ev["Actor"] : nlohmann::json(nullptr);
    std::string id = text_at(actor, "ID");
    nlohmann::json attrs = actor.is_object() && actor.contains("Attributes") ? actor["Attributes"] : nlohmann::json(nullptr);
    std::string name = text_at(attrs, "name"), image = text_at(attrs, "image");
    // Values under one key are alternatives, and a key with no values lets the event through. The
    // results are joined with `&&` below, so every key in use must match.
    auto pass = [&](std::string_view key, auto pred) {
        const auto* vals = f.values(key);
        if (!vals || vals->empty()) return true;
        return std::ranges::any_of(*vals, pred);
    };
    // An action also matches by the part before its first colon: `exec_start: ls` passes for both
    // the full text and `exec_start`.
    return pass("type", [&](const std::string& v) { return v == type; }) &&
           pass("event", [&](const std::string& v) { return v == action || action.substr(0, action.find(':')) == v; }) &&
           pass("container", [&](const std::string& v) { return type == "container" && (id.starts_with(v) || v == name); }) &&
           pass("image", [&](const std::string& v) { return v == image || (type == "image" && v == id); }) &&
           pass("network", [&](const std::string& v) { return type == "network" && (id.starts_with(v) || v == name); }) &&
           pass("volume", [&](const std::string& v) { return type == "volume" && v == id; }) &&
           f.labels(attrs.is_object() ? attrs : nlohmann::json::object());
}

// Sends the matching backlog first, and only when `since` was given, then live events until
// `until` passes, the queue closes or the peer leaves. Bad filters are answered before the head is
// written, since an error reply is no longer possible after it.
util::Result<api::Outcome> events(int out, const http::Pairs& query, engine::Engine& e) {
    auto f = api::filters(query, KEYS);
    if (!f) return api::error(out, api::filters_error(f.error()));
    auto since = time_param(query, "since");
    auto until = time_param(query, "until");
    auto sub = e.subscribe(256);
    // Leaving closes the queue, so the engine drops this subscriber at its next event.
    struct Leave {
        engine::EventSender q;
        ~Leave() { q->close(); }
    } leave{sub.queue};
    ZARV_TRY(http::head(out, 200, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    if (since) {
        for (const auto& ev : sub.backlog) {
            double t = event_time(ev);
            if (t < *since || (until && t > *until) || !event_matches(*f, ev)) continue;
            ZARV_TRY(send_event(out, ev));
        }
    }
    for (;;) {
        if (until && wall_now() >= *until) break;
        // The bounded wait lets a quiet stream come back to the `until` test and to the peer check
        // below about twice a second.
        auto ev = sub.queue->recv_for(std::chrono::milliseconds(500));
        if (ev) {
            if (until && event_time(*ev) > *until) break;
            if (event_matches(*f, *ev)) ZARV_TRY(send_event(out, *ev));
            continue;
        }
        // Tested only after a wait that gave no event, so events still coming out of a closed
        // queue are sent before the stream ends.
        if (sub.queue->closed()) break;
        if (util::peer_gone(out)) return api::Outcome::close;
    }
    // The empty chunk completes the body, which is what allows the connection to be kept for
    // another request.
    ZARV_TRY(http::write(out, "0\r\n\r\n"));
    return api::Outcome::keep;
}

}  // namespace zarv::daemon::ops
