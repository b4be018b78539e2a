// The API's part of the route table: the system, the program's own endpoints, containers and
// execs, images, networks and volumes.
#include "daemon/api/api.hpp"
#include "daemon/api/images.hpp"
#include "daemon/api/system.hpp"
#include "daemon/http/http.hpp"
#include "net/proxy.hpp"

namespace zarv::daemon::api {

namespace {

using nlohmann::json;

// For functions that take a plain reference; attach and exec_start are handed the shared pointer
// itself.
Engine& engine_of(const Call& c) { return *c.engine; }

// Image names come percent-decoded to their handlers.
std::string image_name(const Call& c) { return http::percent_decode(c.id); }

util::Result<Outcome> ping(const Call& c) {
    // One handler serves both methods: GET gets the text "OK", HEAD an empty body.
    ZARV_TRY(http::respond_with(c.out, c.request.method == "GET" ? "OK" : ""));
    return Outcome::keep;
}

// Gives a listed route the same warning and 404 as a path that fits no route at all.
util::Result<Outcome> not_built(const Call& c) { return unsupported(c.request, c.out); }

util::Result<Outcome> network_remove(const Call& c) {
    auto gone = c.engine->network_remove(c.id);
    // The engine's own error becomes the answer; success has nothing to report, hence the null
    // document with 204.
    if (!gone) return error(c.out, gone.error());
    return reply(c.out, json(nullptr), 204);
}

util::Result<Outcome> volume_get(const Call& c) {
    auto v = c.engine->volume_get(c.id);
    // Whatever the reason the engine gives no volume, the client gets this not-found text. The
    // name in it is the raw slice of the path, since volume names are not percent-decoded here as
    // image names are.
    if (!v) return error(c.out, engine::Error::not_found(fmt::format("get {}: no such volume", c.id)));
    return reply(c.out, volume_json(*v), 200);
}

util::Result<Outcome> volume_remove(const Call& c) {
    if (auto gone = c.engine->volume_remove(c.id, c.request.flag("force")); !gone) return error(c.out, gone.error());
    return reply(c.out, json(nullptr), 204);
}

util::Result<Outcome> resources_set(const Call& c) {
    // set_resources gives back no document, so a successful change is answered with a fresh
    // resources() report, the same one that GET on this path returns. A refused body is answered
    // with its error and no report.
    if (auto s = set_resources(c.request.body); !s) return error(c.out, s.error());
    return reply(c.out, resources(engine_of(c)), 200);
}

Routes system_routes() {
    // The {id+} patterns take slashes, so "/zarv/containers/a/b/env" gives the id "a/b", while an
    // empty id does not fit them. The forward's port arrives in c.port, already checked by the
    // matcher: "/zarv/k8s/forward/8080" gives 8080, and "/zarv/k8s/forward/70000" does not fit the
    // route, so k8s_unforward needs no range check for it.
    return {
        {"GET", "/_ping", ping},
        {"HEAD", "/_ping", ping},
        {"GET", "/version", [](const Call& c) { return reply(c.out, version(), 200); }},
        {"GET", "/info", [](const Call& c) { return reply(c.out, info(engine_of(c)), 200); }},
        {"POST", "/auth", [](const Call& c) { return reply(c.out, auth(c.request.body), 200); }},
        {"POST", "/zarv/wake", wake},
        {"POST", "/zarv/stop", stop_all},
        {"POST", "/zarv/sleep", sleep_now},
        {"GET", "/zarv/proxy", [](const Call& c) { return reply(c.out, net::proxy::report(), 200); }},
        {"POST", "/zarv/proxy", [](const Call& c) { return reply(c.out, set_proxy(c.request.body), 200); }},
        {"PUT", "/zarv/proxy/system", proxy_system},
        {"GET", "/zarv/resources", [](const Call& c) { return reply(c.out, resources(engine_of(c)), 200); }},
        {"POST", "/zarv/resources", resources_set},
        {"POST", "/zarv/k8s/forward",
         [](const Call& c) { return reply(c.out, k8s_forward(engine_of(c), c.request.body), 200); }},
        {"DELETE", "/zarv/k8s/forward/{port}", k8s_unforward},
        {"GET", "/zarv/containers/{id+}/listening", listening},
        {"POST", "/zarv/containers/{id+}/env",
         [](const Call& c) { return reply(c.out, set_env(c.request.body, engine_of(c), c.id), 204); }},
        {"POST", "/zarv/containers/{id+}/ports", not_built},
    };
}

Routes container_routes(const ContainerSteps& steps) {
    // {id} stops at a slash, so a trailing slash needs a route of its own: for "/containers/abc/"
    // the first DELETE pattern would yield "abc/" and is refused, and the second yields "abc". An
    // id may also be empty, as in DELETE "/containers/", so handlers must cope with that. The
    // lambdas that need `steps` capture it by value, because the handlers live on in the table
    // after this function's reference parameter is gone.
    return {
        {"GET", "/containers/json", [](const Call& c) { return reply(c.out, list(c.request.pairs, engine_of(c)), 200); }},
        {"POST", "/containers/create",
         [steps](const Call& c) {
             // The create step may be unset, and a set one may decline by returning an empty
             // optional; both lead to the ordinary create below. A result inside the optional is
             // final even when it is an error: it is sent as the answer and create() is not tried.
             auto node = steps.create ? steps.create(engine_of(c), c.request.query("name"))
                                      : std::optional<engine::Result<json>>();
             return reply(c.out, node ? std::move(*node) : create(c.request, engine_of(c)), 201);
         }},
        {"GET", "/containers/{id}/json",
         [](const Call& c) { return reply(c.out, container_inspect(engine_of(c), c.id), 200); }},
        {"POST", "/containers/{id}/start", [steps](const Call& c) { return container_start(c, steps); }},
        {"POST", "/containers/{id}/stop", container_stop},
        {"POST", "/containers/{id}/restart", [steps](const Call& c) { return container_restart(c, steps); }},
        {"POST", "/containers/{id}/kill", container_kill},
        {"POST", "/containers/{id}/pause", container_pause},
        {"POST", "/containers/{id}/unpause", container_unpause},
        {"POST", "/containers/{id}/rename", container_rename},
        {"DELETE", "/containers/{id}", container_remove},
        {"DELETE", "/containers/{id}/", container_remove},
        {"POST", "/containers/{id}/wait", [](const Call& c) { return wait(c.out, c.request, engine_of(c), c.id); }},
        {"GET", "/containers/{id}/logs", [](const Call& c) { return logs(c.out, c.request, engine_of(c), c.id); }},
        {"POST", "/containers/{id}/attach",
         [](const Call& c) { return attach(c.out, c.request, c.engine, c.id, c.reader); }},
        {"POST", "/containers/{id}/resize",
         [](const Call& c) { return reply(c.out, resize(c.request.pairs, engine_of(c), c.id), 200); }},
        {"GET", "/containers/{id}/archive",
         [](const Call& c) { return archive_get(c.out, c.request, engine_of(c), c.id); }},
        {"HEAD", "/containers/{id}/archive",
         [](const Call& c) { return archive_get(c.out, c.request, engine_of(c), c.id); }},
        {"PUT", "/containers/{id}/archive",
         [](const Call& c) { return archive_put(c.out, c.request, engine_of(c), c.id, c.reader); }},
        {"POST", "/containers/{id}/exec",
         [](const Call& c) { return reply(c.out, exec_create(c.request.body, engine_of(c), c.id), 201); }},
        {"GET", "/exec/{id}/json",
         [](const Call& c) {
             // The exec is used inside the callback, and what leaves it is the finished document,
             // not a reference to the exec.
             return reply(c.out, c.engine->with_exec(c.id, [](engine::Exec& x) { return exec_inspect(x); }), 200);
         }},
        {"POST", "/exec/{id}/start",
         [](const Call& c) { return exec_start(c.out, c.request, c.engine, c.id, c.reader); }},
        {"POST", "/exec/{id}/resize",
         [](const Call& c) { return reply(c.out, resize(c.request.pairs, engine_of(c), c.id), 200); }},
    };
}

Routes image_routes() {
    // Order matters here because {name*} takes slashes and the last DELETE pattern fits nearly any
    // path under "/images/". GET "/images/team/app/json" yields the name "team/app". DELETE
    // "/images/team/json" passes over the GET route, meets the "*" route without a handler and
    // ends as a 404; without that route it would remove an image called "team/json". The "*"
    // routes must therefore stay after the real actions, which they would otherwise block, and
    // before the DELETE. Decoding happens after matching, so "team%2Fapp" also reaches its handler
    // as "team/app".
    return {
        {"GET", "/images/json", [](const Call& c) { return reply(c.out, images(c.request.pairs, engine_of(c)), 200); }},
        {"GET", "/images/search", [](const Call& c) { return reply(c.out, search(c.request.pairs), 200); }},
        {"GET", "/images/get",
         [](const Call& c) { return image_save(engine_of(c), c.request.queries("names"), c.out); }},
        {"POST", "/images/create", [](const Call& c) { return pull(c.out, c.request, engine_of(c)); }},
        {"POST", "/images/load", [](const Call& c) { return image_load(c.out, c.request, engine_of(c), c.reader); }},
        {"POST", "/images/prune",
         [](const Call& c) { return reply(c.out, image_prune(c.request.pairs, engine_of(c)), 200); }},
        {"GET", "/images/{name*}/history",
         [](const Call& c) { return reply(c.out, image_history(engine_of(c), image_name(c)), 200); }},
        {"GET", "/images/{name*}/json",
         [](const Call& c) { return reply(c.out, image_inspect(engine_of(c), image_name(c)), 200); }},
        {"GET", "/images/{name*}/get", [](const Call& c) { return image_save(engine_of(c), {image_name(c)}, c.out); }},
        {"POST", "/images/{name*}/push",
         [](const Call& c) { return push(c.out, c.request, engine_of(c), image_name(c)); }},
        {"POST", "/images/{name*}/tag",
         [](const Call& c) { return reply_empty(c.out, image_tag(c.request.pairs, engine_of(c), image_name(c)), 201); }},
        // A path that ends as one of those actions names no image: nothing else serves it.
        {"*", "/images/{name*}/json", {}},
        {"*", "/images/{name*}/get", {}},
        {"*", "/images/{name*}/push", {}},
        {"*", "/images/{name*}/tag", {}},
        {"DELETE", "/images/{name*}",
         [](const Call& c) { return reply(c.out, image_remove(engine_of(c), image_name(c)), 200); }},
        {"POST", "/zarv/images/scan", [](const Call& c) { return image_scan(c.out, c.request.pairs); }},
        {"GET", "/zarv/images/scan", [](const Call& c) { return scan_read(c.out, c.request.pairs); }},
        {"GET", "/zarv/images/scans", [](const Call& c) { return scan_history(c.out, c.request.pairs); }},
        {"GET", "/zarv/images/sbom", [](const Call& c) { return sbom_read(c.out, c.request.pairs); }},
        {"GET", "/zarv/images/layers", [](const Call& c) { return reply(c.out, image_layers(c.request.pairs), 200); }},
    };
}

Routes network_and_volume_routes() {
    // Networks take one segment and so list the trailing slash separately, as containers do;
    // volume names use {name*} and may hold slashes. The fixed words "create" and "prune" are
    // taken by POST alone, so GET "/volumes/prune" looks up a volume of that name.
    return {
        {"GET", "/networks", [](const Call& c) { return reply(c.out, networks(engine_of(c), c.request.pairs), 200); }},
        {"POST", "/networks/create",
         [](const Call& c) { return reply(c.out, network_create(engine_of(c), c.request.body), 201); }},
        {"POST", "/networks/prune",
         [](const Call& c) { return reply(c.out, network_prune(engine_of(c), c.request.pairs), 200); }},
        {"GET", "/networks/{id}", [](const Call& c) { return reply(c.out, network_inspect(engine_of(c), c.id), 200); }},
        {"GET", "/networks/{id}/", [](const Call& c) { return reply(c.out, network_inspect(engine_of(c), c.id), 200); }},
        {"DELETE", "/networks/{id}", network_remove},
        {"DELETE", "/networks/{id}/", network_remove},
        {"GET", "/volumes", [](const Call& c) { return reply(c.out, volumes(c.request.pairs, engine_of(c)), 200); }},
        {"POST", "/volumes/create",
         [](const Call& c) { return reply(c.out, volume_create(c.request.body, engine_of(c)), 201); }},
        {"POST", "/volumes/prune",
         [](const Call& c) { return reply(c.out, volume_prune(c.request.pairs, engine_of(c)), 200); }},
        {"GET", "/volumes/{name*}", volume_get},
        {"DELETE", "/volumes/{name*}", volume_remove},
    };
}

}  // namespace

Routes routes(const ContainerSteps& steps) {
    // The first fitting route wins, but no path fits patterns from two of these parts, so their
    // order among themselves is free; the order inside each part is not.
    Routes all = system_routes();
    // The elements of a braced list are const, so `part` is a copy by value: the move iterators
    // can then move the handlers out of it. With a const reference they would silently copy each
    // one. The method and pattern views point at string literals and stay valid wherever the
    // routes go.
    for (auto part : {container_routes(steps), image_routes(), network_and_volume_routes()})
        all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    return all;
}

}  // namespace zarv::daemon::api
