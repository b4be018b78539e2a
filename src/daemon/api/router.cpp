// The route table. Every path is literal or has a prefix of its own; the order of the rules
// matters only where one path fits two patterns (an image history before the image suffixes,
// the ports suffix before the environment one, the suffixes before an image removal).
#include "daemon/api/router.hpp"
#include "daemon/builder/builder.hpp"

#include <array>

#include "daemon/api/api.hpp"
#include "daemon/api/images.hpp"
#include "daemon/api/system.hpp"
#include "daemon/http/http.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

// "/containers/{id}/{action}": the id up to the next "/", the action all after it (empty when
// there is no "/").
std::pair<std::string_view, std::string_view> id_action(std::string_view rest) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {rest, {}};
    return {rest.substr(0, slash), rest.substr(slash + 1)};
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
    for (auto v : set)
        if (s == v) return true;
    return false;
}

std::optional<std::uint16_t> port_number(std::string_view s) {
    auto n = util::parse_u64(s);
    if (!n || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

struct Literal {
    std::string_view method;
    std::string_view path;
    Route route;
};

constexpr Literal RULE1[] = {
    {"POST", "/commit", Route::commit},          {"POST", "/images/prune", Route::image_prune},
    {"POST", "/containers/prune", Route::container_prune}, {"GET", "/events", Route::events},
    {"GET", "/system/df", Route::system_df},     {"GET", "/images/search", Route::image_search},
};

constexpr Literal RULES4TO8[] = {
    {"GET", "/_ping", Route::ping},
    {"HEAD", "/_ping", Route::ping},
    {"POST", "/auth", Route::auth},
    {"POST", "/zarv/wake", Route::wake},
    {"POST", "/zarv/stop", Route::stop_all},
    {"POST", "/zarv/sleep", Route::sleep_now},
    {"POST", "/zarv/proxy", Route::proxy_set},
    {"POST", "/zarv/resources", Route::resources_set},
    {"PUT", "/zarv/proxy/system", Route::proxy_system},
    {"GET", "/version", Route::version},
    {"GET", "/zarv/proxy", Route::proxy_get},
    {"GET", "/zarv/resources", Route::resources_get},
    {"GET", "/info", Route::info},
    {"GET", "/volumes", Route::volume_list},
    {"GET", "/networks", Route::network_list},
    {"GET", "/images/get", Route::image_save},
    {"GET", "/images/json", Route::image_list},
    {"GET", "/zarv/builder", Route::builder_get},
    {"GET", "/containers/json", Route::container_list},
    {"GET", "/zarv/images/scan", Route::scan_read},
    {"GET", "/zarv/images/sbom", Route::sbom_read},
    {"GET", "/zarv/images/scans", Route::scan_history},
    {"GET", "/zarv/images/layers", Route::image_layers},
    {"POST", "/zarv/k8s/forward", Route::k8s_forward},
    {"POST", "/zarv/images/scan", Route::scan_run},
    {"POST", "/containers/create", Route::container_create},
    {"POST", "/build", Route::build},
    {"POST", "/build/prune", Route::build_prune},
    {"POST", "/images/load", Route::image_load},
    {"POST", "/build/cancel", Route::build_cancel},
    {"POST", "/zarv/builder", Route::builder_set},
    {"POST", "/images/create", Route::pull},
    {"POST", "/volumes/prune", Route::volume_prune},
    {"POST", "/networks/prune", Route::network_prune},
    {"POST", "/volumes/create", Route::volume_create},
    {"POST", "/networks/create", Route::network_create},
};

std::optional<Match> literal(std::span<const Literal> table, std::string_view method, std::string_view path) {
    for (const auto& l : table)
        if (l.method == method && l.path == path) return Match{l.route, {}};
    return std::nullopt;
}

Match with(Route r, std::string_view id) { return Match{r, std::string(id)}; }

}  // namespace

std::optional<Match> match(std::string_view m, std::string_view path) {
    constexpr std::string_view C = "/containers/", I = "/images/", N = "/networks/", V = "/volumes/", E = "/exec/",
                               Z = "/zarv/containers/", K = "/zarv/k8s/forward/";
    if (auto hit = literal(RULE1, m, path)) return hit;
    if (path.starts_with(C)) {
        auto [id, action] = id_action(path.substr(C.size()));
        if (m == "POST" && action == "rename") return with(Route::rename, id);
        if (m == "POST" && action == "update") return with(Route::update, id);
        if (m == "POST" && action == "pause") return with(Route::pause, id);
        if (m == "POST" && action == "unpause") return with(Route::unpause, id);
        if (m == "GET" && action == "top") return with(Route::top, id);
        if (m == "GET" && action == "stats") return with(Route::stats, id);
        if (m == "GET" && action == "export") return with(Route::export_fs, id);
        if (m == "GET" && action == "changes") return with(Route::changes, id);
    }
    if (path.starts_with(I)) {
        std::string_view rest = path.substr(I.size());
        if (m == "GET" && rest.ends_with("/history"))
            return with(Route::image_history, rest.substr(0, rest.size() - 8));
    } else if (path.starts_with(N)) {
        auto [id, action] = id_action(path.substr(N.size()));
        if (m == "POST" && action == "connect") return with(Route::network_connect, id);
        if (m == "POST" && action == "disconnect") return with(Route::network_disconnect, id);
    }
    if (m == "GET" && path.starts_with(Z) && path.ends_with("/listening") && path.size() > Z.size() + 10)
        return with(Route::listening, path.substr(Z.size(), path.size() - Z.size() - 10));
    if (m == "POST" && path.starts_with(Z)) {
        std::string_view rest = path.substr(Z.size());
        if (rest.ends_with("/ports") && rest.size() > 6) return with(Route::set_ports, rest.substr(0, rest.size() - 6));
        if (rest.ends_with("/env") && rest.size() > 4) return with(Route::set_env, rest.substr(0, rest.size() - 4));
    }
    if (auto hit = literal(RULES4TO8, m, path)) return hit;
    if (m == "DELETE" && path.starts_with(K))
        if (auto port = port_number(path.substr(K.size()))) return Match{Route::k8s_unforward, {}, *port};
    if (path.starts_with(I)) {
        std::string_view rest = path.substr(I.size());
        auto suffix = [&](std::string_view s) { return rest.ends_with(s) ? rest.substr(0, rest.size() - s.size()) : std::string_view(); };
        if (rest.ends_with("/json")) {
            if (m == "GET") return with(Route::image_inspect, suffix("/json"));
        } else if (rest.ends_with("/get")) {
            if (m == "GET") return with(Route::image_save_one, suffix("/get"));
        } else if (rest.ends_with("/push")) {
            if (m == "POST") return with(Route::push, suffix("/push"));
        } else if (rest.ends_with("/tag")) {
            if (m == "POST") return with(Route::image_tag, suffix("/tag"));
        } else if (m == "DELETE") {
            return with(Route::image_remove, rest);
        }
    }
    if (path.starts_with(C)) {
        auto [id, action] = id_action(path.substr(C.size()));
        if (m == "POST") {
            constexpr std::array<std::pair<std::string_view, Route>, 8> posts{{{"stop", Route::stop},
                                                                                {"kill", Route::kill},
                                                                                {"wait", Route::wait},
                                                                                {"exec", Route::exec_create},
                                                                                {"start", Route::start},
                                                                                {"attach", Route::attach},
                                                                                {"resize", Route::resize},
                                                                                {"restart", Route::restart}}};
            for (auto [a, r] : posts)
                if (action == a) return with(r, id);
        }
        if (m == "GET" && action == "json") return with(Route::container_inspect, id);
        if (m == "GET" && action == "logs") return with(Route::logs, id);
        if ((m == "GET" || m == "HEAD") && action == "archive") return with(Route::archive_get, id);
        if (m == "PUT" && action == "archive") return with(Route::archive_put, id);
        if (m == "DELETE" && action.empty()) return with(Route::remove, id);
    }
    if (path.starts_with(V)) {
        if (m == "GET") return with(Route::volume_get, path.substr(V.size()));
        if (m == "DELETE") return with(Route::volume_remove, path.substr(V.size()));
    }
    if (path.starts_with(N)) {
        std::string_view rest = path.substr(N.size());
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos || slash + 1 == rest.size()) {
            std::string_view id = rest.substr(0, slash);
            if (m == "GET") return with(Route::network_inspect, id);
            if (m == "DELETE") return with(Route::network_remove, id);
        }
    }
    if (path.starts_with(E)) {
        auto [id, action] = id_action(path.substr(E.size()));
        if (m == "GET" && action == "json") return with(Route::exec_inspect, id);
        if (m == "POST" && action == "start") return with(Route::exec_start, id);
        if (m == "POST" && action == "resize") return with(Route::exec_resize, id);
    }
    return std::nullopt;
}

