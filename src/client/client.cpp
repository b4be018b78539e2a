/*
 * Talks HTTP/1.1 to the engine over its unix socket, opening a new connection for each request.
 * Conn::open connects and sets the time limits, write sends the request text, and the answer is
 * then read through the connection's one buffered reader, head first. send reads a whole body, and
 * send_ok, get and get_background build on it. Stream and start_exec instead keep the connection
 * after the head, for chunk or rest to read on.
 */
#include "client/client.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "diag/log.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"

namespace zarv::client {

namespace fs = std::filesystem;
using util::Kind;
using Clock = std::chrono::steady_clock;

namespace {

// Reads that give up when the request's deadline has passed.
class DeadlineSource final : public http1::Source {
public:
    DeadlineSource(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    util::Result<std::size_t> read_some(std::span<char> buf) override {
        for (;;) {
            // The cast drops fractions, so less than a millisecond left already counts as timed
            // out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) return util::fail(Kind::timed_out, "the engine did not answer in time");
            pollfd p{fd_, POLLIN, 0};
            // Waits in slices of at most a second, which also keeps the cast to int in range. With
            // 2500 ms left and a silent engine it polls about 1000, 1000 and 500 ms, then the
            // check above fails the read.
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return util::fail_errno(errno);
            if (r == 0) continue;
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return util::fail_errno(errno);
            return static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    Clock::time_point deadline_;
};

// The limit applies to each receive, not to the whole answer. Zero turns it off, which
// Stream::open relies on.
util::Result<void> set_read_timeout(int fd, std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return util::fail_errno(errno);
    return {};
}

std::string body_text(const std::optional<nlohmann::json>& body) {
    // Invalid UTF-8 in a string is replaced, where the default handler of dump would throw.
    return body ? body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string();
}

util::Result<nlohmann::json> get_with(std::string_view path, std::string_view extra, const Bounds& bounds) {
    auto r = ZARV_TRY(send_ok("GET", path, std::nullopt, extra, bounds));
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    // With exceptions off, a failed parse gives a discarded value; callers get a plain null
    // instead.
    if (v.is_discarded()) return nlohmann::json();
    return v;
}

}  // namespace

// `lines` goes in untouched, so a missing "\r\n" at its end would run into the next header or
// swallow the blank line that ends the head. GET /version with no lines and no body gives the
// request line, "Host: zarv" and the blank line.
std::string request_text(const Request& r) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}", r.method, r.path, r.host, r.lines);
    if (r.body) out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", r.body->size());
    out += "\r\n";
    if (r.body) out += *r.body;
    return out;
}

std::string call_lines(std::string_view extra) {
    return fmt::format("Connection: close\r\n{}{}", extra, diag::op_header());
}

std::string Response::error(std::string_view body) {
    // {"message":"no such container"} gives that text; {"message":5}, an array or plain text falls
    // through to the whole body.
    auto v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_object()) {
        auto it = v.find("message");
        if (it != v.end() && it->is_string()) return it->get<std::string>();
    }
    return util::lossy_utf8(body);
}

// src_ is declared before reader_ and so exists when reader_ is built on it. The deadline is a
// fixed point in time, shared by all reads of the head and the body.
Reader::Reader(int fd, std::optional<Clock::time_point> deadline)
    : src_(deadline ? std::unique_ptr<http1::Source>(std::make_unique<DeadlineSource>(fd, *deadline))
                    : std::make_unique<http1::FdSource>(fd)),
      reader_(*src_, 8192) {}

util::Result<Head> head(Reader& r) {
    const http1::Rules rules = http1::engine_response();
    auto text = ZARV_TRY(http1::read_head(r.reader_, rules));
    auto parsed = ZARV_TRY(http1::parse_response_head(text, rules));
    Head h;
    h.status = parsed.status;
    h.content_length = http1::lenient_content_length(parsed.headers, rules.pick);
    // The framing is worked out as for a GET, whatever method was sent; start_exec comes here
    // after a POST.
    h.chunked = http1::response_framing(parsed, "GET", rules)->framing == http1::Framing::chunked;
    // Starts the chunk state afresh, so chunk() must come after head().
    r.chunks_ = http1::BodyReader({http1::Framing::chunked, 0}, rules);
    return h;
}

util::Result<std::optional<std::string>> chunk(Reader& r) {
    // The empty span takes no data; this read is there so that done() and pending() speak of the
    // next chunk.
    ZARV_TRY(r.chunks_.read(r.reader_, {}));
    if (r.chunks_.done()) return std::nullopt;
    std::string data;
    char buf[8192];
    while (r.chunks_.pending() > 0) {
        // Never asks for more than the chunk still holds, so its data cannot mix with the next
        // one's. A chunk of 20000 bytes takes at least three reads, of 8192, 8192 and 3616 when
        // each is filled.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, r.chunks_.pending()));
        std::size_t n = ZARV_TRY(r.chunks_.read(r.reader_, std::span(buf, want)));
        data.append(buf, n);
    }
    return data;
}

util::Result<Conn> Conn::open(const Bounds& bounds) { return open(ZARV_TRY(paths::socket_path()), bounds); }

util::Result<Conn> Conn::open(const fs::path& socket, const Bounds& bounds) {
    std::optional<Clock::time_point> deadline;
    // Taken before connecting, so time spent waiting for the connection counts against the
    // deadline.
    if (bounds.deadline) deadline = Clock::now() + *bounds.deadline;
    auto fd = ZARV_TRY(util::socket::connect(socket, bounds.connect));
    ZARV_TRY(set_read_timeout(fd.get(), bounds.read));
    return Conn(std::move(fd), deadline);
}

util::Result<void> Conn::write(const Request& r) { return util::write_all(fd_.get(), request_text(r)); }

util::Result<std::string> Conn::rest() {
    std::string out;
    char buf[8192];
    for (;;) {
        // Must go through the buffered reader: output that arrived together with the head already
        // sits there, and reading the descriptor directly would lose it.
        std::size_t n = ZARV_TRY(buffered().read_some(buf));
        if (n == 0) return out;
        out.append(buf, n);
    }
}

util::Result<Response> send(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body,
                            std::string_view extra, const Bounds& bounds) {
    auto conn = ZARV_TRY(Conn::open(bounds));
    std::string text = body_text(body);
    // `text` is passed even when there is no body, so such a request still carries
    // "Content-Length: 0". The request only views its strings, which live until write returns.
    ZARV_TRY(conn.write({method, path, call_lines(extra), text}));
    http1::Rules rules = http1::engine_response();
    rules.body_bytes = bounds.body_bytes;
    rules.too_large = "the engine's answer is too large";
    http1::Reader& r = conn.buffered();
    auto parsed = ZARV_TRY(http1::parse_response_head(ZARV_TRY(http1::read_head(r, rules)), rules));
    Response resp;
    resp.status = parsed.status;
    // The real method matters here, because an answer to HEAD has no body whatever its headers
    // say.
    resp.body = ZARV_TRY(http1::read_body(r, ZARV_TRY(http1::response_framing(parsed, method, rules)), rules));
    return resp;
}

util::Result<Response> send_ok(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body,
                               std::string_view extra, const Bounds& bounds) {
    auto r = ZARV_TRY(send(method, path, body, extra, bounds));
    // The status is dropped here and only the text survives; a caller that must tell a 404 from a
    // 409 needs send.
    if (!r.ok()) return util::fail(Kind::other, Response::error(r.body));
    return r;
}

util::Result<nlohmann::json> get(std::string_view path, const Bounds& bounds) { return get_with(path, {}, bounds); }

util::Result<nlohmann::json> get_background(std::string_view path, const Bounds& bounds) {
    return get_with(path, BACKGROUND, bounds);
}

util::Result<Stream> Stream::open(std::string_view path, std::string_view extra, std::chrono::milliseconds connect) {
    // A streaming answer may stay silent for any time.
    auto conn = ZARV_TRY(Conn::open(Bounds{.connect = connect, .read = std::chrono::seconds(0)}));
    // `extra` is sent as it is, without the "Connection: close" and operation id that call_lines
    // adds.
    ZARV_TRY(conn.write({"GET", path, extra, std::nullopt}));
    Head h = ZARV_TRY(conn.head());
    // chunk() can only read a chunked body, so another 2xx or a body of known length is refused
    // too.
    if (h.status != 200 || !h.chunked) return util::fail(Kind::other, fmt::format("{}: HTTP {}", path, h.status));
    return Stream(std::move(conn));
}

util::Result<Conn> start_exec(std::string_view id, std::string_view lines, const Bounds& bounds) {
    auto conn = ZARV_TRY(Conn::open(bounds));
    ZARV_TRY(conn.write({"POST", fmt::format("/exec/{}/start", id), lines, R"({"Detach":false,"Tty":true})"}));
    Head h = ZARV_TRY(conn.head());
    if (h.status != 200 && h.status != 101) return util::fail(Kind::other, fmt::format("exec: HTTP {}", h.status));
    return conn;
}

util::Result<ExecResult> exec(std::string_view container, std::span<const std::string> command) {
    // With a tty, Docker sends the output as one raw stream without frame headers, so rest() can
    // take it as it comes. start_exec asks for the same.
    nlohmann::json create = {
        {"AttachStderr", true}, {"AttachStdout", true}, {"Cmd", command}, {"Tty", true}};
    auto r = ZARV_TRY(send_ok("POST", fmt::format("/containers/{}/exec", container), create));
    std::string id;
    if (auto v = nlohmann::json::parse(r.body, nullptr, false); v.is_object() && v.contains("Id") && v["Id"].is_string())
        id = v["Id"].get<std::string>();

    auto conn = ZARV_TRY(start_exec(id));
    // Reading to the end of the stream comes before the inspection, since the exit code is only
    // known once the command has ended.
    std::string raw = ZARV_TRY(conn.rest());

    auto info = ZARV_TRY(get(fmt::format("/exec/{}/json", id)));
    ExecResult out;
    // A null or missing code leaves exit_code at -1, as does one too large for a signed 64-bit
    // integer.
    if (info.is_object() && info.contains("ExitCode") && info["ExitCode"].is_number_integer()) {
        const auto& code = info["ExitCode"];
        if (code.is_number_unsigned() && code.get<std::uint64_t>() > INT64_MAX) out.exit_code = -1;
        else out.exit_code = code.get<std::int64_t>();
    }
    std::string text = util::lossy_utf8(raw);
    // Undoes the tty's line ends by erasing the "\r" and searching on from the "\n". "a\r\nb"
    // becomes "a\nb", while "\r\r\n" keeps one "\r".
    for (std::size_t i = 0; (i = text.find("\r\n", i)) != std::string::npos;) text.erase(i, 1);
    out.output = std::move(text);
    return out;
}

std::optional<fs::path> docker_cli() {
    std::error_code ec;
    auto regular = [&](const fs::path& p) { return fs::is_regular_file(p, ec); };
    if (auto path = util::env("PATH")) {
        std::string_view rest = *path;
        for (;;) {
            auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            // An empty PATH entry means the current directory, as in a shell: ":/usr/bin" tries
            // "./docker", then "/usr/bin/docker".
            fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / "docker";
            if (regular(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Resolves the link to the running program, so the bundle is found from its real folder and
    // not from the working directory.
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
