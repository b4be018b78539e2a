/*
 * Serves the local domain names: an HTTP and an HTTPS front on loopback pass a connection on to
 * the container its Host header names. An accept thread per listener takes a Slot for the
 * connection and starts a thread that reads the request head, asks the Backend for the target,
 * picks its web port and copies bytes both ways. Just the first head is looked at, so later
 * requests on that connection reach the same container. Both fronts share the connection count,
 * the waiting list and the remembered port choices. The receive time-out must be lifted before
 * relaying starts.
 */
#include "daemon/domains/domains.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "daemon/http/http.hpp"
#include "daemon/ports/ports.hpp"
#include "daemon/vmlink/vmlink.hpp"
#include "net/tls.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::domains {

namespace {

using util::Kind;
using util::UniqueFd;
using engine::DomainTarget;

// Tested after a chunk is added and after the search for the blank line, so a head may run over by
// up to one chunk: 65000 bytes plus a 4096-byte chunk that holds the blank line still counts as
// complete.
constexpr std::size_t HEAD_LIMIT = 65536;

// --- answers and pages ------------------------------------------------------------------------

class FdStream final : public Stream {
public:
    // The descriptor is borrowed, not closed here; it must stay open as long as the stream is
    // used.
    explicit FdStream(int fd) : fd_(fd) {}
    util::Result<void> write(std::string_view bytes) override;

private:
    int fd_;
};


util::Result<void> FdStream::write(std::string_view bytes) { return http::write(fd_, bytes); }

// --- connection admission -------------------------------------------------------------------

std::atomic<std::size_t> LIVE{0};

// A connection's place among MAX_CONNECTIONS, given back once: when the connection ends, or as soon
// as it is ended to make room while it still waits for its head.
struct Place {
    std::atomic<bool> held{true};
    void give_back() {
        // Both Waiting::drop() and the Slot's destructor may get here, on different threads. The
        // exchange lets just the first one subtract; a second subtraction would free a place that
        // another connection holds.
        if (held.exchange(false)) LIVE.fetch_sub(1);
    }
};

// The connections still waiting for their request head, oldest first.

class Waiting {
public:
    // A place and a ticket for a new connection that waits for its head; nothing when every place is
    // held by connections past their heads. `fd` is a duplicate of the connection, to end it by; without
    // one (out of descriptors) the connection takes a place but cannot be ended for another (ticket 0).
    std::optional<std::pair<std::shared_ptr<Place>, std::uint64_t>> admit(const std::string& peer, UniqueFd fd) {
        std::lock_guard lock(mu_);
        // A peer at its own limit loses its oldest waiting connection, so one busy address does
        // not push out the others; the overall limit on waiting heads is looked at only when the
        // peer is below its own.
        auto of_peer = std::count_if(list_.begin(), list_.end(), [&](const Entry& e) { return e.peer == peer; });
        if (std::size_t(of_peer) >= HEADS_PER_PEER)
            drop(std::find_if(list_.begin(), list_.end(), [&](const Entry& e) { return e.peer == peer; }));
        else if (list_.size() >= HEADS)
            drop(list_.begin());
        for (;;) {
            // Places are given back without this lock, so the count is raised by
            // compare-and-exchange. A failed exchange below the limit means the count moved or the
            // weak form failed for no reason, and is tried again; at the limit the oldest waiting
            // connection is ended, which lowers the count for the next round.
            std::size_t n = LIVE.load();
            if (n < MAX_CONNECTIONS && LIVE.compare_exchange_weak(n, n + 1)) break;
            if (n < MAX_CONNECTIONS) continue;
            if (list_.empty()) return std::nullopt;
            drop(list_.begin());
        }
        auto place = std::make_shared<Place>();
        // The place is already counted by now, so it is handed out even without a duplicate
        // descriptor; the connection is just not put on the list.
        if (!fd) return std::pair{place, std::uint64_t(0)};
        // The number is raised before use, so the first ticket is 1 and 0 stays free to mean "not
        // on the list".
        list_.push_back(Entry{++next_, peer, std::move(fd), place});
        return std::pair{place, next_};
    }
    void leave(std::uint64_t ticket) {
        std::lock_guard lock(mu_);
        // The entry may be gone already, dropped to make room for another connection; then there
        // is nothing to do.
        auto it = std::find_if(list_.begin(), list_.end(), [&](const Entry& e) { return e.ticket == ticket; });
        if (it != list_.end()) list_.erase(it);
    }

private:
    struct Entry {
        std::uint64_t ticket;
        std::string peer;
        UniqueFd fd;
        std::shared_ptr<Place> place;
    };
    // Its reads end at once; its own thread closes it.
    void drop(std::deque<Entry>::iterator it) {
        ::shutdown(it->fd.get(), SHUT_RDWR);
        // Given back now and not when the connection's thread ends, because admit() is waiting for
        // this place in its loop. For a moment more sockets may therefore be open than places are
        // counted.
        it->place->give_back();
        list_.erase(it);
    }

