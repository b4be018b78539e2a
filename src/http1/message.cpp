/*
 * Reads HTTP/1.x heads and bodies from a buffered byte source and writes heads and chunks, with a
 * Rules value that picks strict or lenient parsing, size limits and error texts. On the reading
 * side, read_head takes the raw head, parse_request_head or parse_response_head turns it into
 * fields, and request_framing or response_framing decides how the body ends. BodyReader, or
 * read_body for a whole body, then decodes the rest by that frame. The steps must run in this
 * order on one Reader, because its buffer may already hold body bytes that arrived with the head.
 * Parsed heads own their strings, while the line and word helpers return views into the text they
 * were given.
 */
#include "http1/message.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace http1 {

namespace {

using util::Kind;

auto bad(std::string text) { return util::fail(Kind::invalid_data, std::move(text)); }

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The view stops before the literal's terminator, so a NUL byte does not match.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    // all_of is true for an empty range, so the emptiness test is what refuses a header line such
    // as ": x".
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// Field values: visible ASCII, blanks, tabs and obs-text; never CR, LF or NUL.
bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the comparison with
        // 0x20; the cast lets obs-text through.
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// Strips blanks and tabs but no other white space, so a CR or vertical tab at the edge of a value
// stays and is refused by is_field_value. The result is a view into s.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The white space that separates the words of a lenient start line: ASCII blanks and controls,
// and the Unicode space characters (as UTF-8).
std::size_t space_at(std::string_view s, std::size_t i) {
    // Returns the length in bytes of the space that starts at i, or 0 when there is none: 1 for a
    // tab, 2 for U+00A0, 3 for U+3000. The caller moves on by that number, so a multi-byte space
    // is passed whole.
    auto u = static_cast<unsigned char>(s[i]);
    if (u == ' ' || (u >= '\t' && u <= '\r')) return 1;
    auto rest = s.substr(i);
    for (std::string_view sp : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
                                "\u202f", "\u205f", "\u3000"})
        if (rest.starts_with(sp)) return sp.size();
    return 0;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    // A start of npos means the scan stands between words. Runs of spaces therefore give no empty
    // words: "GET   /a" yields "GET" and "/a".
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t n = space_at(s, i);
        if (n) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
        } else {
            if (start == std::string_view::npos) start = i;
            ++i;
        }
    }
    // The last word has no space after it to close it, so it is added here.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// Whether a line (its CR already dropped) ends the head.
bool ends_head(std::string_view line, const Rules& rules) {
    return rules.lenient ? util::trim_end(line).empty() : line.empty();
}

util::Error fault(std::string_view chosen, std::string fallback) {
    // A text set in the rules wins over the built-in one, which lets a preset fix the wording its
    // callers see.
    return util::Error{Kind::invalid_data, 0, chosen.empty() ? std::move(fallback) : std::string(chosen)};
}

// Splits a head into lines, dropping a CR before each LF. The last line must be the empty one
// (lenient rules: one blank after trimming, or, with eof_ends, the end of the text).
util::Result<std::vector<std::string_view>> head_lines(std::string_view text, const Rules& rules) {
    // On success the result holds at least one line, the start line, and both head parsers rely on
    // that when they take lines[0]. The lines are views into text, which must outlive them.
    if (text.size() > rules.head_bytes) return std::unexpected(fault(rules.head_cut, "HTTP head too large"));
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            // A tail without a line feed counts as a last header line when the stream's end may
            // end the head and a start line was already seen. Otherwise the loop stops and the
            // error at the end is returned.
            if (rules.eof_ends && !lines.empty()) {
                if (!ends_head(text, rules)) lines.push_back(text);
                return lines;
            }
            break;
        }
        std::string_view line = text.substr(0, nl);
        // One CR is dropped, no more: under strict rules a line ending in two of them keeps one
        // and fails the stray carriage return test.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text.remove_prefix(nl + 1);
        // The first line is not tested as the end of the head, so a blank one is handled as a
        // start line below.
        if (!lines.empty() && ends_head(line, rules)) {
            // read_head stops right after the empty line, so bytes left here mean that the text is
            // more than a single head.
            if (!text.empty()) return bad("bytes after the end of the HTTP head");
            return lines;
        }
        if (lines.empty() && line.empty() && !rules.lenient) return bad("empty HTTP head");
        if (rules.lenient && !util::valid_utf8(line)) return bad("stream did not contain valid UTF-8");
        if (!rules.lenient && line.find('\r') != std::string_view::npos) return bad("stray carriage return in HTTP head");
        lines.push_back(line);
    }
    // The text stopped right after a complete line with no empty line behind it, which eof_ends
    // accepts.
    if (rules.eof_ends && !lines.empty()) return lines;
    return std::unexpected(fault(rules.head_cut, "HTTP head does not end with an empty line"));
}

