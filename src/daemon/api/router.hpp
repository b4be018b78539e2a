// The one dispatcher of the engine API: a route table of method, path pattern and handler, what
// a handler is given, and the outcome it gives the connection thread. The API, the operations
// and the builder each own their part of the table; the daemon puts the parts together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/engine/engine.hpp"
#include "daemon/http/request.hpp"
#include "http1/message.hpp"
#include "util/error.hpp"

namespace zarv::daemon::api {

// What the connection thread does after a request.
enum class Outcome : std::uint8_t { keep, close };

// One request as its handler gets it: the request, the engine, the connection (the descriptor
// to answer on, and the reader for a handler that reads the body or the stream itself), and the
// pattern's parameter.
struct Call {
    const http::Request& request;
    const std::shared_ptr<engine::Engine>& engine;
    int out;
    http1::Reader& reader;
    std::string_view id;      // the text parameter, a slice of the path (not percent-decoded)
    std::uint16_t port = 0;   // the port parameter
};

// Answers one request. An error is the connection's own failure (a write that failed).
using Handler = std::function<util::Result<Outcome>(const Call&)>;

// One route. The method is matched exactly ("*": any method). The pattern is the path's text
// with at most one parameter:
//   {id}     one segment: any text without "/", possibly empty
//   {name*}  any text, "/" too, possibly empty
//   {id+}    any text, "/" too, not empty
//   {port}   a decimal port number, 0 to 65535
// A route without a handler takes what its pattern matches away from the routes after it: no
// route serves such a request.
struct Route {
    std::string_view method;
    std::string_view pattern;
    Handler handler;
};

// The first route that fits a request serves it.
using Routes = std::vector<Route>;

// A matched route and its parameter.
struct Match {
    const Route* route;
    std::string_view id;
    std::uint16_t port = 0;
};

// The route of a request by its method and path (the version prefix already removed); none for
// a request no route serves. The parameter is a slice of `path`.
std::optional<Match> match(const Routes& routes, std::string_view method, std::string_view path);

// The three requests whose handlers read the body from the connection themselves.
bool streams_body(std::string_view method, std::string_view path);

// Answers one request by the route that serves it. An error is the connection's own failure.
util::Result<Outcome> route(const Routes& routes, const http::Request& request,
                            const std::shared_ptr<engine::Engine>& engine, int out, http1::Reader& reader);

// The answer to a request no built handler serves: warn "unsupported request", then 404
// "Zarv does not support {} {} yet".
util::Result<Outcome> unsupported(const http::Request& request, int out);

}  // namespace zarv::daemon::api
