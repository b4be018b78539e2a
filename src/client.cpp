/*
 * Talks HTTP/1.1 to the engine over its socket, with a new connection for each request. A request
 * is written in one go; then a Reader buffers the answer, head takes the status and the two
 * headers that say how the body is framed, and the body is read by chunks, by count or up to the
 * end of the stream. The same Reader must serve a connection from head to body, because filling
 * its buffer for the head may already have taken in body bytes. Failures come back as
 * util::Result, and JSON is parsed without exceptions.
 */
#include "client.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "diag/log.hpp"
#include "paths.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"

namespace zarv::client {

namespace fs = std::filesystem;
using util::Kind;

namespace {

// Zero seconds means no limit at all, which Stream::open relies on. The limit holds for each
// single read, not for the whole answer, so a slow but steady body can take longer.
util::Result<void> set_read_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return util::fail_errno(errno);
    return {};
}

util::Result<util::UniqueFd> connect_engine(int timeout_s) {
    auto path = ZARV_TRY(paths::socket_path());
    auto fd = ZARV_TRY(util::socket::connect(path));
    ZARV_TRY(set_read_timeout(fd.get(), timeout_s));
    return fd;
}

constexpr int READ_TIMEOUT_S = 120;

// A body arrives in pieces; nothing is reserved from what the peer announced.
util::Result<void> read_counted(Reader& r, std::uint64_t n, std::string& out) {
    char buf[8192];
    while (n > 0) {
        // A body of 20,000 bytes is read as 8192, 8192 and 3616, so a huge announced length costs
        // memory only as the bytes really arrive.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
        ZARV_TRY(r.exact(std::span(buf, want)));
        out.append(buf, want);
        n -= want;
    }
    return {};
}

// The end of the body is the peer closing the connection, so this suits only a connection that the
// engine closes after its answer.
util::Result<std::string> read_to_end(Reader& r) {
    std::string out;
    char buf[8192];
    for (;;) {
        std::size_t n = ZARV_TRY(r.some(buf));
        if (n == 0) return out;
        out.append(buf, n);
    }
}

// Takes one leading plus sign and either letter case, and refuses an empty string or any other
// character. "1f4" goes 1, 31, 500.
std::optional<std::uint64_t> parse_hex(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 16) {
        // More than 16 digits only fits when the extra ones are leading zeros.
        while (s.size() > 16 && s.front() == '0') s.remove_prefix(1);
        if (s.empty() || s.size() > 16) return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Cannot overflow: at most 16 digits get here, and 16 hex digits are exactly 64 bits.
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
}

// A status outside 200 to 299 becomes an error with the engine's message. A good status whose body
// is not JSON gives a null value instead of an error, so callers check the type before they look
// inside.
util::Result<nlohmann::json> get_with(std::string_view path, std::string_view extra) {
    auto r = ZARV_TRY(send("GET", path, std::nullopt, extra));
    if (r.status < 200 || r.status > 299) return util::fail(Kind::other, Response::error(r.body));
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (v.is_discarded()) return nlohmann::json();
    return v;
}

}  // namespace

// Overwrites the buffer from its start, so it may be called only when pos_ has reached end_;
// unread bytes would be lost otherwise. False means the end of the stream.
util::Result<bool> Reader::fill() {
    std::size_t n = ZARV_TRY(util::read_some(fd_, buf_));
    pos_ = 0;
    end_ = n;
    return n > 0;
}

// The newline stays in the result, so an empty string can only mean the end of the stream, while a
// blank line is "\r\n" or "\n". head and chunk depend on that difference. A last line without a
// newline is returned as it stands.
util::Result<std::string> Reader::line() {
    std::string out;
    for (;;) {
        if (pos_ == end_ && !ZARV_TRY(fill())) break;
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', end_ - pos_);
        std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : end_ - pos_;
        out.append(start, take);
        pos_ += take;
        if (nl) break;
        // A line longer than any the engine sends is a broken peer, not something to buffer.
        if (out.size() > 64 * 1024) return util::fail(Kind::invalid_data, "line too long");
    }
    // Checked on the whole line and not on each piece, since a character of several bytes may be
    // split between two fills.
    if (!util::valid_utf8(out)) return util::fail(Kind::invalid_data, "stream did not contain valid UTF-8");
    return out;
}

