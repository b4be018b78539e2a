/*
 * Turns what a handler hands back, JSON or an engine error, into one HTTP answer and an outcome
 * that says whether the connection stays open. The overloads taking a result deal with its error
 * first, so the error's kind sets the status and the caller's status counts only on success. A
 * failed write leaves as an error instead of an outcome.
 */
#include "daemon/api/api.hpp"

#include "base/version.hpp"
#include "daemon/http/http.hpp"
#include "diag/log.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

util::Result<Outcome> reply(int out, const nlohmann::json& value, std::uint16_t status) {
    // A null value drops the given status: 200 with null goes out as 204. For the rest, dump would
    // throw on a string that is not valid UTF-8; the replace handler writes a substitute character
    // instead.
    if (value.is_null()) ZARV_TRY(http::head(out, 204));
    else ZARV_TRY(http::respond(out, status, "application/json",
                                value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return Outcome::keep;
}

std::uint16_t status_of(const engine::Error& e) {
    using K = engine::Error::Kind;
    switch (e.kind) {
        case K::NotFound: return 404;
        case K::Conflict: return 409;
        case K::BadRequest: return 400;
        case K::Unauthorized: return 401;
        case K::Io: return 500;
    }
    return 500;
}

util::Result<Outcome> error(int out, const engine::Error& e) {
    ZARV_TRY(http::error(out, status_of(e), e.text()));
    return Outcome::keep;
}

// Both halves are needed: the client is told, and Outcome::close makes serve leave its loop, so
// unread body bytes are not taken for the next request.
util::Result<Outcome> error_and_close(int out, const engine::Error& e) {
    ZARV_TRY(http::error(out, status_of(e), e.text(), http::CLOSE));
    return Outcome::close;
}

util::Result<Outcome> reply(int out, const engine::Result<nlohmann::json>& result, std::uint16_t status) {
    if (!result) return error(out, result.error());
    return reply(out, *result, status);
}

util::Result<Outcome> reply_empty(int out, const engine::Result<nlohmann::json>& result, std::uint16_t status) {
    if (!result) return error(out, result.error());
    // The explicit zero length marks the answer's end; without a length, a client would read a 200
    // until the connection closes.
    ZARV_TRY(http::head(out, status, "Content-Length: 0\r\n"));
    return Outcome::keep;
}

engine::Result<nlohmann::json> json_body(std::string_view body) {
    // An empty text is not valid JSON, so without this check a request without a body would get
    // the 400 below.
    if (body.empty()) return nlohmann::json();
    auto doc = util::json_reader::parse(body);
    if (!doc) return engine::fail(engine::Error::bad_request(fmt::format("invalid JSON: {}", doc.error().text())));
    return std::move(*doc);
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
