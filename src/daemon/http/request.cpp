/*
 * Reads one API request at a time from a connection and gives handlers a way to read large bodies
 * themselves. read_request parses the head, fills a Request, and then either buffers the body,
 * leaves it unread for the handler, or marks the request refused. For an unread body the handler
 * builds a Body from the request's headers and the same reader, which continues where the head
 * ended. The body must be read to its end before the next request is parsed, or its bytes would be
 * taken for a new head.
 */
#include "daemon/http/request.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace zarv::daemon::http {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The pointer refers into pairs and is valid while that vector is unchanged.
const std::pair<std::string, std::string>* first_pair(const Pairs& pairs, std::string_view name) {
    for (const auto& p : pairs)
        if (p.first == name) return &p;
    return nullptr;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its name or value.
// "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
Pairs parse_query(std::string_view q) {
    Pairs out;
    while (!q.empty()) {
        std::size_t amp = q.find('&');
        std::string_view piece = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) out.emplace_back(percent_decode(piece), std::string());
        else out.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
    return out;
}

}  // namespace

// The first pair decides: "x=0&x=1" is false. An absent name and a bare "x" are false too.
bool Request::flag(std::string_view name) const {
    const auto* p = first_pair(pairs, name);
    return p && (p->second == "true" || p->second == "True" || p->second == "1");
}

std::optional<std::string> Request::query(std::string_view name) const {
    const auto* p = first_pair(pairs, name);
    if (!p) return std::nullopt;
    return p->second;
}

std::vector<std::string> Request::queries(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& p : pairs)
        if (p.first == name) out.push_back(p.second);
    return out;
}

// Decodes in one pass, so "%252F" gives "%2F" and not "/".
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c == '+' ? ' ' : c);
        }
    }
    // UTF-8 is checked once all bytes are decoded, since one character may span several escapes,
    // as "%C3%A9" does.
    return util::lossy_utf8(out);
}

std::string_view strip_version(std::string_view path) {
    if (!path.starts_with("/v")) return path;
    std::size_t slash = path.find('/', 2);
    if (slash == std::string_view::npos) return path;
    // For "/v1.47/info" the second slash is at 6, so this is "1.47" and "/info" is returned. For
    // "/volumes/x" it is "olumes", which is no version, and the path stays.
    std::string_view ver = path.substr(2, slash - 2);
    if (ver.find_first_not_of("0123456789.") != std::string_view::npos) return path;
    return path.substr(slash);
}

http1::Rules request_rules() { return http1::engine_request(); }

http1::Rules streamed_rules() {
    http1::Rules r = http1::engine_request();
    // The largest size_t stands for no limit on the body.
    r.body_bytes = std::size_t(-1);
    r.trailer = http1::Trailer::lines;
    // A size line longer than any client writes is refused rather than buffered.
    r.chunk_line = 1024;
    return r;
}

util::Result<std::optional<Request>> read_request(http1::Reader& reader,
                                                  bool (*streams)(std::string_view, std::string_view)) {
    const http1::Rules rules = request_rules();
    // A client that closes between requests is done, not at fault.
    if (reader.buffered().empty() && !ZARV_TRY(reader.fill())) return std::optional<Request>();
    auto text = ZARV_TRY(http1::read_head(reader, rules));
    auto head = ZARV_TRY(http1::parse_request_head(text, rules));
    // Only the first Transfer-Encoding and Content-Length count.
    auto frame = ZARV_TRY(http1::request_framing(head, rules));
    Request r;
    // Moves r into the result, so the caller must return at once. The method, path and headers are
    // set before its first use and travel with the refusal.
    auto refuse = [&](std::uint16_t status, std::string message) {
        r.refused = status;
        r.refusal = std::move(message);
        return std::optional<Request>(std::move(r));
    };
    r.method = std::move(head.method);
    // A view into head, whose method and headers are moved out but whose target is left in place.
    std::string_view target = head.target;
    std::size_t q = target.find('?');
    r.path = std::string(strip_version(target.substr(0, q)));
    if (q != std::string_view::npos) r.pairs = parse_query(target.substr(q + 1));
    r.headers = std::move(head.headers);
    // A length that does not parse is not taken as no body: what follows would be read as the
    // next request.
    if (const std::string* length = http1::find_header(r.headers, "content-length");
        length && frame.framing != http1::Framing::chunked && !http1::lenient_content_length(r.headers, rules.pick))
        return refuse(400, fmt::format("invalid Content-Length {}", util::debug_quote(*length)));
    // Comes after the length check but before the size limit, so a streamed body may be of any
    // size yet still needs a readable length.
    if (streams(r.method, r.path)) return std::optional<Request>(std::move(r));
    auto too_large = [&] { return refuse(413, fmt::format("request body too large: the limit is {} bytes", rules.body_bytes)); };
    // A declared length over the limit is refused before any body is read. A chunked body declares
    // no total, so its excess shows up only as a too_large error from read_body.
    if (frame.framing == http1::Framing::length && frame.length > rules.body_bytes) return too_large();
    auto body = http1::read_body(reader, frame, rules);
    if (!body) {
        if (body.error().kind == util::Kind::too_large) return too_large();
        return std::unexpected(std::move(body).error());
    }
    r.body = std::move(*body);
    return std::optional<Request>(std::move(r));
}

namespace {

// Works the framing out again from the stored headers, because Request does not keep the frame
// that read_request computed.
http1::BodyFrame body_frame(const http1::Headers& headers, const http1::Rules& rules) {
    http1::RequestHead view;
    view.headers = headers;
    // Lenient framing cannot fail.
    return *http1::request_framing(view, rules);
}

}  // namespace

// Keeps a pointer to the reader, which must outlive this object and must not be used for another
// request until the body is done.
Body::Body(const http1::Headers& headers, http1::Reader& reader)
    : reader_(&reader), body_(body_frame(headers, streamed_rules()), streamed_rules()) {}

util::Result<std::size_t> Body::read(std::span<char> buf) { return body_.read(*reader_, buf); }

// Loops because one read may return less than asked. Bytes taken before an early end stay
// consumed; an empty buf succeeds without reading.
util::Result<void> Body::read_exact(std::span<char> buf) {
    while (!buf.empty()) {
        std::size_t n = ZARV_TRY(read(buf));
        if (n == 0) return util::fail(util::Kind::unexpected_eof, "failed to fill whole buffer");
        buf = buf.subspan(n);
    }
    return {};
}

// With a limit of 10000 it reads at most 8192 and then 1808 bytes. done is tested before the
// limit, so a body that ends exactly at the limit still gives true.
bool Body::drain(std::size_t limit) {
    char buf[8192];
    while (!done()) {
        if (limit == 0) return false;
        auto n = read(std::span(buf, std::min(sizeof buf, limit)));
        if (!n) return false;
        if (*n == 0) return done();
        limit -= *n;
    }
    return true;
}

// Gathers the whole body in memory until a read returns 0; a failed read discards what was
// gathered and returns the error.
util::Result<std::string> Body::read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
        std::size_t n = ZARV_TRY(read(buf));
        if (n == 0) return out;
        out.append(buf, n);
    }
}

}  // namespace zarv::daemon::http
