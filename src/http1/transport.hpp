// The client's connector chain: transports, the time-outs handed to them, connectors, the resolver.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "http1/url.hpp"
#include "util/error.hpp"

namespace http1 {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// What the client allows for one wait on a transport: the time left of the current step, the
// per-read and per-write limits, and the step's name for the time-out error.
struct Timeout {
    std::optional<Clock::time_point> deadline;  // end of the current step
    std::optional<Duration> per_read;
    std::optional<Duration> per_write;
    std::string_view step = "receive response";
};

// The time-out error of a step: kind timed_out, "{step} timed out".
util::Error timeout_error(std::string_view step);

// A connected byte stream: TCP, TLS over a transport, a CONNECT tunnel.
class Transport {
public:
    virtual ~Transport() = default;
    // One read; 0 is the end of the stream.
    virtual util::Result<std::size_t> read(std::span<char> buf, const Timeout& timeout) = 0;
    // Sends every byte.
    virtual util::Result<void> write(std::string_view data, const Timeout& timeout) = 0;
    // Whether an idle connection can carry another request.
    virtual bool is_open() = 0;
    virtual bool secure() const { return false; }
    // The connection goes back to the pool: drop every tie to the request that used it.
    virtual void released() {}
    virtual std::string peer() const { return {}; }
};

// Something the client can shut down from outside (a pooled socket, when its agent goes away).
class Shutdown {
public:
    virtual ~Shutdown() = default;
    virtual void shutdown() = 0;
};

// Where connectors register each socket they open, so the owner of the pool can close them.
class ShutdownRegistry {
public:
    util::Result<void> add(std::weak_ptr<Shutdown> handle);
    void shutdown_all();

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<Shutdown>> handles_;
};

struct Address {
    sockaddr_storage storage{};
    socklen_t len = 0;

    int family() const { return storage.ss_family; }
    std::string text() const;  // "1.2.3.4:80", "[::1]:80"
    static std::optional<Address> from_ip(std::string_view ip, std::uint16_t port);
};

struct Config;

struct ConnectDetails {
    const Url& target;
    std::span<const Address> addrs;          // at most 16, in the resolver's order; empty through a proxy
    std::optional<Duration> connect_limit;   // for the whole connect step
    const Config& config;
    ShutdownRegistry& shutdowns;
};

// One link of the chain: given what the previous link made (or nothing), hands on a transport.
class Connector {
public:
    virtual ~Connector() = default;
    virtual util::Result<std::unique_ptr<Transport>> connect(const ConnectDetails& details,
                                                             std::unique_ptr<Transport> prev) const = 0;
};

// The addresses of a host (an IP literal gives itself). `overrides` maps host names to IP texts
// and wins over the system resolver.
util::Result<std::vector<Address>> resolve(
    std::string_view host, std::uint16_t port,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& overrides);

}  // namespace http1
