// The answer writers of the engine API: status line, fixed headers, framing, JSON errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::daemon::http {

// The method and path being served on this thread, for the "request failed" line.
struct Serving {
    std::string method;
    std::string path;
};
Serving& serving();

std::string_view reason(std::uint16_t status);

// Every byte to the connection; a peer that has gone is an error, never a signal.
util::Result<void> write(int conn, std::string_view data);

util::Result<void> head(int conn, std::uint16_t status, std::string_view extra = {});
// `extra`: more header lines, each ending in CRLF.
util::Result<void> respond(int conn, std::uint16_t status, std::string_view content_type, std::string_view body,
                           std::string_view extra = {});
// The ping endpoint's 200 answer.
util::Result<void> respond_with(int conn, std::string_view body);
// A head that declares an empty body (answers to HEAD).
util::Result<void> head_only(int conn, std::uint16_t status, std::string_view extra = {});
// One chunk; empty data writes nothing, since an empty chunk would end the stream.
util::Result<void> chunk(int conn, std::string_view data);
util::Result<void> error(int conn, std::uint16_t status, std::string_view message, std::string_view extra = {});
// The header line of an answer after which the connection ends (a request body was left unread).
inline constexpr std::string_view CLOSE = "Connection: close\r\n";

}  // namespace zarv::daemon::http
