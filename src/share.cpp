/*
 * Decides where the sharing service is and talks to it. read_config gathers the server and token
 * from the settings file and the environment, server turns the chosen address into a host and
 * port, and api sends one HTTPS request to it with JSON both ways. An HTTP error status is not a
 * failure here: it comes back in the Answer beside the parsed body, and the caller judges it. A
 * separate check tells whether a word names a port or a host with a port.
 */
#include "share.hpp"

#include <fmt/format.h>

#include "http1/client.hpp"
#include "image/connect.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace zarv::share {

namespace {
// The digit check runs before the parse, so signs and spaces are refused. Leading zeros pass
// within five characters: "00080" is port 80, while "0" and "65536" are out of range.
bool is_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto v = util::parse_u64(s);
    return v && *v >= 1 && *v <= 65535;
}
}  // namespace

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port "8080". An empty host, as in
// ":3000" or "[]:80", is refused.
bool port_or_addr(std::string_view word) {
    if (is_port(word)) return true;
    auto colon = word.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = word.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty() && is_port(word.substr(colon + 1));
}

namespace {

constexpr std::string_view BUILT_IN_SERVER = "share.zarv.dev:443";
// An answer larger than this is no answer of the service.
constexpr std::size_t ANSWER_LIMIT = 1 << 20;

// A member of another type counts as absent, so a number under "token" is the same as no token.
std::optional<std::string> text_member(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// Reports no errors: a file that is absent, too large or not a JSON object just leaves the fields
// unset.
Config read_config() {
    Config c;
    std::optional<std::string> path = util::env("ZARV_SHARE_CONFIG");
    if (!path) {
        auto home = util::env("HOME");
        if (!home || home->empty()) home = util::env("USERPROFILE");
        if (home && !home->empty()) path = *home + "/.zarv/share.json";
    }
    if (path) {
        if (auto text = util::read_file(*path, 1 << 20)) {
            auto j = nlohmann::json::parse(*text, nullptr, false);
            if (j.is_object()) {
                c.server = text_member(j, "server");
                c.token = text_member(j, "token");
            }
        }
    }
    // Comes after the file so that the environment's token wins; an empty or non-UTF-8 one leaves
    // the file's token in place.
    if (auto t = util::env("ZARV_SHARE_TOKEN"); t && !t->empty() && util::valid_utf8(*t)) c.token = *t;
    return c;
}

Server server(const Config& config) {
    std::string text(BUILT_IN_SERVER);
    if (auto s = util::env("ZARV_SHARE_SERVER"); s && util::valid_utf8(*s)) text = *s;
    else if (config.server) text = *config.server;
    // t and host are views into text, which has to stay alive and unchanged until out.host is
    // filled.
    std::string_view t = util::trim(text);
    while (t.starts_with("https://")) t.remove_prefix(8);
    while (t.ends_with('/')) t.remove_suffix(1);
    Server out;
    std::string_view host = t;
    auto colon = t.rfind(':');
    if (colon != std::string_view::npos && colon > 0 && colon + 1 < t.size() &&
        t.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
        host = t.substr(0, colon);
        auto port = util::parse_u64(t.substr(colon + 1));
        // The digits are cut from the host even when they are no valid port: "x:70000" gives host
        // "x" and port 443.
        out.port = port && *port >= 1 && *port <= 65535 ? std::uint16_t(*port) : 443;
    }
    out.host = util::ascii_lower(host);
    return out;
}

util::Result<Answer> api(const Server& server, std::string_view method, std::string_view path,
                         const std::optional<nlohmann::json>& body, const std::optional<std::string>& token) {
    http1::Config c;
    c.user_agent = fmt::format("zarv/{}", version::text());
    c.connect_timeout = std::chrono::seconds(15);
    c.per_read = std::chrono::seconds(60);
    c.per_write = std::chrono::seconds(60);
    c.max_redirects = 0;
    c.proxy = http1::Proxy::from_env();
    c.tcp = std::make_shared<zarv_image::connect::HappyConnector>();
    if (auto ca = util::env("ZARV_SHARE_CA"); ca && !ca->empty()) c.extra_ca_file = *ca;
    auto agent = ZARV_TRY(http1::Agent::make(std::move(c)));

    http1::Request req;
    req.method = std::string(method);
    req.url = fmt::format("https://{}:{}{}", server.host, server.port, path);
    // No redirect is followed, so the bearer token isn't carried on to another host.
    req.follow_redirects = false;
    req.headers.push_back({"Accept", "application/json"});
    if (token) req.headers.push_back({"Authorization", "Bearer " + *token});
    if (body) {
        req.headers.push_back({"Content-Type", "application/json"});
        // The replace handler swaps invalid UTF-8 for the replacement character; the default one
        // would throw.
        req.body.bytes = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    req.headers.push_back({"Connection", "close"});
    auto resp = ZARV_TRY(agent->send(std::move(req)));
    Answer out;
    out.status = resp.status;
    auto text = ZARV_TRY(resp.read_to_string(ANSWER_LIMIT));
    out.body = nlohmann::json::parse(text, nullptr, false);
    // An empty or non-JSON body becomes null, so callers can test its type and still have the
    // status.
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
}

}  // namespace zarv::share
