// The container-domain fronts: HTTP and HTTPS listeners on the Mac that read the first request
// head of a connection, find the running container its Host names and relay the connection,
// unchanged, to the container's web port inside the VM.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/engine/engine.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv::daemon::domains {

// What the fronts need of the engine; the daemon's is made from the engine, tests bring their own.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::optional<engine::DomainTarget> route(std::string_view host) = 0;
    // The TCP ports the container listens on.
    virtual util::Result<std::vector<std::uint16_t>> listening(const std::string& id) = 0;
    // A raw byte stream to the container's address and port.
    virtual util::Result<util::UniqueFd> relay(const engine::DomainTarget& target, std::uint16_t port) = 0;
};

std::shared_ptr<Backend> engine_backend(std::shared_ptr<engine::Engine> engine);

// Connections served at once by both fronts together. A slow client can hold some of those still
// waiting for their request head but never the fronts: past HEADS_PER_PEER waiting from its address,
// or HEADS from all, the oldest waiting one (of that address first) is ended for the newcomer, and so
// is the oldest waiting one when all are taken. Only when every connection is past its head is a new
// one closed as it is accepted. A head must come within 30 seconds of the accept, however it trickles.
inline constexpr std::size_t MAX_CONNECTIONS = 1024;
inline constexpr std::size_t HEADS_PER_PEER = 64;
inline constexpr std::size_t HEADS = 256;

// The port a front listens on: `var` as a decimal number (an optional "+"), else `fallback`.
std::uint16_t port_setting(const char* var, std::uint16_t fallback);

// The HTTP front on ZARV_HTTP_PORT (80) and the HTTPS front on ZARV_HTTPS_PORT (443); the port
// they listen on.
util::Result<std::uint16_t> start(std::shared_ptr<engine::Engine> engine);
util::Result<std::uint16_t> start_tls(std::shared_ptr<engine::Engine> engine);
util::Result<std::uint16_t> start(std::shared_ptr<Backend> backend, std::uint16_t port);
util::Result<std::uint16_t> start_tls(std::shared_ptr<Backend> backend, std::uint16_t port);

// One client connection, plain or TLS, as the answers are written to it.
class Stream {
public:
    virtual ~Stream() = default;
    virtual util::Result<void> write(std::string_view bytes) = 0;
};

// Writes one whole "Connection: close" HTML answer.
util::Result<void> respond(Stream& stream, int status, std::string_view reason, std::string_view body);

std::string escape(std::string_view text);
// The "no running container" page. It names no other container: any local user can ask.
std::string not_found_page(std::string_view host);
// The Host value as the route lookup takes it: the name without trailing dots (as a server
// name is taken), the port suffix kept.
std::string route_name(std::string_view host);

// Lower comes first; equal numbers by port number.
int preference(std::uint16_t port);
struct Candidates {
    std::vector<std::uint16_t> ports;
    bool final = false;
};
Candidates candidates(const engine::DomainTarget& route);
// The container port a connection goes to; several candidates (or none) are settled by what the
// container listens on, and that choice is kept for 10 seconds.
std::uint16_t web_port(Backend& backend, const engine::DomainTarget& route);

// Where the head of a request ends (after its blank line), or nothing yet.
std::optional<std::size_t> head_end(std::string_view buffer);
// The value of the first Host line of a head; empty without one.
std::string host_of(std::string_view head);

}  // namespace zarv::daemon::domains
