// HTTP/1.x messages: heads, bodies framed by Content-Length or chunked coding, read with bounds.
// Shared by the engine's API server and our blocking client; knows nothing of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// What follows a chunked body's last chunk.
enum class Trailer : std::uint8_t {
    lines,      // trailer lines up to an empty one
    two_bytes,  // exactly two bytes, whatever they are
    none,       // nothing: the body ends with the size line
};

// Which of several Transfer-Encoding or Content-Length headers decides the framing.
enum class Pick : std::uint8_t {
    all,    // every one counts: lengths must agree, the last coding decides
    first,
    last,
};

// The rules one reader follows. The defaults are the strict grammar the registry client and its
// test servers speak; `engine_request()` and `engine_response()` give the lenient rules of the
// engine's own API server and client.
struct Rules {
    std::size_t head_bytes = 64 * 1024;  // request or status line plus every header line
    std::size_t headers = 128;
    std::size_t chunk_line = 4096;       // a chunk-size line with its extensions
    std::size_t trailer_bytes = 16 * 1024;
    std::size_t body_bytes = std::size_t(-1);  // a body read whole with read_body
    // Lenient grammar: lines must be UTF-8; the start line is split at white space and its
    // version word is not read; header lines without a colon are skipped; a line blank after
    // trimming ends the head; lengths and chunk sizes may have a leading "+"; a coding counts
    // only as the whole value "chunked"; the two bytes after chunk data are not looked at.
    bool lenient = false;
    Pick pick = Pick::all;
    Trailer trailer = Trailer::lines;
    // The end of the stream ends a head, or a chunked body where a size line is due.
    bool eof_ends = false;
    // Error texts of the lenient grammar ("" keeps the strict module's own sentences).
    std::string_view bad_start = {};   // a start line that does not parse
    std::string_view bad_chunk = {};   // a chunk-size line that does not parse or is too long
    std::string_view head_cut = {};    // a head over its budget, or cut short by the stream's end
    std::string_view body_cut = {};    // the stream ended inside a body
    std::string_view too_large = {};   // a body over body_bytes
};

// The engine API server's request rules: 65,536 bytes of head, 64 bytes per chunk-size line,
// 8 MiB per buffered body, the first Transfer-Encoding and Content-Length only.
Rules engine_request();
// The engine client's answer rules: the later header wins, the stream's end may end a head or
// a chunked body, no trailer is read.
Rules engine_response();

// Parse a complete head (up to and including the empty line). Lines may end in CRLF or LF.
// Errors are of kind invalid_data with a sentence naming the fault. Under lenient rules the
// request's `minor` is not read (1) and a response's status may carry a leading "+".
util::Result<RequestHead> parse_request_head(std::string_view text, const Rules& rules = {});
util::Result<ResponseHead> parse_response_head(std::string_view text, const Rules& rules = {});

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

// Reads one head (through its empty line) and consumes it. The stream ending before any byte is
// kind unexpected_eof "connection closed before a message head"; inside the head, also
// unexpected_eof; a head above rules.head_bytes is refused (invalid_data).
util::Result<std::string> read_head(Reader& reader, const Rules& rules = {});

enum class Framing : std::uint8_t { none, length, chunked, close };

struct BodyFrame {
    Framing framing = Framing::none;
    std::uint64_t length = 0;  // for Framing::length
};

// How a response body is delimited, for a request of `method`.
util::Result<BodyFrame> response_framing(const ResponseHead& head, std::string_view method, const Rules& rules = {});
// How a request body is delimited; a request that is neither chunked nor sized has none.
// Both Transfer-Encoding and Content-Length, or an unknown coding, are refused.
util::Result<BodyFrame> request_framing(const RequestHead& head, const Rules& rules = {});

// Content-Length as a number: decimal digits only, repeated values must agree, no overflow.
util::Result<std::uint64_t> parse_content_length(const Headers& headers);
// Lenient: the chosen header's value, decimal with an optional "+"; none when absent or unreadable.
std::optional<std::uint64_t> lenient_content_length(const Headers& headers, Pick pick);

// Reads one body by its framing. Never allocates what the peer announces.
class BodyReader {
public:
    explicit BodyReader(BodyFrame frame = {}, Rules rules = {});
    // At most out.size() bytes of the body; 0 once the body has ended (then done() is true).
    // An empty `out` reads through size lines to the next data without taking any.
    util::Result<std::size_t> read(Reader& reader, std::span<char> out);
    bool done() const { return state_ == State::done; }
    // Bytes of payload delivered so far.
    std::uint64_t delivered() const { return delivered_; }
    // Bytes announced and not yet delivered: of the sized body or of the current chunk.
    std::uint64_t pending() const { return state_ == State::data || state_ == State::body ? left_ : 0; }

private:
    enum class State : std::uint8_t { size_line, data, data_end, trailers, body, done };
    util::Result<void> next_chunk(Reader& reader);
    util::Result<void> skip_trailers(Reader& reader);

    BodyFrame frame_;
    Rules rules_;
    State state_;
    std::uint64_t left_ = 0;  // bytes left of the sized body or of the current chunk
    std::uint64_t delivered_ = 0;
};

// A whole body in memory, refused with rules.too_large (kind too_large) beyond rules.body_bytes
// before any of the excess is read.
util::Result<std::string> read_body(Reader& reader, BodyFrame frame, const Rules& rules = {});

// A file descriptor as a Source: a socket or a pipe.
class FdSource final : public Source {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    util::Result<std::size_t> read_some(std::span<char> buf) override;

private:
    int fd_;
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
