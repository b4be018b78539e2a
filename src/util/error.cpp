/*
 * Turns errno values into the program's own error kinds and builds the message texts. sys_error()
 * is where a system error enters: it looks up the kind, keeps the number and composes the text.
 * with_context() then adds to the message as the error travels up through the callers.
 */
#include "util/error.hpp"

#include <cerrno>
#include <cstring>

namespace util {

// The switch has no default, so a compiler can warn when a new kind lacks a name. The return after
// it covers a value outside the enumerators.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::other: return "other";
        case Kind::not_found: return "not found";
        case Kind::permission_denied: return "permission denied";
        case Kind::connection_refused: return "connection refused";
        case Kind::connection_reset: return "connection reset";
        case Kind::connection_aborted: return "connection aborted";
        case Kind::not_connected: return "not connected";
        case Kind::addr_in_use: return "address in use";
        case Kind::addr_not_available: return "address not available";
        case Kind::already_exists: return "already exists";
        case Kind::would_block: return "operation would block";
        case Kind::invalid_input: return "invalid input";
        case Kind::invalid_data: return "invalid data";
        case Kind::timed_out: return "timed out";
        case Kind::write_zero: return "write zero";
        case Kind::interrupted: return "interrupted";
        case Kind::unexpected_eof: return "unexpected end of file";
        case Kind::broken_pipe: return "broken pipe";
        case Kind::unsupported: return "unsupported";
        case Kind::out_of_memory: return "out of memory";
        case Kind::too_large: return "too large";
    }
    return "other";
}

// Kinds such as write_zero, invalid_data, unexpected_eof and too_large have no errno here; code
// that finds such a condition sets them itself.
Kind kind_of_errno(int err) {
    switch (err) {
        case ENOENT: return Kind::not_found;
        case EACCES:
        case EPERM: return Kind::permission_denied;
        case ECONNREFUSED: return Kind::connection_refused;
        case ECONNRESET: return Kind::connection_reset;
        case ECONNABORTED: return Kind::connection_aborted;
        case ENOTCONN: return Kind::not_connected;
        case EADDRINUSE: return Kind::addr_in_use;
        case EADDRNOTAVAIL: return Kind::addr_not_available;
        case EEXIST: return Kind::already_exists;
        case EAGAIN: return Kind::would_block;
        case EINVAL: return Kind::invalid_input;
        case ETIMEDOUT: return Kind::timed_out;
        case EINTR: return Kind::interrupted;
        case EPIPE: return Kind::broken_pipe;
        case ENOSYS:
        case EOPNOTSUPP: return Kind::unsupported;
        case ENOMEM: return Kind::out_of_memory;
        // An errno without a case loses no detail, since sys_error() still stores the number in
        // code.
        default: return Kind::other;
    }
}

// The caller passes errno as it was right after the failed call, since later calls may change it.
// For ENOENT with the context "a.txt", the result has kind not_found and a text like "a.txt: No
// such file or directory".
Error sys_error(int err, std::string_view context) {
    std::string text = std::strerror(err);
    if (!context.empty()) text = std::string(context) + ": " + text;
    return Error{kind_of_errno(err), err, std::move(text)};
}

// Only the message changes; kind and code survive, so callers can still branch on them. Repeated
// calls put the outermost context first.
Error with_context(Error e, std::string_view context) {
    e.message = std::string(context) + ": " + e.message;
    return e;
}

}  // namespace util
