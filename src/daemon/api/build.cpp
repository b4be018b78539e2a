// The build and builder routes of the engine API.
#include <fmt/format.h>

#include "daemon/api/api.hpp"
#include "daemon/builder/builder.hpp"
#include "daemon/http/http.hpp"

namespace zarv::daemon::api {

namespace {

// Gives the same statuses as status_of. A new error kind has to be added to both, or these routes
// would answer it differently from the others.
std::uint16_t status_for(const engine::Error& e) {
    switch (e.kind) {
        case engine::Error::Kind::NotFound: return 404;
        case engine::Error::Kind::Conflict: return 409;
        case engine::Error::Kind::BadRequest: return 400;
        case engine::Error::Kind::Unauthorized: return 401;
        case engine::Error::Kind::Io: break;
    }
    return 500;
}

// The caller's `after` decides about the connection on success and on an engine error alike; the
// outcome of reply is dropped. Only a failed write returns something else.
util::Result<Outcome> answer(int out, const engine::Result<nlohmann::json>& result, Outcome after) {
    if (!result) {
        ZARV_TRY(http::error(out, status_for(result.error()), result.error().text()));
        return after;
    }
    ZARV_TRY(reply(out, *result, 200));
    return after;
}

}  // namespace

// An empty optional means that the route is not one of these and nothing was written, so the
// caller can still answer it. The build route gets the reader and writes its own answer.
std::optional<util::Result<Outcome>> route_builds(const Match& match, const http::Request& r,
                                                  const std::shared_ptr<engine::Engine>& engine, int out,
                                                  http1::Reader& reader) {
    switch (match.route) {
        case Route::builder_get: return answer(out, builder::settings_report(*engine), Outcome::keep);
        case Route::builder_set: {
            auto set = builder::set_settings(r.body);
            if (!set) return answer(out, std::unexpected(set.error()), Outcome::keep);
            // A change is answered with the report made after it, in the same form as builder_get.
            return answer(out, builder::settings_report(*engine), Outcome::keep);
        }
        case Route::build_prune: return answer(out, builder::prune(r.pairs, *engine), Outcome::keep);
        case Route::build_cancel: return answer(out, builder::cancel(r.pairs, *engine), Outcome::keep);
        case Route::build: return builder::build(r, *engine, out, reader);
        default: return std::nullopt;
    }
}

}  // namespace zarv::daemon::api
