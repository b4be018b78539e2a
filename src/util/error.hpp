// The error value of every fallible operation, and the shorthands to make and pass it on.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// The usual kinds of input/output errors. Callers branch on the kind, never on the text.
enum class Kind : std::uint8_t {
    other,
    not_found,
    permission_denied,
    connection_refused,
    connection_reset,
    connection_aborted,
    not_connected,
    addr_in_use,
    addr_not_available,
    already_exists,
    would_block,
    invalid_input,
    invalid_data,
    timed_out,
    write_zero,
    interrupted,
    unexpected_eof,
    broken_pipe,
    unsupported,
    out_of_memory,
    too_large,
};

// "connection refused", "not found", … as the kind is named in messages.
std::string_view kind_name(Kind kind);

// The kind an errno value stands for.
Kind kind_of_errno(int err);

struct Error {
    Kind kind = Kind::other;
    int code = 0;          // errno, when the error came from the system
    std::string message;   // a human sentence in the system's own words

    const std::string& text() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Kind kind, std::string message) {
    return std::unexpected(Error{kind, 0, std::move(message)});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// An error from errno: the system's text, after "context: " when a context is given.
Error sys_error(int err, std::string_view context = {});
inline std::unexpected<Error> fail_errno(int err, std::string_view context = {}) {
    return std::unexpected(sys_error(err, context));
}

// The same error with "context: " put before its text.
Error with_context(Error e, std::string_view context);

namespace detail {
template <class T, class E>
T take(std::expected<T, E>&& r) { return std::move(*r); }
template <class E>
void take(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace util

// Evaluates a Result; on error returns it from the enclosing function, else yields the value.
#define ZARV_TRY(expr)                                                        \
    ({                                                                        \
        auto&& zarv_try_r_ = (expr);                                          \
        if (!zarv_try_r_) return std::unexpected(std::move(zarv_try_r_).error()); \
        ::util::detail::take(std::move(zarv_try_r_));                         \
    })