// Hands out what is buffered and reads at most once, so fewer bytes than asked for is normal. Zero
// means the end of the stream, given a non-empty out.
util::Result<std::size_t> Reader::some(std::span<char> out) {
    if (pos_ == end_ && !ZARV_TRY(fill())) return 0;
    std::size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

util::Result<void> Reader::exact(std::span<char> out) {
    while (!out.empty()) {
        std::size_t n = ZARV_TRY(some(out));
        if (n == 0) return util::fail(Kind::unexpected_eof, "failed to fill whole buffer");
        out = out.subspan(n);
    }
    return {};
}

// Takes the "message" string from a JSON error object. Any other body, including one that does not
// parse, is shown as text with invalid UTF-8 made printable.
std::string Response::error(std::string_view body) {
    auto v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_object()) {
        auto it = v.find("message");
        if (it != v.end() && it->is_string()) return it->get<std::string>();
    }
    return util::lossy_utf8(body);
}

util::Result<Head> head(Reader& r) {
    Head h;
    std::string status_line = ZARV_TRY(r.line());
    std::string_view s = util::trim(status_line);
    // The code is the second word: "HTTP/1.1 404 Not Found" leaves "404 Not Found" after the first
    // blank, and 404 up to the next. The reason text is ignored.
    auto sp = s.find_first_of(" \t");
    std::optional<unsigned long long> code;
    if (sp != std::string_view::npos) {
        std::string_view rest = util::trim(s.substr(sp));
        code = util::parse_u64(rest.substr(0, rest.find_first_of(" \t")));
    }
    // The status is stored in 16 bits; without the limit 65536 would turn into 0.
    if (!code || *code > 0xFFFF) return util::fail(Kind::invalid_data, "bad status line");
    h.status = static_cast<std::uint16_t>(*code);
    for (;;) {
        std::string line = ZARV_TRY(r.line());
        // An empty string is the end of the stream, a blank line the end of the headers; both
        // finish the head.
        if (line.empty() || util::trim_end(line).empty()) break;
        auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        std::string name = util::ascii_lower(std::string_view(line).substr(0, colon));
        std::string_view value = util::trim(std::string_view(line).substr(colon + 1));
        // Only the exact value "chunked" counts, in any letter case. When a header is repeated the
        // last one wins, and an unreadable Content-Length counts as none, which makes send read to
        // the end.
        if (name == "transfer-encoding") h.chunked = util::iequals(value, "chunked");
        else if (name == "content-length") {
            auto v = util::parse_u64(value);
            h.content_length = v ? std::optional<std::uint64_t>(*v) : std::nullopt;
        }
    }
    return h;
}

// Returns the next chunk's data, or nullopt for the closing zero chunk and equally for a stream
// that ends where a size line should be. Anything after a semicolon is dropped, so "1a;x=y" is a
// chunk of 26 bytes.
util::Result<std::optional<std::string>> chunk(Reader& r) {
    std::string line = ZARV_TRY(r.line());
    if (line.empty()) return std::nullopt;
    std::string_view s = util::trim(line);
    s = s.substr(0, s.find(';'));
    auto size = parse_hex(s);
    // Keeps the size plus the two bytes of the line end within 64 bits.
    if (!size || *size > UINT64_MAX - 2) return util::fail(Kind::invalid_data, "bad chunk");
    if (*size == 0) return std::nullopt;
    std::string data;
    ZARV_TRY(read_counted(r, *size, data));
    char crlf[2];
    // The line end after the data is not part of it; left unread, it would be taken for the next
    // size line.
    ZARV_TRY(r.exact(crlf));
    return data;
}

// extra is pasted between the headers as it is, so it must be empty or made of whole lines that
// each end in "\r\n".
util::Result<Response> send(std::string_view method, std::string_view path,
                            const std::optional<nlohmann::json>& body, std::string_view extra) {
    auto fd = ZARV_TRY(connect_engine(READ_TIMEOUT_S));
    std::string text = body ? body->dump() : std::string();
    std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: zarv\r\nConnection: close\r\n{}{}Content-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        method, path, extra, diag::op_header(), text.size(), text);
    ZARV_TRY(util::write_all(fd.get(), req));
    Reader r(fd.get());
    Head h = ZARV_TRY(head(r));
    Response resp;
    resp.status = h.status;
    // These two statuses carry no body in HTTP, even if a 304 names a Content-Length; waiting for
    // those bytes would end in an error.
    if (h.status == 204 || h.status == 304) return resp;
    // Chunked framing goes before Content-Length when both are present, as HTTP requires.
    if (h.chunked) {
        for (;;) {
            auto c = ZARV_TRY(chunk(r));
            if (!c) break;
            resp.body += *c;
        }
    } else if (h.content_length) {
        ZARV_TRY(read_counted(r, *h.content_length, resp.body));
    } else {
        resp.body = ZARV_TRY(read_to_end(r));
    }
    return resp;
}

