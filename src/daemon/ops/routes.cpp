// The operations' part of the route table.
#include "daemon/api/api.hpp"
#include "daemon/ops/ops.hpp"

namespace zarv::daemon::ops {

// Builds the table that ties each method and path pattern to a handler taking the api::Call.
// Handlers that return a JSON result go through api::reply, which gets the success status, 200 or
// 201 for commit; connect and disconnect go through reply_empty. The events, stats and export_fs
// handlers take the output descriptor and write their own answer.
api::Routes routes() {
    using api::Call;
    using api::reply;
    // The {id} segment reaches a handler as c.id. On the network routes it names the network, and
    // the container comes from the request body.
    return {
        {"GET", "/system/df", [](const Call& c) { return reply(c.out, system_df(*c.engine), 200); }},
        {"GET", "/events", [](const Call& c) { return events(c.out, c.request.pairs, *c.engine); }},
        {"POST", "/commit", [](const Call& c) { return reply(c.out, commit(c.request, *c.engine), 201); }},
        {"POST", "/containers/prune",
         [](const Call& c) { return reply(c.out, container_prune(c.request.pairs, *c.engine), 200); }},
        {"POST", "/containers/{id}/update",
         [](const Call& c) { return reply(c.out, update(c.request.body, *c.engine, c.id), 200); }},
        {"GET", "/containers/{id}/top", [](const Call& c) { return reply(c.out, top(*c.engine, c.id), 200); }},
        {"GET", "/containers/{id}/stats", [](const Call& c) { return stats(c.out, c.request.pairs, *c.engine, c.id); }},
        {"GET", "/containers/{id}/export", [](const Call& c) { return export_fs(c.out, *c.engine, c.id); }},
        {"GET", "/containers/{id}/changes", [](const Call& c) { return reply(c.out, changes(*c.engine, c.id), 200); }},
        {"POST", "/networks/{id}/connect",
         [](const Call& c) { return api::reply_empty(c.out, connect(*c.engine, c.request.body, c.id), 200); }},
        {"POST", "/networks/{id}/disconnect",
         [](const Call& c) { return api::reply_empty(c.out, disconnect(*c.engine, c.request.body, c.id), 200); }},
    };
}

}  // namespace zarv::daemon::ops
