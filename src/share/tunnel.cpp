/*
 * Keeps a share connected until it is stopped or refused for good. start checks the sign-in and
 * builds the settings, start_with spawns the thread, and run_tunnel calls connect_once in a loop
 * with a delay between tries. The caller's Handle and the thread share one Stopper, which can
 * interrupt both the delay and a blocked read. Events are logged first and then passed to the
 * caller's callback.
 */
#include "share/tunnel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "diag/log.hpp"
#include "share/session.hpp"
#include "util/thread.hpp"

namespace zarv::share {

namespace sp = share_proto;

// Stopper and Handle

bool Stopper::is_stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
}

// Sets the flag, then wakes the two places the share's thread may block: the delay in wait and a
// read on the connection. The socket has a mutex of its own and is only shut down here;
// clear_socket closes it.
void Stopper::stop() {
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
    std::lock_guard lk(sock_mu_);
    if (sock_) ::shutdown(sock_.get(), SHUT_RDWR);
}

void Stopper::set_socket(util::UniqueFd fd) {
    std::lock_guard lk(sock_mu_);
    sock_ = std::move(fd);
}

void Stopper::clear_socket() {
    std::lock_guard lk(sock_mu_);
    sock_.reset();
}

// True means stopped, at once if that happened earlier; false means the delay ran out.
bool Stopper::wait(std::chrono::milliseconds delay) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, delay, [&] { return stopped_; });
}

Handle::~Handle() {
    if (thread_.joinable()) stop();
}