util::Result<Headers> parse_headers(std::span<const std::string_view> lines, const Rules& rules) {
    // The callers leave out the start line, so the limit counts header lines alone; exactly
    // rules.headers of them still pass.
    if (lines.size() > rules.headers) return bad("too many HTTP header lines");
    Headers out;
    out.reserve(lines.size());
    for (std::string_view line : lines) {
        std::size_t colon = line.find(':');
        if (rules.lenient) {
            // Our own peers' heads: what cannot be a header is skipped, names and values trimmed.
            if (colon == std::string_view::npos) continue;
            std::string_view name = util::trim(line.substr(0, colon));
            if (name.empty()) continue;
            // The split is at the first colon, so "Host: a:80" keeps the value "a:80".
            out.push_back({std::string(name), std::string(util::trim(line.substr(colon + 1)))});
            continue;
        }
        // front() needs a non-empty line. Under strict rules head_lines ends at the first empty
        // line after the start line, so none arrives here.
        if (line.front() == ' ' || line.front() == '\t') return bad("folded HTTP header line");
        if (colon == std::string_view::npos) return bad("HTTP header line without a colon");
        // The name is not trimmed: "Host : a" gives "Host " with its blank, which is no token and
        // is refused.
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
    // The exact length matters: "HTTP/1.1" gives 1, while "HTTP/1.10" and "HTTP/2.0" are refused.
    if (v.size() != 8 || v.substr(0, 7) != "HTTP/1." || v[7] < '0' || v[7] > '9')
        return bad("unsupported HTTP version");
    return v[7] - '0';
}

// The header that decides, by the rules' pick; null when there is none.
const std::string* picked(const Headers& headers, std::string_view name, Pick pick) {
    // Pick::first stops at the first match; with another pick the scan runs on and the last match
    // stays. The pointer refers into headers and lives no longer than they do.
    const std::string* found = nullptr;
    for (const auto& h : headers) {
        if (!util::iequals(h.name, name)) continue;
        found = &h.value;
        if (pick == Pick::first) break;
    }
    return found;
}

// A chunk size: hexadecimal digits in either case; lenient rules also take white space around
// it and one leading "+". Any width, as long as the value fits 64 bits.
std::optional<std::uint64_t> chunk_size(std::string_view line, const Rules& rules) {
    std::string_view s = rules.lenient ? util::trim(line) : line;
    // Cuts off chunk extensions; without a ';' find gives npos and the whole line stays. The trim
    // that follows removes blanks before the ';', so "1A ;x=1" becomes "1A", which is 26.
    s = s.substr(0, s.find(';'));
    s = rules.lenient ? util::trim(s) : trim_ows(s);
    if (rules.lenient && s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Any of the top four bits set means that another factor of 16 would overflow. Testing the
        // value and not the number of digits lets leading zeros pass: a 1 with sixteen zeros stops
        // at its 17th digit, but "000…05" is still 5.
        if (n >> 60) return std::uint64_t(-1);  // out of range; told apart by the caller
        n = n * 16 + d;
    }
    return n;
}

}  // namespace

// Names compare without regard to case and the first match wins. The pointer stays good as long as
// the headers are not changed.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (util::iequals(h.name, name)) return &h.value;
    return nullptr;
}

// Keeps the order of the headers, which response_framing needs to find the last transfer coding.
// The views point into the headers.
std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
        if (util::iequals(h.name, name)) out.push_back(h.value);
    return out;
}

// Looks through repeated headers and the comma-separated items within them. Whole items are
// compared, so "close" is found in "keep-alive, Close" but not in "closed".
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

