#include "http1/message.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "util/text.hpp"

namespace http1 {

namespace {

using util::Kind;

auto bad(std::string text) { return util::fail(Kind::invalid_data, std::move(text)); }

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// Field values: visible ASCII, blanks, tabs and obs-text; never CR, LF or NUL.
bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits a head into lines, dropping a CR before each LF. The last line must be the empty one.
util::Result<std::vector<std::string_view>> head_lines(std::string_view text, const Limits& limits) {
    if (text.size() > limits.head_bytes) return bad("HTTP head too large");
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return bad("HTTP head does not end with an empty line");
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text.remove_prefix(nl + 1);
        if (line.empty()) {
            if (!text.empty()) return bad("bytes after the end of the HTTP head");
            if (lines.empty()) return bad("empty HTTP head");
            return lines;
        }
        if (line.find('\r') != std::string_view::npos) return bad("stray carriage return in HTTP head");
        lines.push_back(line);
    }
    return bad("HTTP head does not end with an empty line");
}

util::Result<Headers> parse_headers(std::span<const std::string_view> lines, const Limits& limits) {
    if (lines.size() > limits.headers) return bad("too many HTTP header lines");
    Headers out;
    out.reserve(lines.size());
    for (std::string_view line : lines) {
        if (line.front() == ' ' || line.front() == '\t') return bad("folded HTTP header line");
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return bad("HTTP header line without a colon");
        std::string_view name = line.substr(0, colon);
        if (!is_token(name)) return bad("malformed HTTP header name");
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (!is_field_value(value)) return bad("malformed HTTP header value");
        out.push_back({std::string(name), std::string(value)});
    }
    return out;
}

// "HTTP/1.x" → x.
util::Result<int> parse_version(std::string_view v) {
    if (v.size() != 8 || v.substr(0, 7) != "HTTP/1." || v[7] < '0' || v[7] > '9')
        return bad("unsupported HTTP version");
    return v[7] - '0';
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (util::iequals(h.name, name)) return &h.value;
    return nullptr;
}

std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
        if (util::iequals(h.name, name)) out.push_back(h.value);
    return out;
}

bool header_has_token(const Headers& headers, std::string_view name, std::string_view token) {
    for (std::string_view v : find_headers(headers, name)) {
        while (!v.empty()) {
            std::size_t c = v.find(',');
            std::string_view item = trim_ows(v.substr(0, c));
            if (util::iequals(item, token)) return true;
            if (c == std::string_view::npos) break;
            v.remove_prefix(c + 1);
        }
    }
    return false;
}

util::Result<RequestHead> parse_request_head(std::string_view text, const Limits& limits) {
    auto lines = ZARV_TRY(head_lines(text, limits));
    std::string_view first = lines[0];
    std::size_t s1 = first.find(' ');
    std::size_t s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) return bad("malformed HTTP request line");
    std::string_view method = first.substr(0, s1);
    std::string_view target = first.substr(s1 + 1, s2 - s1 - 1);
    std::string_view version = first.substr(s2 + 1);
    if (!is_token(method)) return bad("malformed HTTP request method");
    if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u != 0x7f;
        }))
        return bad("malformed HTTP request target");
    RequestHead head;
    head.minor = ZARV_TRY(parse_version(version));
    head.method = std::string(method);
    head.target = std::string(target);
    head.headers = ZARV_TRY(parse_headers(std::span(lines).subspan(1), limits));
    return head;
}

util::Result<ResponseHead> parse_response_head(std::string_view text, const Limits& limits) {
    auto lines = ZARV_TRY(head_lines(text, limits));
    std::string_view first = lines[0];
    std::size_t s1 = first.find(' ');
    if (s1 == std::string_view::npos) return bad("malformed HTTP status line");
    ResponseHead head;
    head.minor = ZARV_TRY(parse_version(first.substr(0, s1)));
    std::string_view rest = first.substr(s1 + 1);
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ') ||
        !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
        rest[0] == '0')
        return bad("malformed HTTP status line");
    head.status = static_cast<std::uint16_t>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));
    if (rest.size() > 4) {
        std::string_view reason = rest.substr(4);
        if (!is_field_value(reason)) return bad("malformed HTTP status line");
        head.reason = std::string(reason);
    }
    head.headers = ZARV_TRY(parse_headers(std::span(lines).subspan(1), limits));
    return head;
}