bool streams_body(std::string_view method, std::string_view path) {
    if (method == "POST") return path == "/build" || path == "/images/load";
    return method == "PUT" && path.size() >= 12 && path.starts_with("/containers/") && path.ends_with("/archive");
}

util::Result<Outcome> unsupported(const http::Request& r, int out) {
    if (diag::enabled(diag::Level::warn))
        diag::write(diag::Level::warn, "unsupported request", {{"method", r.method}, {"path", r.path}});
    // A body left on the connection unread must never be taken for the next request.
    bool unread = streams_body(r.method, r.path);
    ZARV_TRY(http::error(out, 404, fmt::format("Zarv does not support {} {} yet", r.method, r.path),
                         unread ? http::CLOSE : ""));
    return unread ? Outcome::close : Outcome::keep;
}

util::Result<Outcome> route(const http::Request& r, const std::shared_ptr<engine::Engine>& engine, int out,
                            http1::Reader& reader) {
    auto m = match(r.method, r.path);
    if (!m) return unsupported(r, out);
    if (auto answered = route_images(*m, r, engine, out, reader)) return *answered;
    if (auto answered = route_builds(*m, r, engine, out, reader)) return *answered;
    if (auto done = route_system(*m, r, engine, out)) return *done;
    Engine& e = *engine;
    switch (m->route) {
        // system
        case Route::ping:
            ZARV_TRY(http::respond_with(out, r.method == "GET" ? "OK" : ""));
            return Outcome::keep;
        case Route::version: return reply(out, version(), 200);
        case Route::wake:
        case Route::stop_all:
        case Route::sleep_now:
        case Route::proxy_get:
        case Route::proxy_system:
        case Route::listening:
        case Route::k8s_unforward:
        case Route::set_env: return own(*m, r, e, out);

        // containers and execs
        case Route::container_list: return reply(out, list(r.pairs, e), 200);
        case Route::container_create: {
            auto node = builder::create_for_buildx(e, r.query("name"));
            return reply(out, node ? std::move(*node) : create(r, e), 201);
        }
        case Route::container_inspect: return reply(out, container_inspect(e, m->id), 200);
        case Route::start:
        case Route::stop:
        case Route::restart:
        case Route::kill:
        case Route::pause:
        case Route::unpause:
        case Route::rename:
        case Route::remove: return lifecycle(*m, r, e, out);
        case Route::wait: return wait(out, r, e, m->id);
        case Route::logs: return logs(out, r, e, m->id);
        case Route::attach: return attach(out, r, engine, m->id, reader);
        case Route::exec_create: return reply(out, exec_create(r.body, e, m->id), 201);
        case Route::exec_start: return exec_start(out, r, engine, m->id, reader);
        case Route::exec_inspect: return reply(out, e.with_exec(m->id, [](engine::Exec& x) { return exec_inspect(x); }), 200);
        case Route::archive_get: return archive_get(out, r, e, m->id);
        case Route::archive_put: return archive_put(out, r, e, m->id, reader);
        case Route::resize:
        case Route::exec_resize: return reply(out, resize(r.pairs, e, m->id), 200);

        default: return unsupported(r, out);
    }
}

}  // namespace zarv::daemon::api