// The old share is stopped and joined first, because assigning over a joinable std::thread ends
// the process.
Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        stop();
        stopper_ = std::move(other.stopper_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

// Must not be called from the event callback: run_tunnel makes that call on the very thread joined
// here.
void Handle::stop() {
    if (stopper_) stopper_->stop();
    if (thread_.joinable()) thread_.join();
}

// Joins without asking for a stop, so it returns only when the tunnel ends by itself or something
// else stops it.
void Handle::wait() {
    if (thread_.joinable()) thread_.join();
}

// The tunnel

std::chrono::milliseconds backoff(std::uint32_t attempt) {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    // Doubles from 500 ms up to a ceiling: attempt 3 gives 4000, and attempt 6 gives 32000, cut to
    // 30000. Capping the shift keeps large attempt counts from overflowing.
    std::uint64_t base = std::min<std::uint64_t>(500ull << std::min<std::uint32_t>(attempt, 6), 30000);
    std::uint64_t r;
    {
        std::lock_guard lk(mu);
        r = rng();
    }
    // Spreads the delay from half to about one and a half times the base, 250 to 749 ms for
    // attempt 0, so that clients cut off together don't all return together.
    return std::chrono::milliseconds(base * (500 + r % 1000) / 1000);
}

// Connecting and Request events leave no log line.
void log_event(const Event& event) {
    using diag::Level;
    if (auto* l = event.get<Event::Live>()) {
        if (diag::enabled(Level::info)) diag::write(Level::info, "share connected", {{"url", l->url}});
    } else if (auto* n = event.get<Event::Notice>()) {
        if (diag::enabled(Level::debug)) diag::write(Level::debug, "share notice", {{"text", n->text}});
    } else if (auto* r = event.get<Event::Reconnecting>()) {
        if (diag::enabled(Level::warn))
            diag::write(Level::warn, "share disconnected; reconnecting",
                        {{"reason", r->reason}, {"delay_ms", std::to_string(r->delay.count())}});
    } else if (auto* e = event.get<Event::Ended>()) {
        if (e->error) diag::write(Level::error, "share ended", {{"reason", e->reason}});
        else if (diag::enabled(Level::info)) diag::write(Level::info, "share stopped");
    }
}

namespace {

constexpr std::string_view protocol = "zarv-share/1";

// How one connection ended. A set name is also run_tunnel's sign that the share went live.
struct Connection {
    Outcome outcome;
    std::optional<std::string> name;  // what the relay called the share, when it went live
};

// Covers one connection from dialling to teardown and blocks for all of it. Failures on the way
// come back as Lost, which is retried; only a server that speaks another protocol is Final from
// here.
Connection connect_once(const TunnelSettings& settings, const Target& target, const std::string& name,
                        const std::shared_ptr<Stopper>& stopper, const Callback& callback) {
    auto lost = [](std::string reason) { return Connection{{Outcome::Kind::Lost, std::move(reason)}, std::nullopt}; };
    auto dialed = dial(settings.server, protocol);
    if (!dialed) return lost(dialed.error().message);
    std::shared_ptr<Link> link = std::move(*dialed);
    if (link->alpn() != protocol) {
        link->shutdown();
        return {{Outcome::Kind::Final, fmt::format("{} isn't a Zarv Share server", settings.server.host)}, std::nullopt};
    }
    auto rd = dup_fd(link->fd());
    if (!rd) return lost(rd.error().message);
    // A read that gets nothing for 90 seconds fails, so a connection that died silently is
    // noticed. The option belongs to the socket, so it holds for every duplicate of the
    // descriptor.
    timeval tv{90, 0};
    if (::setsockopt(rd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return lost(util::sys_error(errno).message);
    auto keep = dup_fd(link->fd());
    if (!keep) return lost(keep.error().message);
    stopper->set_socket(std::move(*keep));
    // A stop that came before set_socket had no socket to shut down. Checking after it closes that
    // gap; the other order would leave the read loop running.
    if (stopper->is_stopped()) link->shutdown();

    auto session = std::make_shared<Session>(settings, target, callback, link);
    Connection out;
    sp::Msg::Hello hello;
    hello.token = settings.token;
    hello.device = settings.identity.device;
    hello.name = name;
    hello.target = target.label;
    hello.client = settings.identity.client;
    hello.capabilities = 6;  // no attestation key
    hello.machine = settings.identity.machine;
    hello.host = settings.identity.host;
    if (auto w = session->send(hello); !w) {
        out.outcome = {Outcome::Kind::Lost, w.error().message};
    } else {
        out.outcome = session->read_loop(rd->get(), out.name);
    }
    // Runs after a failed hello as well. The stopper's duplicate goes last, so a stop during
    // teardown still has a socket to act on.
    session->teardown();
    rd->reset();
    stopper->clear_socket();
    return out;
}

}  // namespace

void run_tunnel(const TunnelSettings& settings, const Target& target, std::optional<std::string> requested,
                const std::shared_ptr<Stopper>& stopper, const Callback& callback) {
    std::string name = requested ? *requested : target.name;
    std::uint32_t attempt = 0;
    std::optional<std::chrono::steady_clock::time_point> last_live_end;
    while (!stopper->is_stopped()) {
        callback(Event(Event::Connecting{settings.server.host}));
        Connection c = connect_once(settings, target, name, stopper, callback);
        if (c.name) {
            // Later connections ask for the name the relay gave, so a reconnect aims at the same
            // link even if none was requested.
            name = *c.name;
            last_live_end = std::chrono::steady_clock::now();
            attempt = 0;
        }
        // A stop shuts the socket down and would look like a lost connection; leaving here avoids
        // reporting a reconnect that won't happen.
        if (stopper->is_stopped()) break;
        std::chrono::milliseconds delay;
        std::string reason = c.outcome.reason;
        switch (c.outcome.kind) {
            case Outcome::Kind::Lost: delay = backoff(attempt); break;
            // The attempt count plays no part: the delay is 450 to 949 ms.
            case Outcome::Kind::Reconnect: delay = backoff(0) + std::chrono::milliseconds(200); break;
            case Outcome::Kind::Final: {
                // The relay may still hold the link's previous connection for a while.
                bool recent = last_live_end && std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - *last_live_end)
                                                       .count() < 180;
                // A refusal that says the name is taken is retried, at most 5 seconds later, if
                // this share was live less than 180 seconds ago, because the holder may be its own
                // old connection. This depends on the relay's exact words.
                if (recent && reason.find("already in use") != std::string::npos) {
                    reason = "the link's last connection is still closing";
                    delay = std::min<std::chrono::milliseconds>(backoff(attempt), std::chrono::seconds(5));
                    break;
                }
                callback(Event(Event::Ended{std::move(reason), true}));
                return;
            }
        }
        callback(Event(Event::Reconnecting{reason, delay}));
        if (stopper->wait(delay)) break;
        // After a live connection the count restarts at 0, so the first retry waits 250 to 749 ms
        // and the next failure uses attempt 1.
        ++attempt;
    }
    callback(Event(Event::Ended{"stopped", false}));
}

// Returns as soon as the thread runs; connection trouble is reported through events. The result is
// an error only when the thread can't be spawned. An empty callback is allowed, and events are
// then only logged.
util::Result<Handle> start_with(TunnelSettings settings, Target target, std::optional<std::string> name,
                                Callback callback) {
    auto stopper = std::make_shared<Stopper>();
    Callback wrapped = [cb = std::move(callback)](const Event& e) {
        log_event(e);
        if (cb) cb(e);
    };
    auto t = ZARV_TRY(util::spawn("share", [settings = std::move(settings), target = std::move(target),
                                            name = std::move(name), stopper, wrapped = std::move(wrapped)] {
        run_tunnel(settings, target, name, stopper, wrapped);
    }));
    return Handle(stopper, std::move(t));
}

namespace {

std::string computer_name() {
    char buf[256] = {};
    // The buffer starts zeroed and its last byte is held back, so even a cut-off name ends with a
    // null. Failure gives an empty name.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace

util::Result<Handle> start(Target target, std::optional<std::string> name, std::string client, Callback callback) {
    Config config = read_config();
    // Being signed out is reported as an error before any thread starts. A token from
    // ZARV_SHARE_TOKEN is enough, as read_config has already put it in place.
    if (!config.token || config.token->empty())
        return util::fail(util::Kind::permission_denied, "not signed in; run `zarv share login`");
    TunnelSettings s;
    s.server = server(config);
    s.token = *config.token;
    // The device and machine ids come with the settings that keep them; the computer's name is the
    // system's.
    s.identity.host = computer_name();
    s.identity.client = std::move(client);
    return start_with(std::move(s), std::move(target), std::move(name), std::move(callback));
}

}  // namespace zarv::share
