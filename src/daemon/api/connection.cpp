// The "zarv-api" thread: one connection, its requests strictly one after another.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>

#include "daemon/api/api.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/request.hpp"
#include "daemon/api/router.hpp"
#include "diag/log.hpp"

namespace zarv::daemon::api {

namespace {

// Connections between requests that the engine keeps at most (fewer when it may open few
// descriptors); past them, the one idle longest is closed.
constexpr std::size_t IDLE_CONNECTIONS = 2048;

// Connections waiting for (or still reading) their next request. Each holds a thread and two
// descriptors, so they are capped: past the cap the one idle longest is ended, and a new client
// is answered however many connections others leave open. A connection inside a request is
// never touched.
class IdleConnections {
public:
    struct Entry {
        int fd = -1;
        bool listed = false;
        bool ended = false;  // its reading side was shut: it is not listed again
        std::list<Entry*>::iterator at;
    };

    void enter(Entry& e) {
        std::lock_guard lock(mu_);
        if (e.ended) return;
        e.at = idle_.insert(idle_.end(), &e);
        e.listed = true;
        if (idle_.size() <= cap()) return;
        Entry* oldest = idle_.front();
        idle_.pop_front();
        oldest->listed = false;
        oldest->ended = true;
        // Its thread sees the end of the stream once what the client already sent is read:
        // a request that has fully arrived is still answered.
        ::shutdown(oldest->fd, SHUT_RD);
    }

    void leave(Entry& e) {
        std::lock_guard lock(mu_);
        if (!e.listed) return;
        idle_.erase(e.at);
        e.listed = false;
    }

private:
    // A quarter of the descriptors this process may open, at most 2048: idle connections never
    // take more than half of them.
    static std::size_t cap() {
        static const std::size_t n = [] {
            rlimit lim{};
            std::size_t files = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<std::size_t>(lim.rlim_cur) : 1024;
            return std::clamp<std::size_t>(files / 4, 16, IDLE_CONNECTIONS);
        }();
        return n;
    }

    std::mutex mu_;
    std::list<Entry*> idle_;  // the one idle longest first
};

IdleConnections& idle_connections() {
    static IdleConnections table;
    return table;
}

// Listed as idle for its life unless it is inside a request.
class IdleMark {
public:
    explicit IdleMark(int fd) { entry_.fd = fd; }
    ~IdleMark() { idle_connections().leave(entry_); }
    IdleMark(const IdleMark&) = delete;
    IdleMark& operator=(const IdleMark&) = delete;
    void waiting() { idle_connections().enter(entry_); }
    void busy() { idle_connections().leave(entry_); }

private:
    IdleConnections::Entry entry_;
};

}  // namespace

void serve(util::UniqueFd conn, std::shared_ptr<engine::Engine> engine, const Routes& routes) {
    // Handlers write to their own descriptor of the socket; the reader keeps the accepted one.
    util::UniqueFd out(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 3));
    if (!out) return;
    http1::FdSource source(conn.get());
    http1::Reader reader(source, 8192);
    IdleMark mark(conn.get());
    for (;;) {
        mark.waiting();
        auto next = http::read_request(reader, streams_body);
        mark.busy();
        // A request that cannot be read is not answered: the connection just ends.
        if (!next || !*next) return;
        const http::Request& r = **next;
        if (r.refused != 0) {
            http::serving() = {r.method, r.path};
            (void)http::error(out.get(), r.refused, r.refusal);
            return;
        }
        std::optional<diag::OpScope> scope;
        if (const std::string* op = r.header("x-zarv-op"); op && diag::valid_op(*op)) scope.emplace(*op);
        http::serving() = {r.method, r.path};
        // Background polling does not keep the VM awake; every other request does.
        if (!r.header("x-zarv-background")) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
            engine->last_activity.store(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
        }
        auto outcome = route(routes, r, engine, out.get(), reader);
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