util::Result<RequestHead> parse_request_head(std::string_view text, const Rules& rules) {
    auto lines = ZARV_TRY(head_lines(text, rules));
    RequestHead head;
    if (rules.lenient) {
        // Method and target are the first two words; the version word is not read.
        auto w = words(lines[0]);
        // Two words are enough, so "GET /a" without a version passes here; minor is left as
        // RequestHead sets it.
        if (w.size() < 2) return std::unexpected(fault(rules.bad_start, "malformed HTTP request line"));
        head.method = std::string(w[0]);
        head.target = std::string(w[1]);
        head.headers = ZARV_TRY(parse_headers(std::span(lines).subspan(1), rules));
        return head;
    }
    std::string_view first = lines[0];
    std::size_t s1 = first.find(' ');
    // When there is no first space, npos is passed on, so the one test below covers both missing
    // spaces.
    std::size_t s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) return bad("malformed HTTP request line");
    std::string_view method = first.substr(0, s1);
    std::string_view target = first.substr(s1 + 1, s2 - s1 - 1);
    // Everything after the second space counts as the version. A target with a blank inside, as in
    // "GET /a b HTTP/1.1", leaves "b HTTP/1.1" here and parse_version refuses it.
    std::string_view version = first.substr(s2 + 1);
    if (!is_token(method)) return bad("malformed HTTP request method");
    if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            // Blanks, controls and DEL are refused, while bytes from 0x80 up pass.
            return u > 0x20 && u != 0x7f;
        }))
        return bad("malformed HTTP request target");
    head.minor = ZARV_TRY(parse_version(version));
    head.method = std::string(method);
    head.target = std::string(target);
    head.headers = ZARV_TRY(parse_headers(std::span(lines).subspan(1), rules));
    return head;
}

util::Result<ResponseHead> parse_response_head(std::string_view text, const Rules& rules) {
    auto lines = ZARV_TRY(head_lines(text, rules));
    std::string_view first = lines[0];
    ResponseHead head;
    if (rules.lenient) {
        // The status is the second word; the version word is not looked at.
        auto w = words(first);
        auto code = w.size() >= 2 ? util::parse_u64(w[1]) : std::nullopt;
        // The status is kept in 16 bits; without this bound the cast below would turn 65736 into
        // 200.
        if (!code || *code > 0xFFFF) return std::unexpected(fault(rules.bad_start, "malformed HTTP status line"));
        head.status = static_cast<std::uint16_t>(*code);
        head.headers = ZARV_TRY(parse_headers(std::span(lines).subspan(1), rules));
        return head;
    }
    std::size_t s1 = first.find(' ');
    if (s1 == std::string_view::npos) return bad("malformed HTTP status line");
    head.minor = ZARV_TRY(parse_version(first.substr(0, s1)));
    std::string_view rest = first.substr(s1 + 1);
    // Three digits, the first not 0, then either the end or a space. The size tests come first so
    // that rest[3] and the three-digit range exist when they are read. "HTTP/1.1 200" with no
    // reason passes.
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ') ||
        !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
        rest[0] == '0')
        return bad("malformed HTTP status line");
    head.status = static_cast<std::uint16_t>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));
    // With exactly four characters, as in "200 ", the reason is empty and stays unset.
    if (rest.size() > 4) {
        std::string_view reason = rest.substr(4);
        if (!is_field_value(reason)) return bad("malformed HTTP status line");
        head.reason = std::string(reason);
    }
    head.headers = ZARV_TRY(parse_headers(std::span(lines).subspan(1), rules));
    return head;
}

void Reader::consume(std::size_t n) {
    // The clamp keeps pos_ within the buffer even when n is larger than what is held.
    pos_ += std::min(n, buf_.size() - pos_);
    // Once everything is consumed the buffer starts again at 0, which spares fill() from moving
    // bytes. Views taken from the buffer must not be used after this call.
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
}

util::Result<bool> Reader::fill() {
    // The consumed front is erased once it makes up at least half of the buffer, so a move copies
    // no more bytes than were consumed: with pos_ 600 of 1000, 400 bytes move. Erasing on each
    // call would copy long leftovers again and again.
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    std::size_t old = buf_.size();
    // Grows the buffer for the read and then cuts it back to what arrived, on failure too, so that
    // unfilled bytes are not taken for data. The storage may move, so callers must fetch their
    // view again after fill().
    buf_.resize(old + chunk_);
    auto n = source_->read_some(std::span(buf_.data() + old, chunk_));
    if (!n) {
        buf_.resize(old);
        return std::unexpected(std::move(n).error());
    }
    buf_.resize(old + *n);
    // False means the end of the stream; a failed read is an error instead.
    return *n > 0;
}

