// The "zarv-api" thread: one connection, its requests strictly one after another.
#include <cerrno>
#include <chrono>
#include <fcntl.h>

#include "daemon/api.hpp"
#include "daemon/http.hpp"
#include "daemon/request.hpp"
#include "daemon/router.hpp"
#include "diag/log.hpp"

namespace zarv::daemon::api {

void serve(util::UniqueFd conn, std::shared_ptr<engine::Engine> engine) {
    // Handlers write to their own descriptor of the socket; the reader keeps the accepted one.
    util::UniqueFd out(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 3));
    if (!out) return;
    http1::FdSource source(conn.get());
    http1::Reader reader(source, 8192);
    for (;;) {
        auto next = http::read_request(reader, streams_body);
        // A request that cannot be read is not answered: the connection just ends.
        if (!next || !*next) return;
        const http::Request& r = **next;
        std::optional<diag::OpScope> scope;
        if (const std::string* op = r.header("x-zarv-op"); op && diag::valid_op(*op)) scope.emplace(*op);
        http::serving() = {r.method, r.path};
        // Background polling does not keep the VM awake; every other request does.
        if (!r.header("x-zarv-background")) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
            engine->last_activity.store(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
        }
        auto outcome = route(r, engine, out.get(), reader);
        if (!outcome) {
            auto kind = outcome.error().kind;
            if (kind != util::Kind::connection_reset && kind != util::Kind::broken_pipe && diag::enabled(diag::Level::warn))
                diag::write(diag::Level::warn, "request failed midway",
                            {{"method", r.method}, {"path", r.path}, {"error", outcome.error().text()}});
            return;
        }
        // A client that said "Connection: close" may wait for the end of the connection, not of the body.
        if (*outcome == Outcome::close || http1::header_has_token(r.headers, "connection", "close")) return;
    }
}

}  // namespace zarv::daemon::api
