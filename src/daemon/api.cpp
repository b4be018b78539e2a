// The API's first routes: enough for clients to find the engine and check its version.
#include "daemon/api.hpp"

#include <cstring>

#include "daemon/http.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace zarv::daemon::api {

namespace {

constexpr std::size_t MAX_HEAD = 64 * 1024;

struct Request {
    std::string method;
    std::string path;  // without the API version prefix and the query
    std::string op;
    std::uint64_t content_length = 0;
    bool chunked = false;
    bool close = false;
};

// Reads one request head. Nothing at a clean end of the connection.
class HeadReader {
public:
    explicit HeadReader(int fd) : fd_(fd) {}

    util::Result<std::optional<Request>> next() {
        std::string head;
        for (;;) {
            auto end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = buf_.substr(0, end + 2);
                buf_.erase(0, end + 4);
                break;
            }
            if (buf_.size() > MAX_HEAD) return util::fail(util::Kind::invalid_data, "request head too large");
            char tmp[8192];
            std::size_t n = ZARV_TRY(util::read_some(fd_, tmp));
            if (n == 0) {
                if (buf_.empty()) return std::nullopt;
                return util::fail(util::Kind::unexpected_eof, "connection closed inside a request");
            }
            buf_.append(tmp, n);
        }
        return parse(head);
    }

    // Reads and drops a declared body, so the next request starts where it should.
    util::Result<void> skip(std::uint64_t n) {
        std::uint64_t have = std::min<std::uint64_t>(n, buf_.size());
        buf_.erase(0, have);
        n -= have;
        char tmp[8192];
        while (n > 0) {
            std::size_t got = ZARV_TRY(util::read_some(fd_, std::span(tmp, std::min<std::uint64_t>(n, sizeof tmp))));
            if (got == 0) return util::fail(util::Kind::unexpected_eof, "connection closed inside a request body");
            n -= got;
        }
        return {};
    }

private:
    static util::Result<std::optional<Request>> parse(std::string_view head) {
        Request r;
        auto eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        auto sp1 = line.find(' ');
        auto sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) return util::fail(util::Kind::invalid_data, "bad request line");
        r.method = std::string(line.substr(0, sp1));
        std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        target = target.substr(0, target.find('?'));
        // "/v1.47/version" and "/version" are the same route.
        if (target.size() > 2 && target[0] == '/' && target[1] == 'v') {
            auto slash = target.find('/', 1);
            std::string_view ver = target.substr(2, slash == std::string_view::npos ? target.npos : slash - 2);
            bool numeric = !ver.empty() && ver.find_first_not_of("0123456789.") == std::string_view::npos;
            if (numeric && slash != std::string_view::npos) target = target.substr(slash);
        }
        r.path = std::string(target);
        std::string_view rest = head.substr(eol + 2);
        while (!rest.empty()) {
            auto e = rest.find("\r\n");
            std::string_view h = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
            auto colon = h.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name = util::ascii_lower(h.substr(0, colon));
            std::string_view value = util::trim(h.substr(colon + 1));
            if (name == "content-length") {
                auto v = util::parse_u64(value);
                if (!v) return util::fail(util::Kind::invalid_data, "bad Content-Length");
                r.content_length = *v;
            } else if (name == "transfer-encoding") {
                r.chunked = util::iequals(value, "chunked");
            } else if (name == "connection") {
                r.close = util::iequals(value, "close");
            } else if (name == "x-zarv-op") {
                r.op = std::string(value);
            }
        }
        return r;
    }

    int fd_;
    std::string buf_;
};

util::Result<void> answer(int fd, const Request& r) {
    if (r.path == "/_ping" && (r.method == "GET" || r.method == "HEAD"))
        return http::respond_with(fd, r.method == "GET" ? "OK" : "");
    if (r.path == "/version" && r.method == "GET")
        return http::respond(fd, 200, "application/json", version().dump());
    if (diag::enabled(diag::Level::warn))
        diag::write(diag::Level::warn, "unsupported request", {{"method", r.method}, {"path", r.path}});
    return http::error(fd, 404, fmt::format("Zarv does not support {} {} yet", r.method, r.path));
}

}  // namespace

nlohmann::json version() {
    return {
        {"ApiVersion", "1.47"},
        {"Arch", "amd64"},
        {"Components",
         nlohmann::json::array({{{"Details", {{"ApiVersion", "1.47"}, {"Arch", "amd64"}, {"MinAPIVersion", "1.24"}, {"Os", "linux"}}},
                                 {"Name", "Engine"},
                                 {"Version", version::text()}}})},
        {"GitCommit", ""},
        {"GoVersion", "C++23"},
        {"KernelVersion", "6.18-zarv"},
        {"MinAPIVersion", "1.24"},
        {"Os", "linux"},
        {"Platform", {{"Name", "Zarv"}}},
        {"Version", version::text()},
    };
}

void serve(util::UniqueFd conn, [[maybe_unused]] std::shared_ptr<engine::Engine> engine) {
    HeadReader reader(conn.get());
    for (;;) {
        auto next = reader.next();
        if (!next || !*next) return;
        Request& r = **next;
        std::optional<diag::OpScope> scope;
        if (diag::valid_op(r.op)) scope.emplace(r.op);
        http::serving() = {r.method, r.path};
        // A chunked body cannot be skipped without reading it; these routes take none, so
        // the connection ends after the answer instead.
        bool keep = !r.close && !r.chunked;
        if (!r.chunked && !reader.skip(r.content_length)) return;
        if (!answer(conn.get(), r) || !keep) return;
    }
}

}  // namespace zarv::daemon::api