util::Result<nlohmann::json> get(std::string_view path) { return get_with(path, {}); }

util::Result<nlohmann::json> get_background(std::string_view path) {
    return get_with(path, "X-Zarv-Background: 1\r\n");
}

util::Result<Stream> Stream::open(std::string_view path) {
    // No read timeout: a stream may be silent for as long as the engine has nothing to report.
    auto fd = ZARV_TRY(connect_engine(0));
    ZARV_TRY(util::write_all(fd.get(), fmt::format("GET {} HTTP/1.1\r\nHost: zarv\r\n\r\n", path)));
    Stream s(std::move(fd));
    // The head is read through the stream's own reader, so chunk bytes that came in along with it
    // stay there for the caller.
    Head h = ZARV_TRY(head(*s.reader_));
    if (h.status != 200 || !h.chunked) return util::fail(Kind::other, fmt::format("{}: HTTP {}", path, h.status));
    return s;
}

// Takes three requests: create the exec, start it and collect its output, then ask for its exit
// code. With a Tty the output is one plain stream without the frame headers Docker otherwise adds,
// so it can be read straight to the end.
util::Result<ExecResult> exec(std::string_view container, std::span<const std::string> command) {
    nlohmann::json create = {
        {"AttachStderr", true}, {"AttachStdout", true}, {"Cmd", command}, {"Tty", true}};
    auto r = ZARV_TRY(send("POST", fmt::format("/containers/{}/exec", container), create));
    if (r.status < 200 || r.status > 299) return util::fail(Kind::other, Response::error(r.body));
    std::string id;
    if (auto v = nlohmann::json::parse(r.body, nullptr, false); v.is_object() && v.contains("Id") && v["Id"].is_string())
        id = v["Id"].get<std::string>();

    auto fd = ZARV_TRY(connect_engine(READ_TIMEOUT_S));
    constexpr std::string_view start_body = R"({"Detach":false,"Tty":true})";
    ZARV_TRY(util::write_all(fd.get(), fmt::format("POST /exec/{}/start HTTP/1.1\r\nHost: zarv\r\nConnection: Upgrade\r\n"
                                                   "Upgrade: tcp\r\nContent-Type: application/json\r\n"
                                                   "Content-Length: {}\r\n\r\n{}",
                                                   id, start_body.size(), start_body)));
    Reader reader(fd.get());
    Head h = ZARV_TRY(head(reader));
    // 101 is the answer when the engine accepts the upgrade, 200 when it sends the output as an
    // ordinary reply.
    if (h.status != 200 && h.status != 101) return util::fail(Kind::other, fmt::format("exec: HTTP {}", h.status));
    std::string raw = ZARV_TRY(read_to_end(reader));

    auto info = ZARV_TRY(get(fmt::format("/exec/{}/json", id)));
    ExecResult out;
    if (info.is_object() && info.contains("ExitCode") && info["ExitCode"].is_number_integer()) {
        const auto& code = info["ExitCode"];
        // An unsigned value too large for int64_t would wrap to some negative number, so it is
        // reported as a plain -1.
        if (code.is_number_unsigned() && code.get<std::uint64_t>() > INT64_MAX) out.exit_code = -1;
        else out.exit_code = code.get<std::int64_t>();
    }
    std::string text = util::lossy_utf8(raw);
    // A terminal ends lines with "\r\n". Only the "\r" at i is erased, so "a\r\nb" becomes "a\nb",
    // and a "\r" on its own stays.
    for (std::size_t i = 0; (i = text.find("\r\n", i)) != std::string::npos;) text.erase(i, 1);
    out.output = std::move(text);
    return out;
}

// The first match wins: the user's PATH, then the copy bundled beside this executable, then the
// one under the data directory.
std::optional<fs::path> docker_cli() {
    std::error_code ec;
    // The error_code form does not throw, so a missing or unreadable directory simply counts as no
    // match.
    auto regular = [&](const fs::path& p) { return fs::is_regular_file(p, ec); };
    if (auto path = util::env("PATH")) {
        std::string_view rest = *path;
        for (;;) {
            auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            // An empty PATH entry means the current directory, as in a shell: "/a::/b" is searched
            // as /a, ., /b.
            fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / "docker";
            if (regular(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (fs::path exe = fs::canonical("/proc/self/exe", ec); !ec) {
        fs::path bundled = exe.parent_path() / "../Resources/bin/docker";
        if (regular(bundled)) return bundled;
    }
    if (auto root = paths::data_dir()) {
        fs::path installed = *root / "cli" / "docker";
        if (regular(installed)) return installed;
    }
    return std::nullopt;
}

}  // namespace zarv::client
