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

#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv::client {

struct Response {
    std::string body;
    std::uint16_t status = 0;

    // The error text of a failed answer: its "message", else the body as text.
    static std::string error(std::string_view body);
};

// A buffered reader over a connection, 8 KiB at a time.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    // One line including its "\n"; empty at the end of the stream.
    util::Result<std::string> line();
    util::Result<void> exact(std::span<char> out);
    // Up to out.size() bytes; 0 at the end of the stream.
    util::Result<std::size_t> some(std::span<char> out);
    int fd() const { return fd_; }

private:
    util::Result<bool> fill();

    int fd_;
    std::vector<char> buf_ = std::vector<char>(8192);
    std::size_t pos_ = 0, end_ = 0;
};

struct Head {
    std::optional<std::uint64_t> content_length;
    std::uint16_t status = 0;
    bool chunked = false;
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

private:
    Stream(util::UniqueFd fd) : fd_(std::move(fd)), reader_(std::make_unique<Reader>(fd_.get())) {}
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
