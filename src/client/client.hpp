// The engine client: small HTTP/1.1 requests over the engine's unix socket.
#pragma once

#include <cstdint>
#include <filesystem>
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

struct Response {
    std::string body;
    std::uint16_t status = 0;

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
    explicit Reader(int fd) : src_(fd), reader_(src_, 8192) {}
    http1::Reader& buffered() { return reader_; }

private:
    friend util::Result<Head> head(Reader& r);
    friend util::Result<std::optional<std::string>> chunk(Reader& r);
    http1::FdSource src_;
    http1::Reader reader_;
    http1::BodyReader chunks_{{http1::Framing::chunked, 0}, http1::engine_response()};
};

util::Result<Head> head(Reader& r);
// One chunk's data; nothing at the end of the body.
util::Result<std::optional<std::string>> chunk(Reader& r);

// One request on a fresh connection. `extra` holds complete header lines ending "\r\n".
util::Result<Response> send(std::string_view method, std::string_view path,
                            const std::optional<nlohmann::json>& body = std::nullopt,
                            std::string_view extra = {});

// GET that must answer 2xx; the body as JSON (null when it is not JSON).
util::Result<nlohmann::json> get(std::string_view path);
// The same, marked as background polling so it does not count as the user's activity.
util::Result<nlohmann::json> get_background(std::string_view path);

// A streaming answer, positioned at the start of its chunked body.
class Stream {
public:
    static util::Result<Stream> open(std::string_view path);
    util::Result<std::optional<std::string>> chunk() { return client::chunk(*reader_); }
    // The connection, for a duplicate another thread may shut down to end a blocked read.
    int fd() const { return fd_.get(); }

private:
    explicit Stream(util::UniqueFd fd) : fd_(std::move(fd)), reader_(std::make_unique<Reader>(fd_.get())) {}
    util::UniqueFd fd_;
    std::unique_ptr<Reader> reader_;
};

struct ExecResult {
    std::int64_t exit_code = -1;
    std::string output;
};

util::Result<ExecResult> exec(std::string_view container, std::span<const std::string> command);

// The docker CLI: on PATH, in the bundle, or where the app installs it.
std::optional<std::filesystem::path> docker_cli();

}  // namespace zarv::client