util::Result<std::size_t> Reader::read_some(std::span<char> out) {
    // A 0 for an empty span does not mean the end of the stream, so callers must ask for at least
    // one byte when they test for it.
    if (out.empty()) return 0;
    // Buffered bytes go out first, even if they fill just part of out. With nothing buffered, the
    // read goes straight to the source and skips a copy.
    if (pos_ < buf_.size()) {
        std::size_t n = std::min(out.size(), buf_.size() - pos_);
        std::copy_n(buf_.data() + pos_, n, out.data());
        consume(n);
        return n;
    }
    return source_->read_some(out);
}

util::Result<std::string> read_head(Reader& reader, const Rules& rules) {
    std::string head;
    std::size_t scanned = 0;  // of the buffered bytes, those known to hold no line feed
    bool first = true;
    auto too_large = [&] { return std::unexpected(fault(rules.head_cut, "HTTP head too large")); };
    for (;;) {
        std::string_view b = reader.buffered();
        std::size_t nl = b.find('\n', scanned);
        if (nl != std::string_view::npos) {
            // Counts the line with its line feed on top of the lines already taken, so a head of
            // exactly head_bytes passes.
            if (head.size() + nl + 1 > rules.head_bytes) return too_large();
            std::string_view line = b.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Strict rules stop at an empty first line, and head_lines then reports an empty head.
            // Lenient rules take it as the start line and read on.
            bool end = first ? line.empty() && !rules.lenient : ends_head(line, rules);
            // The bytes are copied with their line ending before consume() makes the view stale;
            // head_lines needs the line feeds to split the head again.
            head.append(b.substr(0, nl + 1));
            reader.consume(nl + 1);
            scanned = 0;
            first = false;
            if (end) return head;
            continue;
        }
        // The next search starts at the new bytes, so a long line that arrives in small pieces is
        // not scanned from its start each time.
        scanned = b.size();
        // Without this test a line that has no line feed would make the buffer grow past the head
        // limit.
        if (head.size() + b.size() > rules.head_bytes) return too_large();
        if (ZARV_TRY(reader.fill())) continue;
        b = reader.buffered();
        if (head.empty() && b.empty())
            return util::fail(Kind::unexpected_eof, "connection closed before a message head");
        // The unfinished line is handed over as it is; head_lines decides whether it is a header
        // or a blank end.
        if (rules.eof_ends) {
            head.append(b);
            reader.consume(b.size());
            return head;
        }
        return util::fail(Kind::unexpected_eof,
                          rules.head_cut.empty() ? "connection closed inside a message head" : std::string(rules.head_cut));
    }
}

