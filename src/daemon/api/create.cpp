// POST /containers/create: the create reader turns the body into a container specification;
// the container is made under the request's name.
#include "daemon/api/api.hpp"

namespace zarv::daemon::api {

engine::Result<nlohmann::json> create(const http::Request& r, Engine& engine) {
    auto body = json_body(r.body);
    if (!body) return engine::fail(body.error());
    auto made = read_create(engine, *body, r.query("platform").value_or(""));
    if (!made) return engine::fail(made.error());
    auto id = engine.create(r.query("name"), std::move(made->spec), made->image);
    if (!id) return engine::fail(id.error());
    return nlohmann::json{{"Id", *id}, {"Warnings", nlohmann::json::array()}};
}

}  // namespace zarv::daemon::api
