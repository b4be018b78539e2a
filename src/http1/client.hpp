// A blocking HTTP/1.1 client: a connector chain (CONNECT proxy, the program's TCP link, TLS), a
// pool of idle connections with a re-use check, redirects, and bounded body reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http1/message.hpp"
#include "http1/proxy.hpp"
#include "http1/transport.hpp"
#include "http1/url.hpp"
#include "util/error.hpp"

namespace http1 {

class TlsContext;

struct Config {
    std::string user_agent;
    std::optional<Duration> connect_timeout;
    std::optional<Duration> per_read;   // each single read wait
    std::optional<Duration> per_write;  // each single write wait
    std::size_t max_idle = 32;
    std::size_t max_idle_per_host = 8;
    Duration idle_age = std::chrono::seconds(90);
    int max_redirects = 10;
    std::optional<Proxy> proxy;
    bool nodelay = true;
    std::size_t input_buffer = 128 * 1024;
    std::size_t output_buffer = 128 * 1024;
    // The TCP link of the chain; the program supplies it (it brings its own transport).
    std::shared_ptr<const Connector> tcp;
    // Host name → IP addresses, ahead of the system resolver.
    std::vector<std::pair<std::string, std::vector<std::string>>> resolve;
    // Extra trusted roots (PEM), beside the built-in ones; empty for none.
    std::string extra_ca_file;
};

// A request body: none, bytes in memory, or a file sent from its start.
struct Body {
    std::string bytes;
    std::optional<std::filesystem::path> file;
    // The file's expected length; the send fails when the file holds another number of bytes.
    std::uint64_t file_size = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    Body body;
    bool follow_redirects = true;
};

class Pool;
struct Conn;

class Response {
public:
    Response();
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    std::uint16_t status = 0;
    std::string reason;
    Headers headers;
    std::string url;  // the URL that answered, after redirects

    const std::string* header(std::string_view name) const { return find_header(headers, name); }
    // The header's value when it holds only visible ASCII (and blanks, tabs); else "".
    std::string header_text(std::string_view name) const;

    // The next bytes of the body; 0 at its end, when the connection goes back to the pool.
    util::Result<std::size_t> read(std::span<char> buf);
    // The whole body, which must stay below `limit` bytes: a body that reaches it fails with
    // "the response body is larger than request limit: {limit}".
    util::Result<std::string> read_to_string(std::size_t limit);
    // Reads and drops the body (at most `limit` bytes) so the connection can serve again.
    void drain(std::size_t limit = 65536);

private:
    friend class Agent;
    void finish_body();

    std::unique_ptr<Conn> conn_;
    std::weak_ptr<Pool> pool_;
    BodyReader body_;
    bool reusable_ = false;
};

// The body limit error text.
util::Error body_limit_error(std::uint64_t limit);

class Agent {
public:
    // Fails only when the TLS context cannot be made (an unreadable extra trust file).
    static util::Result<std::shared_ptr<Agent>> make(Config config);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Sends the request and reads the answer's head. Every status is a response; only transport
    // failures are errors. Redirects of GET and HEAD are followed (at most config.max_redirects);
    // Authorization is dropped when a redirect leaves the host or goes from https to http.
    util::Result<Response> send(Request request);

    const Config& config() const { return config_; }
    // Idle connections held now (for tests).
    std::size_t idle_count() const;

private:
    explicit Agent(Config config);
    util::Result<std::unique_ptr<Conn>> connect(const Url& url);
    util::Result<std::unique_ptr<Transport>> open_chain(const Url& url, bool use_proxy, const Timeout& timeout);
    util::Result<Response> send_once(const Request& request, const Url& url);
    std::string pool_key(const Url& url) const;

    Config config_;
    std::shared_ptr<TlsContext> tls_;
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<ShutdownRegistry> shutdowns_;
};

}  // namespace http1