util::Result<std::uint64_t> parse_content_length(const Headers& headers) {
    std::optional<std::uint64_t> value;
    for (std::string_view v : find_headers(headers, "content-length")) {
        // The test for the last item sits at the bottom, so an empty value and the empty item
        // after a trailing comma are both seen and refused. "5, 5" gives 5, and "5, 6" is a
        // conflict.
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
    // A missing header is an error here, so the framing functions check for its presence first.
    if (!value) return bad("no Content-Length");
    return *value;
}

std::optional<std::uint64_t> lenient_content_length(const Headers& headers, Pick pick) {
    const std::string* v = picked(headers, "content-length", pick == Pick::all ? Pick::last : pick);
    if (!v) return std::nullopt;
    auto n = util::parse_u64(util::trim(*v));
    // A value that does not parse counts as no length at all, and lenient_framing then goes on to
    // its default.
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

namespace {

// Lenient framing: the chosen Transfer-Encoding header, as the whole value "chunked", else the
// chosen Content-Length, else `otherwise`.
BodyFrame lenient_framing(const Headers& headers, const Rules& rules, Framing otherwise) {
    Pick pick = rules.pick == Pick::all ? Pick::last : rules.pick;
    // The whole value has to be "chunked"; for "gzip, chunked" the choice moves on to
    // Content-Length.
    if (const std::string* te = picked(headers, "transfer-encoding", pick); te && util::iequals(util::trim(*te), "chunked"))
        return BodyFrame{Framing::chunked, 0};
    // A length of 0 must become Framing::none. As a sized body, BodyReader would ask for 0 bytes,
    // get 0 and report a body cut short.
    if (auto n = lenient_content_length(headers, pick)) return BodyFrame{*n == 0 ? Framing::none : Framing::length, *n};
    return BodyFrame{otherwise, 0};
}

}  // namespace

util::Result<BodyFrame> response_framing(const ResponseHead& head, std::string_view method, const Rules& rules) {
    // These answers have no body even when their headers announce one: a HEAD answer may carry the
    // Content-Length that a GET would get. The test has to come before the headers are looked at,
    // or the reader would wait for bytes that do not come.
    if (method == "HEAD" || head.status == 204 || head.status == 304) return BodyFrame{Framing::none, 0};
    if (rules.lenient) return lenient_framing(head.headers, rules, Framing::close);
    if (head.status / 100 == 1) return BodyFrame{Framing::none, 0};
    // After a 2xx answer to CONNECT the connection carries the tunnel's bytes, which are not a
    // body.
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
    // With neither header the body runs until the peer closes, so the connection cannot serve
    // another request afterwards.
    return BodyFrame{Framing::close, 0};
}

util::Result<BodyFrame> request_framing(const RequestHead& head, const Rules& rules) {
    if (rules.lenient) return lenient_framing(head.headers, rules, Framing::none);
    auto te = find_headers(head.headers, "transfer-encoding");
    bool has_length = find_header(head.headers, "content-length") != nullptr;
    if (!te.empty()) {
        // The two headers can put the end of the body in different places, and with it the start
        // of the next request, so neither is preferred.
        if (has_length) return bad("both Transfer-Encoding and Content-Length");
        if (te.size() != 1 || !util::iequals(trim_ows(te[0]), "chunked"))
            return util::fail(Kind::unsupported, "unsupported Transfer-Encoding");
        return BodyFrame{Framing::chunked, 0};
    }
    if (has_length) {
        auto n = ZARV_TRY(parse_content_length(head.headers));
        return BodyFrame{n == 0 ? Framing::none : Framing::length, n};
    }
    // A request without a length has no body. Unlike a response it cannot run to the close, since
    // the client needs the connection for the answer.
    return BodyFrame{Framing::none, 0};
}

// Sets where read() begins. Without a body the state is done from the start and the Reader is not
// touched; left_ is set here for a fixed length, while next_chunk sets it for each chunk.
BodyReader::BodyReader(BodyFrame frame, Rules rules) : frame_(frame), rules_(rules) {
    switch (frame.framing) {
        case Framing::none: state_ = State::done; break;
        case Framing::length: state_ = State::body; left_ = frame.length; break;
        case Framing::chunked: state_ = State::size_line; break;
        case Framing::close: state_ = State::body; break;
    }
}

namespace {

util::Error cut_short(const Rules& rules) {
    return util::Error{Kind::unexpected_eof, 0,
                       rules.body_cut.empty() ? "connection closed before the end of the body" : std::string(rules.body_cut)};
}

// One line of at most `limit` bytes (without its LF; a CR before it is dropped), consumed.
// None when the stream ends before any byte of it.
util::Result<std::optional<std::string>> read_line(Reader& reader, std::size_t limit, const Rules& rules,
                                                   std::string_view too_long) {
    // There are three outcomes: a line, none when the stream ends before its first byte, and an
    // error when it ends in the middle. Callers decide whether none is allowed.
    std::size_t scanned = 0;
    for (;;) {
        std::string_view b = reader.buffered();
        std::size_t nl = b.find('\n', scanned);
        if (nl != std::string_view::npos) {
            // The count takes in the CR: with the limit of 2 used for a chunk end, CRLF has nl = 1
            // and passes.
            if (nl > limit) return std::unexpected(fault(rules.bad_chunk, fmt::format("{} too long", too_long)));
            std::string line(b.substr(0, nl));
            reader.consume(nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (rules.lenient && !util::valid_utf8(line)) return bad("stream did not contain valid UTF-8");
            return line;
        }
        scanned = b.size();
        // The same limit for a line whose line feed has not come yet, so that the buffer does not
        // grow without end.
        if (b.size() > limit) return std::unexpected(fault(rules.bad_chunk, fmt::format("{} too long", too_long)));
        if (!ZARV_TRY(reader.fill())) {
            if (reader.buffered().empty()) return std::optional<std::string>();
            return std::unexpected(cut_short(rules));
        }
    }
}

// Exactly n bytes, dropped.
util::Result<void> skip_exact(Reader& reader, std::size_t n, const Rules& rules) {
    while (n > 0) {
        // Reads from the source when nothing is buffered, so bytes already received are used up
        // before it waits for more.
        if (reader.buffered().empty() && !ZARV_TRY(reader.fill())) return std::unexpected(cut_short(rules));
        std::size_t take = std::min(n, reader.buffered().size());
        reader.consume(take);
        n -= take;
    }
    return {};
}

}  // namespace

util::Result<void> BodyReader::next_chunk(Reader& reader) {
    auto line = ZARV_TRY(read_line(reader, rules_.chunk_line, rules_, "chunk size line"));
    if (!line) {
        // With eof_ends, a stream that ends where a size line is due ends the body normally; an
        // end inside the line is still an error from read_line.
        if (!rules_.eof_ends) return std::unexpected(cut_short(rules_));
        state_ = State::done;
        return {};
    }
    auto n = chunk_size(*line, rules_);
    if (!n) return std::unexpected(fault(rules_.bad_chunk, "malformed chunk size"));
    if (*n == std::uint64_t(-1)) return std::unexpected(fault(rules_.bad_chunk, "chunk size out of range"));
    if (*n == 0) return skip_trailers(reader);
    left_ = *n;
    state_ = State::data;
    return {};
}

util::Result<void> BodyReader::skip_trailers(Reader& reader) {
    // Set before any read: if one fails, the next read() comes back to the trailer and does not
    // take a trailer line for a chunk size.
    state_ = State::trailers;
    switch (rules_.trailer) {
        // What follows the last size line stays unread in the Reader.
        case Trailer::none: break;
        case Trailer::two_bytes: ZARV_TRY(skip_exact(reader, 2, rules_)); break;
        case Trailer::lines: {
            std::size_t total = 0;
            for (;;) {
                auto line = ZARV_TRY(read_line(reader, rules_.trailer_bytes, rules_, "chunked trailer"));
                if (!line) {
                    // Leaves the inner loop, not the switch; the state then becomes done as after
                    // an empty line.
                    if (rules_.lenient) break;  // the stream's end ends the trailer too
                    return std::unexpected(cut_short(rules_));
                }
                if (ends_head(*line, rules_)) break;
                // The 2 stands for the CRLF that read_line removed, so many short lines count
                // towards the limit at nearly their size on the wire.
                total += line->size() + 2;
                if (total > rules_.trailer_bytes) return bad("chunked trailer too long");
            }
            break;
        }
    }
    state_ = State::done;
    return {};
}

util::Result<std::size_t> BodyReader::read(Reader& reader, std::span<char> out) {
    // Works through size lines, chunk ends and trailers until there is data to return or the body
    // is over. An empty out still does this work and stops at the next data, which read_body uses
    // to see a chunk's size before its bytes.
    for (;;) {
        switch (state_) {
            case State::done: return 0;
            case State::size_line:
                ZARV_TRY(next_chunk(reader));
                continue;
            // Reached when an earlier call failed inside the trailer, as a successful
            // skip_trailers leaves the state at done.
            case State::trailers:
                ZARV_TRY(skip_trailers(reader));
                continue;
            case State::data_end: {
                if (rules_.lenient) {
                    // Two bytes are dropped whatever they are; strict rules ask for an empty line,
                    // with or without its CR.
                    ZARV_TRY(skip_exact(reader, 2, rules_));
                } else {
                    auto line = ZARV_TRY(read_line(reader, 2, rules_, "chunk end"));
                    if (!line) return std::unexpected(cut_short(rules_));
                    if (!line->empty()) return bad("malformed chunk end");
                }
                state_ = State::size_line;
                continue;
            }
            case State::data:
            case State::body: {
                // Has to come before the read: a request for 0 bytes returns 0, which below would
                // pass for the end of the stream.
                if (out.empty()) return 0;
                bool sized = state_ == State::data || frame_.framing == Framing::length;
                std::size_t want = out.size();
                // Never asks past the chunk or the fixed length, since what follows is framing or
                // the next message. The minimum is taken in 64 bits, so a large left_ is not cut
                // off where size_t is narrower.
                if (sized) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left_));
                std::size_t n = ZARV_TRY(reader.read_some(out.first(want)));
                if (n == 0) {
                    // A body without a size ends normally when the peer closes; one with a size
                    // still has bytes due, so the same 0 is an error.
                    if (!sized) {
                        state_ = State::done;
                        return 0;
                    }
                    return std::unexpected(cut_short(rules_));
                }
                delivered_ += n;
                if (sized) {
                    left_ -= n;
                    // The line end after a chunk is read on the next call, not this one. A caller
                    // who stops after the last data leaves the closing chunk unread, so it must
                    // read on until 0 to bring the state to done. A chunk of 5 read into 3 bytes
                    // gives 3, then 2, and then the state is data_end.
                    if (left_ == 0) state_ = state_ == State::data ? State::data_end : State::done;
                }
                return n;
            }
        }
    }
}

util::Result<std::string> read_body(Reader& reader, BodyFrame frame, const Rules& rules) {
    auto large = [&] {
        auto e = fault(rules.too_large, "HTTP body too large");
        // fault() makes an invalid_data error; the kind is replaced so that callers can tell the
        // size limit from a malformed body.
        e.kind = Kind::too_large;
        return std::unexpected(std::move(e));
    };
    BodyReader body(frame, rules);
    std::string out;
    char buf[8192];
    for (;;) {
        // Through any size line to the next data, so that a chunk that would pass the limit is
        // refused on its announced size, before its data is read.
        ZARV_TRY(body.read(reader, {}));
        if (body.done()) return out;
        // This cannot wrap below 0, because out grows only after n was checked against room.
        std::size_t room = rules.body_bytes - out.size();
        // With a limit of 10 and 8 bytes held, room is 2, so a chunk of 3 is refused here. A body
        // of exactly the limit passes.
        if (body.pending() > room) return large();
        std::size_t want = sizeof buf;
        if (body.pending() > 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, body.pending()));
        std::size_t n = ZARV_TRY(body.read(reader, std::span(buf, want)));
        if (n == 0) return out;
        // Needed for a body that runs to the close: it announces no size, so the limit shows up
        // when the bytes are there.
        if (n > room) return large();
        out.append(buf, n);
    }
}

