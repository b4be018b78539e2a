// HTTP/1.x messages: heads, bodies framed by Content-Length or chunked coding, read with bounds.
// Shared by the engine's API server and our blocking client; knows nothing of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace http1 {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// The first value of a header, its name compared without regard to case; null when absent.
const std::string* find_header(const Headers& headers, std::string_view name);
// Every value of a header, in order.
std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name);
// Whether a comma-separated header (Connection, Transfer-Encoding) holds `token`, case ignored.
bool header_has_token(const Headers& headers, std::string_view name, std::string_view token);

struct RequestHead {
    std::string method;
    std::string target;
    int minor = 1;  // HTTP/1.minor
    Headers headers;
};

struct ResponseHead {
    int minor = 1;
    std::uint16_t status = 0;
    std::string reason;
    Headers headers;
};

struct Limits {
    std::size_t head_bytes = 64 * 1024;  // request or status line plus every header line
    std::size_t headers = 128;
    std::size_t chunk_line = 4096;       // a chunk-size line with its extensions
    std::size_t trailer_bytes = 16 * 1024;
};

// Parse a complete head (up to and including the empty line). Lines may end in CRLF or LF.
// Errors are of kind invalid_data with a sentence naming the fault.
util::Result<RequestHead> parse_request_head(std::string_view text, const Limits& limits = {});
util::Result<ResponseHead> parse_response_head(std::string_view text, const Limits& limits = {});

// Where the bytes come from: a socket, a TLS stream, a test's string.
class Source {
public:
    virtual ~Source() = default;
    // One read of at most buf.size() bytes; 0 means the end of the stream.
    virtual util::Result<std::size_t> read_some(std::span<char> buf) = 0;
};

// A read buffer over a Source. Bytes read past a message stay buffered for the next one.
class Reader {
public:
    explicit Reader(Source& source, std::size_t chunk = 64 * 1024) : source_(&source), chunk_(chunk) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::string_view buffered() const { return std::string_view(buf_).substr(pos_); }
    void consume(std::size_t n);
    // Reads once more from the source into the buffer; false at the end of the stream.
    util::Result<bool> fill();
    // Buffered bytes first, else one read from the source straight into `out`.
    util::Result<std::size_t> read_some(std::span<char> out);
    void set_source(Source& source) { source_ = &source; }

private:
    Source* source_;
    std::size_t chunk_;
    std::string buf_;
    std::size_t pos_ = 0;
};

// Reads one head (through its empty line) and consumes it. The stream ending inside the head is
// kind unexpected_eof; a head above limits.head_bytes is refused (invalid_data).
util::Result<std::string> read_head(Reader& reader, const Limits& limits = {});

enum class Framing : std::uint8_t { none, length, chunked, close };

struct BodyFrame {
    Framing framing = Framing::none;
    std::uint64_t length = 0;  // for Framing::length
};

// How a response body is delimited, for a request of `method`.
util::Result<BodyFrame> response_framing(const ResponseHead& head, std::string_view method);
// How a request body is delimited; a request that is neither chunked nor sized has none.
// Both Transfer-Encoding and Content-Length, or an unknown coding, are refused.
util::Result<BodyFrame> request_framing(const RequestHead& head);

// Content-Length as a number: decimal digits only, repeated values must agree, no overflow.
util::Result<std::uint64_t> parse_content_length(const Headers& headers);

// Reads one body by its framing. Never allocates what the peer announces.
class BodyReader {
public:
    explicit BodyReader(BodyFrame frame = {}, Limits limits = {});
    // At most out.size() bytes of the body; 0 once the body has ended (then done() is true).
    util::Result<std::size_t> read(Reader& reader, std::span<char> out);
    bool done() const { return state_ == State::done; }
    // Bytes of payload delivered so far.
    std::uint64_t delivered() const { return delivered_; }

private:
    enum class State : std::uint8_t { size_line, data, data_end, trailers, body, done };
    util::Result<void> next_chunk(Reader& reader);
    util::Result<void> skip_trailers(Reader& reader);

    BodyFrame frame_;
    Limits limits_;
    State state_;
    std::uint64_t left_ = 0;  // bytes left of the sized body or of the current chunk
    std::uint64_t delivered_ = 0;
};

// Writing.
std::string request_head(std::string_view method, std::string_view target, const Headers& headers);
std::string response_head(std::uint16_t status, std::string_view reason, const Headers& headers,
                          int minor = 1);
// One chunk of chunked coding; the empty text gives the last chunk "0\r\n\r\n".
std::string chunk(std::string_view data);

// The usual reason phrase of a status ("OK", "Not Found"), or "" when unknown.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace http1
