// The error of the engine and its API: a kind the API answers by, and the words it answers with.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::daemon::engine {

struct Error {
    enum class Kind : std::uint8_t { NotFound, Conflict, BadRequest, Unauthorized, Io };
    Kind kind = Kind::Io;
    std::string message;  // the four message kinds
    util::Error io;       // Io

    Error() = default;
    // An I/O error converts unchanged.
    Error(util::Error e) : kind(Kind::Io), io(std::move(e)) {}  // NOLINT(google-explicit-constructor)
    Error(Kind k, std::string m) : kind(k), message(std::move(m)) {}

    static Error not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static Error conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
    static Error bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
    static Error unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
    // A reader's error about a request's own values: invalid input is the request's fault, any
    // other kind stays an I/O error.
    static Error of_request(util::Error e) {
        if (e.kind == util::Kind::invalid_input) return bad_request(std::move(e.message));
        return Error(std::move(e));
    }

    // What the API answers: the message, or the I/O error's text.
    const std::string& text() const { return kind == Kind::Io ? io.message : message; }
    // The structured form of diagnostic lines: NotFound("No such container: web").
    std::string debug() const;
};

std::string_view kind_name(Error::Kind kind);
// An I/O error's structured form: Os { code: 2, kind: NotFound, message: "…" },
// Custom { kind: Other, error: "…" } or Kind(NotFound).
std::string io_debug(const util::Error& e);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// An Error reply of the guest's copy service with its kind, as `zarv_proto::copy_fault` reads it:
// a missing file or container is not found, anything else a bad request; a file where a folder
// should be too. The marking prefixes are not shown.
[[nodiscard]] Error guest_error(std::string_view text);

}  // namespace zarv::daemon::engine