void Reader::consume(std::size_t n) {
    pos_ += std::min(n, buf_.size() - pos_);
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
}

util::Result<bool> Reader::fill() {
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + chunk_);
    auto n = source_->read_some(std::span(buf_.data() + old, chunk_));
    if (!n) {
        buf_.resize(old);
        return std::unexpected(std::move(n).error());
    }
    buf_.resize(old + *n);
    return *n > 0;
}

util::Result<std::size_t> Reader::read_some(std::span<char> out) {
    if (out.empty()) return 0;
    if (pos_ < buf_.size()) {
        std::size_t n = std::min(out.size(), buf_.size() - pos_);
        std::copy_n(buf_.data() + pos_, n, out.data());
        consume(n);
        return n;
    }
    return source_->read_some(out);
}

util::Result<std::string> read_head(Reader& reader, const Limits& limits) {
    std::size_t scanned = 0;
    for (;;) {
        std::string_view b = reader.buffered();
        // The head ends at the first empty line: "\n\n" or "\n\r\n".
        for (std::size_t i = scanned; i < b.size(); ++i) {
            if (b[i] != '\n') continue;
            std::size_t end = 0;
            if (i + 1 < b.size() && b[i + 1] == '\n') end = i + 2;
            else if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') end = i + 3;
            if (end) {
                if (end > limits.head_bytes) return bad("HTTP head too large");
                std::string head(b.substr(0, end));
                reader.consume(end);
                return head;
            }
        }
        // Keep two bytes back so that a terminator split between reads is still found.
        scanned = b.size() >= 2 ? b.size() - 2 : 0;
        if (b.size() > limits.head_bytes) return bad("HTTP head too large");
        auto more = ZARV_TRY(reader.fill());
        if (!more) {
            if (reader.buffered().empty())
                return util::fail(Kind::unexpected_eof, "connection closed before a message head");
            return util::fail(Kind::unexpected_eof, "connection closed inside a message head");
        }
    }
}

