/*
 * Sends one HTTP/1.1 request to the engine over a fresh local socket and reads the answer under a
 * size limit and a deadline. All the helpers end up in send: send_ok adds the status check, and
 * get_with adds JSON parsing for get and get_background. No state is shared between calls, so each
 * request stands alone.
 */
#include "ui/request.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "diag/log.hpp"
#include "http1/message.hpp"
#include "util/socket.hpp"

namespace zarv::ui {

namespace {

using Clock = std::chrono::steady_clock;

// Reads that give up when the request's deadline has passed.
class DeadlineSource final : public http1::Source {
public:
    DeadlineSource(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    // The time left is worked out again on every pass, so an engine that sends a byte now and then
    // cannot stretch the deadline. A return of 0 means the engine closed its side.
    util::Result<std::size_t> read_some(std::span<char> buf) override {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) return util::fail(util::Kind::timed_out, "the engine did not answer in time");
            pollfd p{fd_, POLLIN, 0};
            // Each wait is at most a second, which also keeps the value within int; a wait that
            // runs out just loops back to the deadline check.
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

util::Result<nlohmann::json> get_with(std::string_view path, std::string_view extra) {
    auto r = ZARV_TRY(send_ok("GET", path, std::nullopt, extra));
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    // A body that does not parse, an empty one included, becomes null, so callers can test
    // is_object() without knowing about discarded values.
    if (v.is_discarded()) return nlohmann::json();
    return v;
}

}  // namespace

// Errors here mean that no usable answer came; an answer such as 404 is a success whose status the
// caller must look at.
util::Result<client::Response> send(std::string_view method, std::string_view path,
                                    const std::optional<nlohmann::json>& body, std::string_view extra) {
    // Set before connecting, so time spent connecting and writing comes off the time left for
    // reading.
    auto deadline = Clock::now() + REQUEST_DEADLINE;
    auto sock = ZARV_TRY(paths::socket_path());
    auto fd = ZARV_TRY(util::socket::connect(sock, std::chrono::seconds(5)));
    // Invalid UTF-8 in a string is replaced, since dump would otherwise throw.
    std::string text = body ? body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string();
    // The extra text lands between header lines, so it must be empty or made of whole lines ending
    // in \r\n, as BACKGROUND is.
    std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: zarv\r\nConnection: close\r\n{}{}Content-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        method, path, extra, diag::op_header(), text.size(), text);
    ZARV_TRY(util::write_all(fd.get(), req));
    http1::Rules rules = http1::engine_response();
    rules.body_bytes = MAX_ANSWER;
    rules.too_large = "the engine's answer is too large";
    // The source keeps just the descriptor number, so fd has to outlive it.
    DeadlineSource src(fd.get(), deadline);
    http1::Reader r(src, 8192);
    auto parsed = ZARV_TRY(http1::parse_response_head(ZARV_TRY(http1::read_head(r, rules)), rules));
    client::Response resp;
    resp.status = parsed.status;
    // Framing depends on the method as well as the head, since an HTTP answer to HEAD has no body
    // whatever its length header says.
    resp.body = ZARV_TRY(http1::read_body(r, ZARV_TRY(http1::response_framing(parsed, method, rules)), rules));
    return resp;
}

util::Result<client::Response> send_ok(std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::json>& body, std::string_view extra) {
    auto r = ZARV_TRY(send(method, path, body, extra));
    if (r.status < 200 || r.status > 299) return util::fail(util::Kind::other, client::Response::error(r.body));
    return r;
}

util::Result<nlohmann::json> get(std::string_view path) { return get_with(path, {}); }
util::Result<nlohmann::json> get_background(std::string_view path) { return get_with(path, BACKGROUND); }

}  // namespace zarv::ui