    std::mutex mu_;
    std::deque<Entry> list_;
    // The last ticket handed out; read and raised under mu_ only.
    std::uint64_t next_ = 0;
};

Waiting& waiting() {
    // Built on first use, which the language makes safe when several threads arrive at once, and
    // shared by the HTTP and HTTPS fronts.
    static Waiting w;
    return w;
}

// The whole head, a TLS handshake included, must have come this long after the accept.
constexpr std::chrono::seconds HEAD_TIME{30};

class Slot {
public:
    static std::optional<Slot> take(int fd, const std::string& peer) {
        // The duplicate lets another thread shut the socket down without touching a descriptor
        // number that this connection's thread may have closed and the system given out again.
        auto admitted = waiting().admit(peer, UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
        if (!admitted) return std::nullopt;
        return Slot(std::move(admitted->first), admitted->second);
    }
    // The old object is left with no place and ticket 0, so its destructor neither frees the place
    // nor takes the entry off the list while the new owner is still waiting.
    Slot(Slot&& o) noexcept
        : place_(std::move(o.place_)), ticket_(std::exchange(o.ticket_, 0)), deadline_(o.deadline_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        // Covers a connection that ends before its head came: its entry, with the duplicate
        // descriptor in it, must leave the list or the socket would stay open.
        head_done();
        if (place_) place_->give_back();
    }
    // Before each read of the head: what is left of its time as the socket's receive time-out; false
    // once none is left.
    bool time_left(int fd) const {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
        // Zero must not reach setsockopt, where a zero time-out means waiting without limit. With
        // 1.5 seconds left the value set is 1 second and 500000 microseconds.
        if (left.count() <= 0) return false;
        timeval tv{.tv_sec = time_t(left.count() / 1000000), .tv_usec = suseconds_t(left.count() % 1000000)};
        return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }
    // The head has come: the connection no longer waits, and is never ended for another.
    void head_done() {
        // The ticket is set to 0 as it is used, so the later call from the destructor does
        // nothing.
        if (ticket_ != 0) waiting().leave(std::exchange(ticket_, 0));
    }

private:
    Slot(std::shared_ptr<Place> place, std::uint64_t ticket)
        : place_(std::move(place)), ticket_(ticket), deadline_(std::chrono::steady_clock::now() + HEAD_TIME) {}
    std::shared_ptr<Place> place_;
    std::uint64_t ticket_ = 0;
    std::chrono::steady_clock::time_point deadline_;
};

// The peer's address as text when it is loopback: 127.0.0.0/8 or ::1.
std::optional<std::string> loopback_address(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
        if ((ntohl(a->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return text;
    }
    if (peer.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (!IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return std::nullopt;
        return "::1";
    }
    return std::nullopt;
}

bool loopback_peer(int fd) { return loopback_address(fd).has_value(); }

// Loopback only: the names of the local domain resolve to 127.0.0.1, and a listener on every
// address would hand every running container's web port to anyone on the machine's network.
UniqueFd bind_listener(int family, std::uint16_t port) {
    UniqueFd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return {};
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // An empty descriptor tells start_front() that this family is not to be had; the socket itself
    // is closed on the way out.
    if (rc != 0 || ::listen(s.get(), 512) != 0) return {};
    return s;
}

// Accepts for ever. Failures never spin: running out of descriptors pauses inside the accept
// helper, any other failure pauses here. Peers that are not loopback and connections past the
// limit are closed before any thread is spent on them.
void accept_loop(int listener, const char* conn_name, const std::function<void(UniqueFd, Slot)>& serve) {
    for (;;) {
        auto c = util::socket::accept(listener);
        if (!c) {
            if (c.error().kind != Kind::would_block) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        auto peer = loopback_address(c->get());
        // Leaving the round early closes the accepted connection, as its descriptor is owned by
        // this pass of the loop.
        if (!peer) continue;
        auto slot = Slot::take(c->get(), *peer);
        if (!slot) continue;
        // For the request head only: a relayed connection may stay quiet for as long as it likes.
        if (!slot->time_left(c->get())) continue;
        // Descriptor and slot can only be moved, so they travel in a shared pair that keeps the
        // lambda copyable. If no thread starts, the pair goes away here, which closes the
        // connection and frees its place. The lambda may hold serve by reference because this loop
        // never returns.
        auto conn = std::make_shared<std::pair<UniqueFd, Slot>>(std::move(*c), std::move(*slot));
        (void)util::spawn_detached(conn_name, [conn, &serve] { serve(std::move(conn->first), std::move(conn->second)); });
    }
}

util::Result<std::uint16_t> start_front(std::uint16_t port, const char* accept_name, const char* conn_name,
                                        std::string_view variable, std::function<void(UniqueFd, Slot)> serve) {
    std::vector<UniqueFd> bound;
    for (int family : {AF_INET, AF_INET6})
        if (auto s = bind_listener(family, port)) bound.push_back(std::move(s));
    // One family is enough to go on, so a machine without IPv6 still gets its front; it fails only
    // when neither address could be bound.
    if (bound.empty()) return util::fail(Kind::addr_in_use, fmt::format("port {} is taken; set {}", port, variable));
    // Each accept thread keeps its own share of the handler, which therefore outlives this
    // function and the caller's copy.
    auto shared = std::make_shared<const std::function<void(UniqueFd, Slot)>>(std::move(serve));
    for (auto& s : bound) {
        // From here the accept loop owns the listener, as a plain number; if its thread does not
        // start, it has to be closed by hand.
        int fd = s.release();
        auto started = util::spawn_detached(accept_name, [fd, shared, conn_name] { accept_loop(fd, conn_name, *shared); });
        if (!started) {
            ::close(fd);
            return util::fail(started.error());
        }
    }
    return port;
}

// --- the request head -------------------------------------------------------------------------

enum class Head { complete, too_large, ended, failed };

// Reads until the blank line; `read` gives 0 at the end of the stream.
template <class Read>
Head read_head(std::string& buf, Read&& read) {
    buf.reserve(2048);
    char chunk[4096];
    for (;;) {
        auto n = read(std::span<char>(chunk, sizeof chunk));
        if (!n) return Head::failed;
        if (*n == 0) return Head::ended;
        buf.append(chunk, *n);
        // The whole buffer is searched, not just the new chunk, because the blank line may be
        // split between two reads. The buffer can also hold bytes from after the head, such as the
        // start of a body.
        if (head_end(buf)) return Head::complete;
        if (buf.size() > HEAD_LIMIT) return Head::too_large;
    }
}

// The head has been read: from here on the connection may be quiet for any length of time
// (WebSockets, server-sent events, long polls).
void end_head_timeout(int fd) {
    timeval none{.tv_sec = 0, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

// Answers the request itself (404, 502) or gives the relay the connection goes to.
std::optional<UniqueFd> decide(Backend& backend, Stream& client, const std::string& buf) {
    // The buffer must hold a complete head, as read_head() leaves it on Head::complete; otherwise
    // there is no value here to take.
    auto end = *head_end(buf);
    std::string host = host_of(std::string_view(buf).substr(0, end));
    // The lookup uses the tidied name, while the page for an unknown host shows the header as the
    // client sent it.
    auto target = backend.route(route_name(host));
    if (!target) {
        (void)respond(client, 404, "Not Found", not_found_page(host));
        return std::nullopt;
    }
    auto relay = backend.relay(*target, web_port(backend, *target));
    if (!relay) {
        (void)respond(client, 502, "Bad Gateway", "Zarv could not reach the container: " + escape(relay.error().text()));
        return std::nullopt;
    }
    // All that was read goes on, not just the head: body bytes that came in the same read exist
    // nowhere else and would be lost.
    if (!http::write(relay->get(), std::string_view(buf.data(), buf.size()))) return std::nullopt;
    return std::move(*relay);
}

// --- the HTTP front ---------------------------------------------------------------------------

void serve_plain(Backend& backend, UniqueFd client, Slot slot) {
    if (!loopback_peer(client.get())) return;
    int one = 1;
    if (::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return;
    std::string buf;
    FdStream out(client.get());
    auto read = [&](std::span<char> b) -> util::Result<std::size_t> {
        // Set again before each read with what is left, so a client that sends one byte at a time
        // cannot stretch its 30 seconds.
        if (!slot.time_left(client.get())) return util::fail(Kind::timed_out, "no request head in time");
        return util::read_some(client.get(), b);
    };
    switch (read_head(buf, read)) {
    case Head::complete: break;
    case Head::too_large: (void)respond(out, 431, "Request Header Fields Too Large", ""); return;
    default: return;
    }
    // First off the list, so the connection is no longer ended for a newcomer, then the time-out
    // is lifted; left in place, it would cut off a quiet relay.
    slot.head_done();
    end_head_timeout(client.get());
    auto relay = decide(backend, out, buf);
    if (!relay) return;
    // Each direction works on its own descriptors, so the upward thread can close its pair when it
    // is done while this thread still reads and writes the originals.
    UniqueFd up = ports::detail::dup_fd(relay->get());
    UniqueFd client_in = ports::detail::dup_fd(client.get());
    if (!up || !client_in) return;
    auto pair = std::make_shared<std::pair<UniqueFd, UniqueFd>>(std::move(client_in), std::move(up));
    // The upward copy gets a thread and the downward one stays here. When the client stops
    // sending, only the sending side towards the container is shut, so the answer can still come
    // back.
    auto upward = util::spawn("zarv-domain-up", [pair] {
        (void)ports::copy(pair->first.get(), pair->second.get());
        ::shutdown(pair->second.get(), SHUT_WR);
        pair->first.reset();
        pair->second.reset();
    });
    if (!upward) return;
    (void)ports::copy(relay->get(), client.get());
    ::shutdown(client.get(), SHUT_WR);
    // Waits for the client's side to end too, so the slot stays taken until both directions are
    // finished.
    upward->join();
}

// --- the HTTPS front --------------------------------------------------------------------------

using Ctx = std::shared_ptr<SSL_CTX>;

// Gives the oldest error in this thread's OpenSSL queue and empties the rest, so that a later
// failure is not reported with a left-over text.
std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "TLS error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

util::Result<Ctx> make_context() {
    Ctx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
        return util::fail(Kind::other, ssl_error_text());
    // Reads during the relay must come back after records that carry no data, not wait for more.
    SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_alpn_select_cb(
        ctx.get(),
        +[](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) -> int {
            // The list has the ALPN wire form, a length byte before each name: 8 for "http/1.1".
            // Only that protocol is offered because the head is read as HTTP/1 text; a client with
            // no match goes on without ALPN and is not refused.
            static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
            unsigned char* chosen = nullptr;
            if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
                return SSL_TLSEXT_ERR_NOACK;
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    net::tls::Certs::install(std::make_shared<net::tls::Certs>(), ctx.get());
    return ctx;
}

class TlsStream final : public Stream {
public:
    // The SSL object is borrowed; serve_tls() owns it and must outlive this stream.
    explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
    util::Result<void> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            // SSL_write takes an int, so larger input is cut to at most 1 GiB a turn, and the loop
            // goes on from what was taken.
            int w = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
            if (w <= 0) return util::fail(Kind::broken_pipe, ssl_error_text());
            bytes.remove_prefix(static_cast<std::size_t>(w));
        }
        return {};
    }

private:
    SSL* ssl_;
};

// Sends the closing alert and does not wait for the client's; the result does not matter, as the
// connection ends anyway.
void close_notify(SSL* ssl) { (void)SSL_shutdown(ssl); }

// Decrypted bytes, 0 at the client's clean end; a failure carries whether it was a protocol error.
struct TlsRead {
    int n = 0;
    int error = SSL_ERROR_NONE;
};
TlsRead tls_read(SSL* ssl, std::span<char> b) {
    // SSL_get_error() also looks at this thread's error queue, so an old entry would make a
    // harmless result look like a protocol error. For the same reason no other OpenSSL call may
    // come between the read and SSL_get_error().
    ERR_clear_error();
    int n = SSL_read(ssl, b.data(), static_cast<int>(b.size()));
    if (n > 0) return {n, SSL_ERROR_NONE};
    return {0, SSL_get_error(ssl, n)};
}

// One thread serves both directions, because an SSL object must not be read and written by two
// threads at once. The one buffer is enough, since what was read is written out before the next
// read.
void relay_tls(SSL* ssl, int client, int relay) {
    std::vector<char> buf(64 * 1024);
    bool client_open = true;
    auto client_ended = [&] {
        ::shutdown(relay, SHUT_WR);
        client_open = false;
    };
    // Passes one read of the client; false when the connection is over.
    auto from_client = [&](bool& more) {
        auto r = tls_read(ssl, std::span<char>(buf.data(), 8192));
        // False for a record that carried no data as well as for the client's end; the caller then
        // leaves the loop over pending bytes and goes back to poll.
        more = r.n > 0;
        if (r.n > 0) return bool(http::write(relay, std::string_view(buf.data(), static_cast<std::size_t>(r.n))));
        if (r.error == SSL_ERROR_WANT_READ || r.error == SSL_ERROR_WANT_WRITE) return true;
        if (r.error == SSL_ERROR_SSL) {
            close_notify(ssl);
            return false;
        }
        // The client will send no more but may still be reading, so just the sending side of the
        // relay is shut and the answer goes on.
        client_ended();
        return true;
    };
    for (;;) {
        // Bytes already decrypted inside OpenSSL do not show up in poll. A record of 16384 bytes
        // takes two reads of 8192; without this loop the second half would wait until the client
        // sent something else.
        while (client_open && SSL_pending(ssl) > 0) {
            bool more = false;
            if (!from_client(more)) return;
            if (!more) break;
        }
        pollfd fds[2] = {{.fd = relay, .events = POLLIN, .revents = 0}, {.fd = client, .events = POLLIN, .revents = 0}};
        // Once the client has ended, its socket would be reported ready every time, so only the
        // relay, first in the array, is watched.
        int rc = ::poll(fds, client_open ? 2 : 1, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (client_open && fds[1].revents != 0) {
            bool more = false;
            if (!from_client(more)) return;
        }
        if (fds[0].revents != 0) {
            // Any event counts, not just readable data: a hang-up or an error shows in this read
            // as an end or a failure, and that ends the connection.
            auto n = util::read_some(relay, buf);
            if (!n || *n == 0) {
                close_notify(ssl);
                return;
            }
            if (!TlsStream(ssl).write(std::string_view(buf.data(), *n))) return;
        }
    }
}

void serve_tls(Backend& backend, const Ctx& ctx, UniqueFd client, Slot slot) {
    if (!loopback_peer(client.get())) return;
    int one = 1;
    if (::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return;
    // Declared after the client parameter, so the SSL object is freed before its socket is closed.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), client.get()) != 1) return;
    ERR_clear_error();
    if (!slot.time_left(client.get()) || SSL_accept(ssl.get()) != 1) return;
    TlsStream out(ssl.get());
    std::string buf;
    auto read = [&](std::span<char> b) -> util::Result<std::size_t> {
        for (;;) {
            if (!slot.time_left(client.get())) return util::fail(Kind::timed_out, "no request head in time");
            auto r = tls_read(ssl.get(), b);
            if (r.n > 0) return static_cast<std::size_t>(r.n);
            if (r.error == SSL_ERROR_ZERO_RETURN) return 0;
            // Comes when the receive time-out has run out or a record held no data; the next round
            // asks time_left() again, which ends the wait once the deadline has passed.
            if (r.error == SSL_ERROR_WANT_READ) continue;
            return util::fail(Kind::other, "TLS read failed");
        }
    };
    switch (read_head(buf, read)) {
    case Head::complete: break;
    case Head::too_large:
        if (respond(out, 431, "Request Header Fields Too Large", "")) close_notify(ssl.get());
        return;
    // A client that closed in the proper way gets the closing alert in return; after a failed read
    // or a time-out the connection just ends.
    case Head::ended: close_notify(ssl.get()); return;
    case Head::failed: return;
    }
    slot.head_done();
    end_head_timeout(client.get());
    auto relay = decide(backend, out, buf);
    if (!relay) {
        close_notify(ssl.get());
        return;
    }
    relay_tls(ssl.get(), client.get(), relay->get());
}

// --- the engine as the fronts see it ----------------------------------------------------------

class EngineBackend final : public Backend {
public:
    explicit EngineBackend(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}
    std::optional<DomainTarget> route(std::string_view host) override { return engine_->route(host); }
    util::Result<std::vector<std::uint16_t>> listening(const std::string& id) override {
        auto l = engine_->listening(id);
        if (!l) return util::fail(Kind::other, "the container's listening ports are not known");
        return l->tcp;
    }
    util::Result<UniqueFd> relay(const DomainTarget& target, std::uint16_t port) override;

private:
    std::shared_ptr<engine::Engine> engine_;
};

util::Result<UniqueFd> EngineBackend::relay(const DomainTarget& target, std::uint16_t port) {
    auto link = ZARV_TRY(engine_->vm());
    auto stream = ZARV_TRY(ports::open_relay(*link, target.ip, port));
    return stream.release();
}

}  // namespace

// --- pure parts -------------------------------------------------------------------------------

std::uint16_t port_setting(const char* var, std::uint16_t fallback) {
    auto v = util::env(var);
    if (!v) return fallback;
    std::string_view s = *v;
    if (s.starts_with('+')) s.remove_prefix(1);
    // At most five digits, so the sum cannot overflow: 99999 is the largest. "+8080" gives 8080,
    // while "70000", "80a" and an empty value give the fallback.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
    unsigned n = 0;
    for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
    return n <= 65535 ? static_cast<std::uint16_t>(n) : fallback;
}

util::Result<void> respond(Stream& stream, int status, std::string_view reason, std::string_view body) {
    // The length is counted in bytes, and the body is sent as it stands, so callers must escape
    // text that came from outside.
    return stream.write(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                                    "Connection: close\r\n\r\n{}",
                                    status, reason, body.size(), body));
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string not_found_page(std::string_view host) {
    return fmt::format("<!doctype html><meta charset=utf-8><title>Zarv</title><body style=\"font:15px "
                       "-apple-system,sans-serif;margin:40px\"><h1>No running container for {}</h1>",
                       escape(host));
}

std::string route_name(std::string_view host) {
    // Takes the dots off the end of the name but keeps the port: "app.local.:8080" becomes
    // "app.local:8080". Without a colon the whole text is the name and the port part is empty.
    std::string_view name = host.substr(0, host.find(':'));
    std::string_view port = host.substr(name.size());
    while (name.ends_with('.')) name.remove_suffix(1);
    return std::string(name) + std::string(port);
}

// Lower is better: known web ports rank 0 to 13 in the order listed, unknown ports 14 and known
// non-web services 15, so an unknown port is tried before a database.
int preference(std::uint16_t port) {
    static constexpr std::uint16_t web[] = {80, 8080, 3000, 8000, 5000, 5173, 4200, 8888, 9000, 8081, 4000, 3001, 15672, 8443};
    static constexpr std::uint16_t backends[] = {5432, 3306, 6379, 27017, 5672, 4369, 25672, 9042, 11211, 1433, 1521, 2181};
    for (std::size_t i = 0; i < std::size(web); ++i)
        if (web[i] == port) return static_cast<int>(i);
    if (std::find(std::begin(backends), std::end(backends), port) != std::end(backends)) return 15;
    return 14;
}

namespace {
std::vector<std::uint16_t> by_preference(std::vector<std::uint16_t> ports) {
    // Equal ranks are ordered by number, which also puts duplicates side by side for unique().
    // {5432, 9999, 80, 1234, 80} becomes 80, 1234, 9999, 5432.
    std::sort(ports.begin(), ports.end(), [](auto a, auto b) { return std::pair(preference(a), a) < std::pair(preference(b), b); });
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}
}  // namespace

Candidates candidates(const DomainTarget& route) {
    if (route.http_port) return {{*route.http_port}, true};
    Candidates c;
    c.ports = by_preference(route.published);
    // A single published port settles the matter, even when exposed ports are added below; it
    // stays in front of them.
    c.final = c.ports.size() == 1;
    auto published = c.ports;
    // Published ports come before exposed ones whatever their rank: published 8080 with exposed 80
    // and 3000 gives 8080, 80, 3000.
    for (auto p : by_preference(route.exposed))
        if (std::find(published.begin(), published.end(), p) == published.end()) c.ports.push_back(p);
    return c;
}

namespace {
struct Seen {
    std::mutex mu;
    // The port chosen for each container id and when it was chosen; guarded by mu.
    std::map<std::string, std::pair<std::uint16_t, std::chrono::steady_clock::time_point>> choices;
};
Seen& seen() {
    static Seen s;
    return s;
}
}  // namespace

std::uint16_t web_port(Backend& backend, const DomainTarget& route) {
    auto c = candidates(route);
    if (!c.ports.empty() && c.final) return c.ports.front();
    // A lone exposed port is taken without asking the container, as there is nothing to choose
    // between.
    if (c.ports.size() == 1) return c.ports.front();
    using namespace std::chrono_literals;
    auto& cache = seen();
    {
        // The lock covers the lookup only and is free while the container is asked, so a slow
        // answer does not hold up requests for others. Two requests may then ask at the same time,
        // and the later one's choice stays.
        std::lock_guard lock(cache.mu);
        auto it = cache.choices.find(route.id);
        if (it != cache.choices.end() && std::chrono::steady_clock::now() - it->second.second < 10s) return it->second.first;
    }
    auto heard = backend.listening(route.id);
    // A failed query counts as nothing listening, and the port then chosen is remembered for 10
    // seconds like any other.
    std::vector<std::uint16_t> listening = heard ? *heard : std::vector<std::uint16_t>{};
    std::uint16_t port;
    if (!listening.empty()) {
        // The first candidate that is really listening wins: with candidates 80 and 3000 and
        // listeners 5432 and 3000 it is 3000. With no match the first candidate stands, and the
        // listeners' own ranking decides only when there are no candidates.
        auto hit = std::find_if(c.ports.begin(), c.ports.end(),
                                [&](auto p) { return std::find(listening.begin(), listening.end(), p) != listening.end(); });
        if (hit != c.ports.end()) port = *hit;
        else if (!c.ports.empty()) port = c.ports.front();
        else port = by_preference(listening).front();
    } else {
        port = c.ports.empty() ? 80 : c.ports.front();
    }
    std::lock_guard lock(cache.mu);
    auto now = std::chrono::steady_clock::now();
    // Old entries of every container go here, so the map does not keep growing with ids that are
    // no longer asked for.
    std::erase_if(cache.choices, [&](const auto& e) { return now - e.second.second >= 10s; });
    cache.choices[route.id] = {port, now};
    return port;
}

std::optional<std::size_t> head_end(std::string_view buffer) {
    auto at = buffer.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    // The place just after the blank line: in "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the match is at
    // 23 and the result is 27, the length of the head.
    return at + 4;
}

std::string host_of(std::string_view head) {
    while (!head.empty()) {
        auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The first colon must be at index 4, so "Host: app:8080" matches and keeps its port,
        // while "Host : app" does not. The first such line wins, and without one the name is
        // empty.
        if (line.find(':') == 4 && util::iequals(line.substr(0, 4), "host")) return std::string(util::trim(line.substr(5)));
    }
    return {};
}

// --- starts -----------------------------------------------------------------------------------

std::shared_ptr<Backend> engine_backend(std::shared_ptr<engine::Engine> engine) {
    return std::make_shared<EngineBackend>(std::move(engine));
}

util::Result<std::uint16_t> start(std::shared_ptr<Backend> backend, std::uint16_t port) {
    return start_front(port, "zarv-domains", "zarv-domain-conn", "ZARV_HTTP_PORT",
                       [backend](UniqueFd c, Slot s) { serve_plain(*backend, std::move(c), std::move(s)); });
}

util::Result<std::uint16_t> start_tls(std::shared_ptr<Backend> backend, std::uint16_t port) {
    // The context is made before any port is bound, so a failure here leaves no listener behind;
    // the handler's copy keeps it alive for later connections.
    auto ctx = ZARV_TRY(make_context());
    return start_front(port, "zarv-domains-tls", "zarv-domain-tls", "ZARV_HTTPS_PORT",
                       [backend, ctx](UniqueFd c, Slot s) { serve_tls(*backend, ctx, std::move(c), std::move(s)); });
}

util::Result<std::uint16_t> start(std::shared_ptr<engine::Engine> engine) {
    return start(engine_backend(std::move(engine)), port_setting("ZARV_HTTP_PORT", 80));
}

util::Result<std::uint16_t> start_tls(std::shared_ptr<engine::Engine> engine) {
    return start_tls(engine_backend(std::move(engine)), port_setting("ZARV_HTTPS_PORT", 443));
}

}  // namespace zarv::daemon::domains
