/*
 * Writes HTTP/1.1 answers straight to a connection's descriptor. The answer functions build their
 * header lines and pass them to head, which adds the status line and fixed headers, logs failures
 * and ends the header block; bodies and chunks then follow through write. Nothing is buffered
 * between calls, so the head has to go out before any body or chunk, and once per answer.
 */
#include "daemon/http/http.hpp"

#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "diag/log.hpp"
#include "util/fd.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace zarv::daemon::http {

util::Result<void> write(int conn, std::string_view data) {
    while (!data.empty()) {
        // Never SIGPIPE: a client that went away is a broken-pipe error for this connection only.
        ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // send works on sockets only; for another kind of descriptor, such as a pipe, the
            // remaining bytes go through plain writes.
            if (errno == ENOTSOCK) return util::write_all(conn, data);
            return util::fail_errno(errno);
        }
        // send may take only part of the data, so the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Each thread has its own record, so no lock is needed. It keeps its values until overwritten, so
// it must be set for each request before head may log.
Serving& serving() {
    thread_local Serving s;
    return s;
}

std::string_view reason(std::uint16_t status) {
    switch (status) {
        case 101: return "UPGRADED";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        // An unlisted status gets an empty phrase, which HTTP/1.1 allows; the status line then
        // ends in a space.
        default: return "";
    }
}

util::Result<void> head(int conn, std::uint16_t status, std::string_view extra) {
    if (status >= 400) {
        // 404 logs at debug, other 4xx at warn, 5xx at error. This happens before the write, so a
        // failure is logged even if the client has gone.
        diag::Level level = status == 404 ? diag::Level::debug : status >= 500 ? diag::Level::error : diag::Level::warn;
        if (diag::enabled(level)) {
            const Serving& s = serving();
            diag::write(level, "request failed",
                        {{"method", s.method}, {"path", s.path}, {"status", fmt::format("{:03}", status)}});
        }
    }
    // The last CRLF is the blank line that ends the headers, so extra must be empty or end in CRLF
    // itself.
    return write(conn, fmt::format("HTTP/1.1 {} {}\r\nApi-Version: 1.47\r\nDocker-Experimental: false\r\n"
                                  "Ostype: linux\r\nServer: Zarv/{} (linux)\r\n{}\r\n",
                                  status, reason(status), version::text(), extra));
}

util::Result<void> respond(int conn, std::uint16_t status, std::string_view content_type, std::string_view body,
                           std::string_view extra) {
    std::string lines;
    // 204 and 304 answers carry no body, so they get no type or length. The body argument is still
    // written below, so callers pass an empty one for these.
    if (status != 204 && status != 304)
        lines = fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", content_type, body.size());
    lines += extra;
    ZARV_TRY(head(conn, status, lines));
    return write(conn, body);
}

util::Result<void> respond_with(int conn, std::string_view body) {
    ZARV_TRY(head(conn, 200,
                  fmt::format("Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nBuilder-Version: 1\r\n",
                              body.size())));
    return write(conn, body);
}

util::Result<void> head_only(int conn, std::uint16_t status, std::string_view extra) {
    return head(conn, status, fmt::format("Content-Length: 0\r\n{}", extra));
}

util::Result<void> chunk(int conn, std::string_view data) {
    if (data.empty()) return {};
    // The size is hexadecimal, as chunked coding requires: 26 bytes are announced as "1a".
    ZARV_TRY(write(conn, fmt::format("{:x}\r\n", data.size())));
    ZARV_TRY(write(conn, data));
    return write(conn, "\r\n");
}

util::Result<void> error(int conn, std::uint16_t status, std::string_view message, std::string_view extra) {
    // The replace handler keeps a message with invalid UTF-8 from making dump throw.
    return respond(conn, status, "application/json",
                   nlohmann::json{{"message", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   extra);
}

}  // namespace zarv::daemon::http
