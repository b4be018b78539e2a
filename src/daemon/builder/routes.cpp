// The build and builder routes of the engine API, and the builder's say in a container's create
// and start.
#include "daemon/api/api.hpp"
#include "daemon/builder/builder.hpp"

namespace zarv::daemon::builder {

namespace {

using api::Call;

util::Result<api::Outcome> settings_get(const Call& c) { return api::reply(c.out, settings_report(*c.engine), 200); }

util::Result<api::Outcome> settings_set(const Call& c) {
    if (auto set = set_settings(c.request.body); !set) return api::error(c.out, set.error());
    return api::reply(c.out, settings_report(*c.engine), 200);
}

}  // namespace

api::Routes routes() {
    return {
        {"GET", "/zarv/builder", settings_get},
        {"POST", "/zarv/builder", settings_set},
        {"POST", "/build/prune", [](const Call& c) { return api::reply(c.out, prune(c.request.pairs, *c.engine), 200); }},
        {"POST", "/build/cancel", [](const Call& c) { return api::reply(c.out, cancel(c.request.pairs, *c.engine), 200); }},
        {"POST", "/build", [](const Call& c) { return build(c.request, *c.engine, c.out, c.reader); }},
    };
}

api::ContainerSteps container_steps() { return {.create = create_for_buildx, .before_start = before_start}; }

}  // namespace zarv::daemon::builder
