#include "client/client.hpp"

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

// Everything up to the end of the stream, the buffered bytes first.
util::Result<std::string> read_to_end(http1::Reader& r) {
    std::string out;
    char buf[8192];
    for (;;) {
        std::size_t n = ZARV_TRY(r.read_some(buf));
        if (n == 0) return out;
        out.append(buf, n);
    }
}

util::Result<nlohmann::json> get_with(std::string_view path, std::string_view extra) {
    auto r = ZARV_TRY(send("GET", path, std::nullopt, extra));
    if (r.status < 200 || r.status > 299) return util::fail(Kind::other, Response::error(r.body));
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (v.is_discarded()) return nlohmann::json();
    return v;
}

}  // namespace

std::string Response::error(std::string_view body) {
    auto v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_object()) {
        auto it = v.find("message");
        if (it != v.end() && it->is_string()) return it->get<std::string>();
    }
    return util::lossy_utf8(body);
}

util::Result<Head> head(Reader& r) {
    const http1::Rules rules = http1::engine_response();
    auto text = ZARV_TRY(http1::read_head(r.reader_, rules));
    auto parsed = ZARV_TRY(http1::parse_response_head(text, rules));
    Head h;
    h.status = parsed.status;
    h.content_length = http1::lenient_content_length(parsed.headers, rules.pick);
    h.chunked = http1::response_framing(parsed, "GET", rules)->framing == http1::Framing::chunked;
    r.chunks_ = http1::BodyReader({http1::Framing::chunked, 0}, rules);
    return h;
}

util::Result<std::optional<std::string>> chunk(Reader& r) {
    ZARV_TRY(r.chunks_.read(r.reader_, {}));
    if (r.chunks_.done()) return std::nullopt;
    std::string data;
    char buf[8192];
    while (r.chunks_.pending() > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, r.chunks_.pending()));
        std::size_t n = ZARV_TRY(r.chunks_.read(r.reader_, std::span(buf, want)));
        data.append(buf, n);
    }
    return data;
}

util::Result<Response> send(std::string_view method, std::string_view path,
                            const std::optional<nlohmann::json>& body, std::string_view extra) {
    auto fd = ZARV_TRY(connect_engine(READ_TIMEOUT_S));
    std::string text = body ? body->dump() : std::string();
    std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: zarv\r\nConnection: close\r\n{}{}Content-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        method, path, extra, diag::op_header(), text.size(), text);
    ZARV_TRY(util::write_all(fd.get(), req));
    const http1::Rules rules = http1::engine_response();
    http1::FdSource src(fd.get());
    http1::Reader r(src, 8192);
    auto parsed = ZARV_TRY(http1::parse_response_head(ZARV_TRY(http1::read_head(r, rules)), rules));
    Response resp;
    resp.status = parsed.status;
    resp.body = ZARV_TRY(http1::read_body(r, ZARV_TRY(http1::response_framing(parsed, method, rules)), rules));
    return resp;
}

util::Result<nlohmann::json> get(std::string_view path) { return get_with(path, {}); }

util::Result<nlohmann::json> get_background(std::string_view path) {
    return get_with(path, "X-Zarv-Background: 1\r\n");
}

util::Result<Stream> Stream::open(std::string_view path) {
    auto fd = ZARV_TRY(connect_engine(0));
    ZARV_TRY(util::write_all(fd.get(), fmt::format("GET {} HTTP/1.1\r\nHost: zarv\r\n\r\n", path)));
    Stream s(std::move(fd));
    Head h = ZARV_TRY(head(*s.reader_));
    if (h.status != 200 || !h.chunked) return util::fail(Kind::other, fmt::format("{}: HTTP {}", path, h.status));
    return s;
}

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
    if (h.status != 200 && h.status != 101) return util::fail(Kind::other, fmt::format("exec: HTTP {}", h.status));
    std::string raw = ZARV_TRY(read_to_end(reader.buffered()));

    auto info = ZARV_TRY(get(fmt::format("/exec/{}/json", id)));
    ExecResult out;
    if (info.is_object() && info.contains("ExitCode") && info["ExitCode"].is_number_integer()) {
        const auto& code = info["ExitCode"];
        if (code.is_number_unsigned() && code.get<std::uint64_t>() > INT64_MAX) out.exit_code = -1;
        else out.exit_code = code.get<std::int64_t>();
    }
    std::string text = util::lossy_utf8(raw);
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
