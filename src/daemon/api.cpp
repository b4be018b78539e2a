/*
 * Writes a handler's JSON value as the HTTP answer and builds the engine's description of itself.
 * reply gives Outcome::keep once the answer is written; a failed write returns its error instead.
 */
#include "daemon/api.hpp"

#include "daemon/http.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace zarv::daemon::api {

util::Result<Outcome> reply(int out, const nlohmann::json& value, std::uint16_t status) {
    // Only null counts as no content, and `status` is then ignored; an empty object or array is
    // sent as a body.
    if (value.is_null()) ZARV_TRY(http::head(out, 204));
    else ZARV_TRY(http::respond(out, status, "application/json",
                                value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return Outcome::keep;
}

nlohmann::json version() {
    return {
        {"ApiVersion", "1.47"},
        {"Arch", "amd64"},
        {"Components",
         nlohmann::json::array({{{"Details", {{"ApiVersion", "1.47"}, {"Arch", "amd64"}, {"MinAPIVersion", "1.24"}, {"Os", "linux"}}},
                                 {"Name", "Engine"},
                                 {"Version", version::text()}}})},
        {"GitCommit", ""},
        {"GoVersion", "C++23"},
        {"KernelVersion", "6.18-zarv"},
        {"MinAPIVersion", "1.24"},
        {"Os", "linux"},
        {"Platform", {{"Name", "Zarv"}}},
        {"Version", version::text()},
    };
}

}  // namespace zarv::daemon::api
