// One API request as the connection thread reads it, and the bodies handlers stream themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http1/message.hpp"
#include "util/error.hpp"

namespace zarv::daemon::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // as sent, case kept
    std::string path;    // before "?", the API version prefix removed, not percent-decoded
    Pairs pairs;         // the query string's pairs in order, percent-decoded, duplicates kept
    http1::Headers headers;
    std::string body;    // empty when the handler streams the body itself
    // Set when the reader answers the request itself (413 for a body over the limit, 400 for
    // a length that does not parse); such a request is not routed and its connection closes.
    std::uint16_t refused = 0;
    std::string refusal;

    // The first query pair named `name` is "true", "True" or "1".
    bool flag(std::string_view name) const;
    std::optional<std::string> query(std::string_view name) const;
    std::vector<std::string> queries(std::string_view name) const;
    // The first header of that name, case ignored; null when absent.
    const std::string* header(std::string_view name) const { return http1::find_header(headers, name); }
};

// "%2F" → "/", "+" → " "; a "%" without two hexadecimal digits stays; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

// The path without an API version prefix: "/v1.47/info" → "/info"; "/volumes" and "/v1.47" stay.
std::string_view strip_version(std::string_view path);

// The reader's rules for heads and buffered bodies; streamed bodies differ only where a body
// the handler reads may be of any size and ends with trailer lines.
http1::Rules request_rules();
http1::Rules streamed_rules();

// Reads the next request from the connection: the head through its 65,536-byte budget, then the
// body into memory unless `streams` says the handler reads it. None when the client closed the
// connection before a request line. A body too large or a Content-Length that does not parse
// gives a request marked `refused`; any error means the connection is to be closed unanswered.
util::Result<std::optional<Request>> read_request(http1::Reader& reader,
                                                  bool (*streams)(std::string_view method, std::string_view path));

// How much of a body a handler that answers early reads and drops to keep the connection.
inline constexpr std::size_t DRAIN_LIMIT = std::size_t{1} << 20;

// A request body read on demand from the connection.
class Body {
public:
    Body(const http1::Headers& headers, http1::Reader& reader);
    // At most buf.size() bytes; 0 at the end of the body.
    util::Result<std::size_t> read(std::span<char> buf);
    // Exactly buf.size() bytes, else "failed to fill whole buffer".
    util::Result<void> read_exact(std::span<char> buf);
    util::Result<std::string> read_all();
    // Reads and drops what is left, up to `limit` bytes: true when the body has then been read
    // to its end (the connection can serve the next request), false when more is left or the
    // read failed.
    bool drain(std::size_t limit);
    bool done() const { return body_.done(); }

private:
    http1::Reader* reader_;
    http1::BodyReader body_;
};

}  // namespace zarv::daemon::http
