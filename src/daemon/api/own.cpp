// The program's own endpoints: waking, stopping and sleeping the VM, the system proxy notice, a
// container's listening ports and its environment, Kubernetes unforward.
#include "daemon/api/api.hpp"
#include "daemon/http/http.hpp"
#include "net/proxy.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

using engine::Error;
using nlohmann::json;

// The spaces outside ASCII take several bytes in UTF-8, so they are searched for as whole
// sequences; a test of single bytes could not recognise them.
bool unicode_space_in(std::string_view s) {
    if (s.find_first_of(" \t\n\v\f\r") != std::string_view::npos) return true;
    for (std::string_view sp : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
                                "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                "\u3000"})
        if (s.find(sp) != std::string_view::npos) return true;
    return false;
}

}  // namespace

engine::Result<json> set_env(std::string_view body, Engine& engine, std::string_view id) {
    auto doc = json_body(body);
    if (!doc) return engine::fail(doc.error());
    auto env = strings(doc->is_object() && doc->contains("env") ? (*doc)["env"] : json());
    if (!env) return engine::fail(Error::bad_request("env must be a list of NAME=value"));
    // Every entry is checked before the engine is touched, so one bad entry leaves the container
    // as it was. Only the name is tested for spaces: "A=b c" and "A=" pass, while "A", "=x" and "A
    // B=c" are refused.
    for (const auto& entry : *env) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0 || unicode_space_in(std::string_view(entry).substr(0, eq)))
            return engine::fail(Error::bad_request(fmt::format("{} is not NAME=value", util::debug_quote(entry))));
    }
    auto full = engine.resolve(id);
    if (!full) return engine::fail(full.error());
    auto running = engine.set_env(*full, id, std::move(*env));
    if (!running) return engine::fail(running.error());
    engine.save();
    engine.emit_container("update", *full);
    // A running container is stopped and started again. The new list is already saved and
    // announced by then, so an error from here on concerns the restart, and the change stays.
    if (*running) {
        auto t = engine.stop_timeout(*full);
        if (!t) return engine::fail(t.error());
        if (auto s = engine.stop(*full, *t); !s) return engine::fail(s.error());
        // The start must not come until the container has left the running state, hence this wait
        // between the two.
        if (auto w = engine.wait(*full, "not-running"); !w) return engine::fail(w.error());
        if (auto s = engine.start_inner(*full, engine::StartBy::User); !s) return engine::fail(s.error());
    }
    return json();
}

util::Result<Outcome> wake(const Call& c) {
    // unstop() comes before the VM is asked for; the 204 is sent only if vm() then gives a link.
    c.engine->unstop();
    auto link = c.engine->vm();
    if (!link) return error(c.out, Error(link.error()));
    return reply(c.out, json(), 204);
}

util::Result<Outcome> stop_all(const Call& c) {
    auto done = c.engine->stop_all();
    return done ? reply(c.out, json(), 204) : error(c.out, done.error());
}

util::Result<Outcome> sleep_now(const Call& c) {
    auto done = c.engine->sleep_now();
    return done ? reply(c.out, json(), 204) : error(c.out, done.error());
}

util::Result<Outcome> proxy_system(const Call& c) {
    // The body has to parse as JSON, but nothing is read from it.
    auto doc = json_body(c.request.body);
    if (!doc) return error(c.out, doc.error());
    // Forgetting comes first, so that the report below is not made from what was remembered
    // earlier.
    net::proxy::forget();
    return reply(c.out, net::proxy::report(), 200);
}

util::Result<Outcome> listening(const Call& c) {
    auto ports = c.engine->listening(c.id);
    if (!ports) return error(c.out, ports.error());
    return reply(c.out, json{{"local", ports->local}, {"tcp", ports->tcp}}, 200);
}

util::Result<Outcome> k8s_unforward(const Call& c) {
    // The call gives this handler no result to check, so the answer is 204 in each case.
    c.engine->k8s_unforward(c.port);
    return reply(c.out, json(), 204);
}

}  // namespace zarv::daemon::api
