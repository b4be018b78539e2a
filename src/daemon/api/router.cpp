// The route table's matcher and the dispatch of a request to its route's handler.
#include "daemon/api/router.hpp"

#include "daemon/http/http.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

// Whether `path` fits `pattern`; its parameter into `m`.
bool fits(std::string_view pattern, std::string_view path, Match& m) {
    std::size_t open = pattern.find('{');
    // A pattern without a parameter must equal the whole path.
    if (open == std::string_view::npos) return pattern == path;
    std::size_t close = pattern.find('}', open);
    std::string_view prefix = pattern.substr(0, open), kind = pattern.substr(open + 1, close - open - 1),
                     suffix = pattern.substr(close + 1);
    // The length test keeps prefix and suffix from sharing characters: "/containers/json" starts
    // with "/containers/" and ends with "/json", but its 16 characters are fewer than 12 + 5, so
    // it does not fit "/containers/{id}/json".
    if (path.size() < prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix))
        return false;
    std::string_view value = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (kind == "port") {
        auto n = util::parse_u64(value);
        // A bad port is a mismatch, not an error, so match() goes on to the next route.
        if (!n || *n > 65535) return false;
        m.port = static_cast<std::uint16_t>(*n);
        return true;
    }
    if (kind.ends_with('+')) {
        if (value.empty()) return false;
    } else if (!kind.ends_with('*') && value.find('/') != std::string_view::npos) {
        return false;
    }
    m.id = value;
    return true;
}

}  // namespace

std::optional<Match> match(const Routes& routes, std::string_view method, std::string_view path) {
    for (const auto& r : routes) {
        if (r.method != method && r.method != "*") continue;
        // The match points into `routes`, so the table must outlive it.
        Match m{&r, {}};
        if (!fits(r.pattern, path, m)) continue;
        // Stopping here, and not going on, is what lets a route without a handler shield the later
        // ones.
        if (!r.handler) return std::nullopt;
        return m;
    }
    return std::nullopt;
}

bool streams_body(std::string_view method, std::string_view path) {
    if (method == "POST") return path == "/build" || path == "/images/load";
    // 12 is the length of "/containers/".
    return method == "PUT" && path.size() >= 12 && path.starts_with("/containers/") && path.ends_with("/archive");
}

util::Result<Outcome> unsupported(const http::Request& r, int out) {
    if (diag::enabled(diag::Level::warn))
        diag::write(diag::Level::warn, "unsupported request", {{"method", r.method}, {"path", r.path}});
    // A body left on the connection unread must never be taken for the next request.
    bool unread = streams_body(r.method, r.path);
    // One flag picks both the CLOSE in the answer and the returned outcome, so the two agree.
    ZARV_TRY(http::error(out, 404, fmt::format("Zarv does not support {} {} yet", r.method, r.path),
                         unread ? http::CLOSE : ""));
    return unread ? Outcome::close : Outcome::keep;
}

util::Result<Outcome> route(const Routes& routes, const http::Request& r,
                            const std::shared_ptr<engine::Engine>& engine, int out, http1::Reader& reader) {
    auto m = match(routes, r.method, r.path);
    if (!m) return unsupported(r, out);
    // The id is still a slice of the request's path, and Call holds references: a handler that
    // keeps either beyond the request needs its own copy.
    return m->route->handler(Call{r, engine, out, reader, m->id, m->port});
}

}  // namespace zarv::daemon::api
