// A TLS client connection to the sharing service, driven over memory buffers so that one thread can
// wait for the socket's bytes while others write whole frames: every write of a frame and every
// processing of received bytes happens under the connection's lock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "share/rest.hpp"
#include "share/settings.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

typedef struct ssl_st SSL;

namespace zarv::share {

class Link {
public:
    Link(util::UniqueFd sock, SSL* ssl) : sock_(std::move(sock)), ssl_(ssl) {}
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int fd() const { return sock_.get(); }
    // The application protocol the server chose; empty when none.
    std::string alpn() const;

    // Under the lock: hands all bytes to the TLS engine and writes every record it makes to the
    // socket before the lock is let go, so writes of different threads never interleave.
    util::Result<void> write_all(std::string_view plain);
    // Under the lock: hands received bytes to the engine, appends every plaintext byte it has to
    // `plain` and writes what the engine wants to send. The end of the peer's data (close notify) is
    // reported as `closed`.
    struct Fed {
        bool closed = false;
    };
    util::Result<Fed> feed(std::string_view cipher, std::string& plain);
    // One receive on the socket (within its receive time-out), through the engine into `plain`;
    // false once the peer's data has ended. For callers that read on the one thread that writes.
    util::Result<bool> read(std::string& plain);
    // Shuts the socket down both ways (the descriptor stays open).
    void shutdown();

    // Used by the handshake only.
    SSL* ssl() const { return ssl_; }
    util::Result<void> flush_locked();

private:
    util::UniqueFd sock_;
    SSL* ssl_;
    std::mutex mu_;
    bool failed_ = false;
    std::string failure_;
};

// The TCP connection and TLS handshake with the service: the first address of `connect` that
// answers within 10 seconds, no-delay, a 10-second receive time-out, `host` as the TLS server name
// and one application-protocol name offered.
util::Result<std::shared_ptr<Link>> dial(const Server& server, std::string_view alpn);

// The first address of host:port ("[::1]:80" for IPv6) that answers within `per_address`.
util::Result<util::UniqueFd> connect_tcp(std::string_view hostport, std::chrono::milliseconds per_address);
// Every byte on a socket (no SIGPIPE), retrying on EINTR and short writes.
util::Result<void> send_all(int fd, std::string_view data);

// The host:port dialled for a server.
std::string connect_text(const Server& server);

// A duplicate of a descriptor numbered 3 or more, closed on exec.
util::Result<util::UniqueFd> dup_fd(int fd);

}  // namespace zarv::share
