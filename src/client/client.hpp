// The engine client: small HTTP/1.1 requests over the engine's unix socket, for the commands and
// the app. Every request to the engine is written here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http1/message.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv::client {

// Polling that must not count as the user's activity (the engine's idle sleep ignores it).
inline constexpr std::string_view BACKGROUND = "X-Zarv-Background: 1\r\n";
// The upgrade asked for when an exec starts: the connection then carries the command's raw output.
inline constexpr std::string_view UPGRADE = "Connection: Upgrade\r\nUpgrade: tcp\r\n";

// How long and how much one request may take.
struct Bounds {
    std::chrono::milliseconds connect{0};  // a connect waiting for the backlog; zero waits as the kernel does
    std::chrono::seconds read{120};        // each read; zero waits for ever
    // The whole answer, when given: a stuck engine cannot hold the thread longer.
    std::optional<std::chrono::seconds> deadline;
    std::size_t body_bytes = std::size_t(-1);  // an answer read whole
};
// The app's: a stuck or flooding engine cannot hold one of its threads or its memory.
inline constexpr Bounds APP{std::chrono::seconds(5), std::chrono::seconds(120), std::chrono::seconds(120), 64u << 20};

// One request's bytes: the request line, "Host: {host}", `lines` (complete header lines ending
// "\r\n", in order) and, when there is a body, Content-Type and Content-Length before it.
struct Request {
    std::string_view method = "GET";
    std::string_view path;
    std::string_view lines;
    std::optional<std::string_view> body;  // none: neither of the two body headers
    std::string_view host = "zarv";
};
std::string request_text(const Request& r);
// The lines of an ordinary request: "Connection: close", `extra`, then the thread's operation id.
std::string call_lines(std::string_view extra);

struct Response {
    std::string body;
    std::uint16_t status = 0;

    bool ok() const { return status >= 200 && status <= 299; }
    // The error text of a failed answer: its "message", else the body as text.
    static std::string error(std::string_view body);
};

struct Head {
    std::optional<std::uint64_t> content_length;
    std::uint16_t status = 0;
    bool chunked = false;
};

// A buffered reader over a connection, 8 KiB at a time, with the state of the chunked body
// being read. The engine's answers are read by the one HTTP/1 module under its engine rules.
class Reader {
public:
    explicit Reader(int fd, std::optional<std::chrono::steady_clock::time_point> deadline = {});
    http1::Reader& buffered() { return reader_; }

private:
    friend util::Result<Head> head(Reader& r);
    friend util::Result<std::optional<std::string>> chunk(Reader& r);
    std::unique_ptr<http1::Source> src_;
    http1::Reader reader_;
    http1::BodyReader chunks_{{http1::Framing::chunked, 0}, http1::engine_response()};
};

util::Result<Head> head(Reader& r);
// One chunk's data; nothing at the end of the body.
util::Result<std::optional<std::string>> chunk(Reader& r);

// One connection to the engine (or, for the benchmark, to another engine's socket) with its reader.
class Conn {
public:
    static util::Result<Conn> open(const Bounds& bounds = {});
    static util::Result<Conn> open(const std::filesystem::path& socket, const Bounds& bounds = {});
    util::Result<void> write(const Request& r);
    util::Result<Head> head() { return client::head(*reader_); }
    util::Result<std::optional<std::string>> chunk() { return client::chunk(*reader_); }
    // Everything up to the end of the stream, the buffered bytes first.
    util::Result<std::string> rest();
    http1::Reader& buffered() { return reader_->buffered(); }
    // The connection, for a duplicate another thread may shut down to end a blocked read.
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

private:
    Conn(util::UniqueFd fd, std::optional<std::chrono::steady_clock::time_point> deadline)
        : fd_(std::move(fd)), reader_(std::make_unique<Reader>(fd_.get(), deadline)) {}
    util::UniqueFd fd_;
    std::unique_ptr<Reader> reader_;
};

// One request on a fresh connection; the answer whatever its status. `extra` holds complete
// header lines ending "\r\n".
util::Result<Response> send(std::string_view method, std::string_view path,
                            const std::optional<nlohmann::json>& body = std::nullopt, std::string_view extra = {},
                            const Bounds& bounds = {});
// The same, failing on a status outside 200-299 with the answer's error text.
util::Result<Response> send_ok(std::string_view method, std::string_view path,
                               const std::optional<nlohmann::json>& body = std::nullopt, std::string_view extra = {},
                               const Bounds& bounds = {});

// GET that must answer 2xx; the body as JSON (null when it is not JSON).
util::Result<nlohmann::json> get(std::string_view path, const Bounds& bounds = {});
// The same, marked as background polling so it does not count as the user's activity.
util::Result<nlohmann::json> get_background(std::string_view path, const Bounds& bounds = {});

// The four calls above under fixed bounds; the app makes its requests through `client::app`.
class Calls {
public:
    constexpr explicit Calls(Bounds bounds) : bounds_(bounds) {}
    util::Result<Response> send(std::string_view method, std::string_view path,
                                const std::optional<nlohmann::json>& body = std::nullopt,
                                std::string_view extra = {}) const {
        return client::send(method, path, body, extra, bounds_);
    }
    util::Result<Response> send_ok(std::string_view method, std::string_view path,
                                   const std::optional<nlohmann::json>& body = std::nullopt,
                                   std::string_view extra = {}) const {
        return client::send_ok(method, path, body, extra, bounds_);
    }
    util::Result<nlohmann::json> get(std::string_view path) const { return client::get(path, bounds_); }
    util::Result<nlohmann::json> get_background(std::string_view path) const {
        return client::get_background(path, bounds_);
    }

private:
    Bounds bounds_;
};
inline constexpr Calls app{APP};

// A streaming answer (logs, events), positioned at the start of its chunked body.
class Stream {
public:
    // Without a read time-out: a stream may stay quiet for any time.
    static util::Result<Stream> open(std::string_view path, std::string_view extra = {},
                                     std::chrono::milliseconds connect = {});
    util::Result<std::optional<std::string>> chunk() { return conn_.chunk(); }
    int fd() const { return conn_.fd(); }

private:
    explicit Stream(Conn conn) : conn_(std::move(conn)) {}
    Conn conn_;
};

// Starts a created exec on a connection of its own, `lines` (UPGRADE and what the caller adds, in
// order) before the body; past an answer of 200 or 101, the connection carries the raw output.
util::Result<Conn> start_exec(std::string_view id, std::string_view lines = UPGRADE, const Bounds& bounds = {});

struct ExecResult {
    std::int64_t exit_code = -1;
    std::string output;
};

util::Result<ExecResult> exec(std::string_view container, std::span<const std::string> command);

// The docker CLI: on PATH, in the bundle, or where the app installs it.
std::optional<std::filesystem::path> docker_cli();

}  // namespace zarv::client