util::Result<std::uint64_t> parse_content_length(const Headers& headers) {
    std::optional<std::uint64_t> value;
    for (std::string_view v : find_headers(headers, "content-length")) {
        while (true) {
            std::size_t c = v.find(',');
            std::string_view item = trim_ows(v.substr(0, c));
            if (item.empty() || !std::all_of(item.begin(), item.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                return bad("malformed Content-Length");
            auto n = util::parse_u64(item);
            if (!n) return bad("Content-Length out of range");
            if (value && *value != *n) return bad("conflicting Content-Length values");
            value = *n;
            if (c == std::string_view::npos) break;
            v.remove_prefix(c + 1);
        }
    }
    if (!value) return bad("no Content-Length");
    return *value;
}

util::Result<BodyFrame> response_framing(const ResponseHead& head, std::string_view method) {
    if (method == "HEAD" || head.status / 100 == 1 || head.status == 204 || head.status == 304)
        return BodyFrame{Framing::none, 0};
    if (method == "CONNECT" && head.status / 100 == 2) return BodyFrame{Framing::none, 0};
    auto te = find_headers(head.headers, "transfer-encoding");
    if (!te.empty()) {
        // The last coding decides: chunked delimits the body, anything else runs to the close.
        std::string_view last = te.back();
        std::size_t c = last.rfind(',');
        last = trim_ows(c == std::string_view::npos ? last : last.substr(c + 1));
        if (util::iequals(last, "chunked")) return BodyFrame{Framing::chunked, 0};
        return BodyFrame{Framing::close, 0};
    }
    if (find_header(head.headers, "content-length")) {
        auto n = ZARV_TRY(parse_content_length(head.headers));
        return BodyFrame{n == 0 ? Framing::none : Framing::length, n};
    }
    return BodyFrame{Framing::close, 0};
}

util::Result<BodyFrame> request_framing(const RequestHead& head) {
    auto te = find_headers(head.headers, "transfer-encoding");
    bool has_length = find_header(head.headers, "content-length") != nullptr;
    if (!te.empty()) {
        if (has_length) return bad("both Transfer-Encoding and Content-Length");
        if (te.size() != 1 || !util::iequals(trim_ows(te[0]), "chunked"))
            return util::fail(Kind::unsupported, "unsupported Transfer-Encoding");
        return BodyFrame{Framing::chunked, 0};
    }
    if (has_length) {
        auto n = ZARV_TRY(parse_content_length(head.headers));
        return BodyFrame{n == 0 ? Framing::none : Framing::length, n};
    }
    return BodyFrame{Framing::none, 0};
}

BodyReader::BodyReader(BodyFrame frame, Limits limits) : frame_(frame), limits_(limits) {
    switch (frame.framing) {
        case Framing::none: state_ = State::done; break;
        case Framing::length: state_ = State::body; left_ = frame.length; break;
        case Framing::chunked: state_ = State::size_line; break;
        case Framing::close: state_ = State::body; break;
    }
}

namespace {

// One line of at most `limit` bytes (without its LF; a CR before it is dropped), consumed.
util::Result<std::string> read_line(Reader& reader, std::size_t limit, std::string_view what) {
    for (;;) {
        std::string_view b = reader.buffered();
        std::size_t nl = b.find('\n');
        if (nl != std::string_view::npos) {
            if (nl > limit) return bad(fmt::format("{} too long", what));
            std::string line(b.substr(0, nl));
            reader.consume(nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (b.size() > limit) return bad(fmt::format("{} too long", what));
        if (!ZARV_TRY(reader.fill()))
            return util::fail(Kind::unexpected_eof, "connection closed before the end of the body");
    }
}

}  // namespace

util::Result<void> BodyReader::next_chunk(Reader& reader) {
    std::string line = ZARV_TRY(read_line(reader, limits_.chunk_line, "chunk size line"));
    std::string_view size = line;
    std::size_t semi = size.find(';');
    if (semi != std::string_view::npos) size = size.substr(0, semi);
    size = trim_ows(size);
    if (size.empty()) return bad("malformed chunk size");
    std::uint64_t n = 0;
    for (char c : size) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return bad("malformed chunk size");
        if (n >> 60) return bad("chunk size out of range");
        n = n * 16 + static_cast<unsigned>(d);
    }
    if (n == 0) return skip_trailers(reader);
    left_ = n;
    state_ = State::data;
    return {};
}

util::Result<void> BodyReader::skip_trailers(Reader& reader) {
    state_ = State::trailers;
    std::size_t total = 0;
    for (;;) {
        std::string line = ZARV_TRY(read_line(reader, limits_.trailer_bytes, "chunked trailer"));
        if (line.empty()) break;
        total += line.size() + 2;
        if (total > limits_.trailer_bytes) return bad("chunked trailer too long");
    }
    state_ = State::done;
    return {};
}

util::Result<std::size_t> BodyReader::read(Reader& reader, std::span<char> out) {
    for (;;) {
        switch (state_) {
            case State::done: return 0;
            case State::size_line:
                ZARV_TRY(next_chunk(reader));
                continue;
            case State::trailers:
                ZARV_TRY(skip_trailers(reader));
                continue;
            case State::data_end: {
                std::string line = ZARV_TRY(read_line(reader, 2, "chunk end"));
                if (!line.empty()) return bad("malformed chunk end");
                state_ = State::size_line;
                continue;
            }
            case State::data:
            case State::body: {
                if (out.empty()) return 0;
                bool sized = state_ == State::data || frame_.framing == Framing::length;
                std::size_t want = out.size();
                if (sized) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left_));
                std::size_t n = ZARV_TRY(reader.read_some(out.first(want)));
                if (n == 0) {
                    if (!sized) {
                        state_ = State::done;
                        return 0;
                    }
                    return util::fail(Kind::unexpected_eof, "connection closed before the end of the body");
                }
                delivered_ += n;
                if (sized) {
                    left_ -= n;
                    if (left_ == 0) state_ = state_ == State::data ? State::data_end : State::done;
                }
                return n;
            }
        }
    }
}

std::string request_head(std::string_view method, std::string_view target, const Headers& headers) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
    for (const auto& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    out += "\r\n";
    return out;
}

std::string response_head(std::uint16_t status, std::string_view reason, const Headers& headers, int minor) {
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", minor, status, reason);
    for (const auto& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    out += "\r\n";
    return out;
}

std::string chunk(std::string_view data) {
    if (data.empty()) return "0\r\n\r\n";
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace http1