util::Result<std::size_t> FdSource::read_some(std::span<char> buf) { return util::read_some(fd_, buf); }

// Lenient rules with firm limits: the number of headers is left open because head_bytes already
// bounds them. The first of repeated framing headers decides, and a stream that ends early is an
// error, not an end.
Rules engine_request() {
    return Rules{.head_bytes = 65536,
                 .headers = std::size_t(-1),
                 .chunk_line = 64,
                 .trailer_bytes = 65536,
                 .body_bytes = 8 * 1024 * 1024,
                 .lenient = true,
                 .pick = Pick::first,
                 .trailer = Trailer::two_bytes,
                 .eof_ends = false,
                 .bad_start = "bad request line",
                 .bad_chunk = "bad chunk size",
                 .head_cut = "headers too large or cut short",
                 .body_cut = "request body cut short",
                 .too_large = "request body too large"};
}

// Takes the stream's end as the end of a head or of a chunked body, and the last of repeated
// framing headers. trailer_bytes may be 0 because Trailer::none reads no trailer lines. The empty
// texts make fault() use its built-in ones, and body_bytes sets no practical limit.
Rules engine_response() {
    return Rules{.head_bytes = 65536,
                 .headers = std::size_t(-1),
                 .chunk_line = 4096,
                 .trailer_bytes = 0,
                 .body_bytes = std::size_t(-1),
                 .lenient = true,
                 .pick = Pick::last,
                 .trailer = Trailer::none,
                 .eof_ends = true,
                 .bad_start = "bad status line",
                 .bad_chunk = "bad chunk",
                 .head_cut = {},
                 .body_cut = "failed to fill whole buffer",
                 .too_large = {}};
}

// Writes the parts as given, without checks or escapes: the caller must keep CR and LF out of them
// and supply Host and the framing headers.
std::string request_head(std::string_view method, std::string_view target, const Headers& headers) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
    for (const auto& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    out += "\r\n";
    return out;
}

std::string response_head(std::uint16_t status, std::string_view reason, const Headers& headers, int minor) {
    // An empty reason leaves the space after the status in place, as in "HTTP/1.1 299 ", which
    // parse_response_head reads back.
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", minor, status, reason);
    for (const auto& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    out += "\r\n";
    return out;
}

std::string chunk(std::string_view data) {
    // Empty data gives the closing chunk with an empty trailer. Pass it once, at the end, since an
    // empty piece in the middle would end the body early.
    if (data.empty()) return "0\r\n\r\n";
    // The size is hexadecimal and counts the data alone, not the CRLF pairs: 26 bytes are
    // announced as "1a".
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
        // An unlisted status gives an empty phrase, which response_head can write as it is.
        default: return "";
    }
}

}  // namespace http1
