// Registry authentication: credentials, challenges, token requests and the token and challenge caches.
#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <unistd.h>

#include "image/b64.hpp"
#include "image/registry.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace zarv_image::registry {

namespace {

namespace jr = util::json_reader;
using jr::Need;

// What a Docker client puts into "X-Registry-Auth".
constexpr jr::Field CREDENTIALS_FIELDS[] = {
    jr::text("username"),      jr::text("password"),      jr::text("auth"),
    jr::text("serveraddress"), jr::text("identitytoken"), jr::text("registrytoken"),
};
constexpr jr::Record CREDENTIALS{"struct Credentials", CREDENTIALS_FIELDS};

// The token service's reply.
constexpr jr::Field TOKEN_FIELDS[] = {
    jr::text("token", Need::nullable),
    jr::text("access_token", Need::nullable),
    jr::u64("expires_in", Need::nullable),
};
constexpr jr::Record TOKEN{"struct Token", TOKEN_FIELDS};

// A null member counts as absent, so a reply with a null "token" can still be served from
// "access_token".
bool present(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && !it->is_null();
}

using Clock = std::chrono::steady_clock;

// Maps a cache key to its header value and the moment it stops being served. `mu` guards the map
// and the clock, so `now` is called with it held; a test clock must not call back into the cache,
// since the mutex is not recursive.
struct Tokens {
    std::mutex mu;
    std::map<std::string, std::pair<std::string, Clock::time_point>> entries;
    std::function<Clock::time_point()> clock;  // set by tests
    Clock::time_point now() const { return clock ? clock() : Clock::now(); }
};
Tokens& TOKENS() {
    static Tokens t;
    return t;
}

// One challenge per registry, without expiry: an entry stays until a newer one replaces it or the
// caches are cleared.
struct Challenges {
    std::mutex mu;
    std::map<std::string, std::string> entries;
};
Challenges& CHALLENGES() {
    static Challenges c;
    return c;
}

std::atomic<bool> WARNED{false};

bool iprefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && util::iequals(text.substr(0, prefix.size()), prefix);
}

// Unicode white space at either end (the ASCII set and the common wide spaces as UTF-8).
std::string_view trim_unicode(std::string_view s) {
    static constexpr std::string_view wide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                                "\u3000"};
    // Repeats until a pass removes nothing, because kinds of space can be nested: stripping a
    // no-break space may bare a plain one that the earlier trim could not reach.
    for (bool changed = true; changed;) {
        changed = false;
        s = util::trim(s);
        for (auto w : wide) {
            if (s.starts_with(w)) s.remove_prefix(w.size()), changed = true;
            if (s.ends_with(w)) s.remove_suffix(w.size()), changed = true;
        }
        while (!s.empty() && (s.front() == '\v')) s.remove_prefix(1), changed = true;
        while (!s.empty() && (s.back() == '\v')) s.remove_suffix(1), changed = true;
    }
    return s;
}

}  // namespace

// Picks the first usable source: an explicit user name, then the pair packed in `auth`, then an
// identity or registry token. Callers get nothing rather than an empty record when none of these
// is there.
std::optional<Credentials> Credentials::from_header(std::string_view header) {
    auto bytes = b64::decode(trim_unicode(header));
    if (!bytes) return std::nullopt;
    Credentials c;
    // A member given twice, or one that is not a string, makes the header unreadable.
    auto doc = jr::read(*bytes, jr::Shape::of(CREDENTIALS));
    if (!doc) return std::nullopt;
    c.username = jr::text_of(*doc, "username");
    c.password = jr::text_of(*doc, "password");
    c.auth = jr::text_of(*doc, "auth");
    c.serveraddress = jr::text_of(*doc, "serveraddress");
    c.identitytoken = jr::text_of(*doc, "identitytoken");
    c.registrytoken = jr::text_of(*doc, "registrytoken");
    if (!c.username.empty()) return c;
    if (!c.auth.empty()) {
        auto plain = b64::decode(c.auth);
        std::string text = plain && util::valid_utf8(*plain) ? *plain : std::string();
        // Splits at the first colon, so a password may hold colons: "user:a:b" gives the password
        // "a:b". Text that could not be decoded is empty by now and falls through to the token
        // check.
        if (std::size_t colon = text.find(':'); colon != std::string::npos) {
            c.username = text.substr(0, colon);
            c.password = text.substr(colon + 1);
        }
        if (!c.username.empty()) return c;
    }
    if (!c.identitytoken.empty() || !c.registrytoken.empty()) return c;
    return std::nullopt;
}

std::optional<std::string> Credentials::basic() const {
    if (username.empty()) return std::nullopt;
    return "Basic " + b64::encode(username + ":" + password);
}

// NUL bytes between the fields keep different splits apart: user "ab" with password "c" hashes
// differently from user "a" with password "bc". `auth` and `serveraddress` are left out, so
// credentials differing only there count as the same.
std::string Client::who() const {
    if (!credentials) return "-";
    const Credentials& c = *credentials;
    std::string all = c.username;
    all += '\0';
    all += c.password;
    all += '\0';
    all += c.identitytoken;
    all += '\0';
    all += c.registrytoken;
    return store::sha256_digest(all);
}

// Each pass takes one name=value pair off the front. Quoted values run to the next quote and may
// hold commas, as in scope="repository:app:pull,push"; bare values end at the comma. A repeated
// name keeps its last value, and text without a further "=" is ignored.
std::map<std::string, std::string> parse_challenge(std::string_view text) {
    if (text.size() >= 7 && util::iequals(text.substr(0, 6), "bearer") && text[6] == ' ') text.remove_prefix(7);
    std::map<std::string, std::string> out;
    for (;;) {
        std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) return out;
        // After a quoted value the text still starts with its comma, as in ",service=…"; stripping
        // it here makes the key come out as "service".
        std::string_view name = util::trim(text.substr(0, eq));
        while (!name.empty() && name.front() == ',') name.remove_prefix(1);
        name = util::trim(name);
        std::string key = util::ascii_lower(name);
        std::string_view rest = text.substr(eq + 1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t close = rest.find('"', 1);
            if (close == std::string_view::npos) {
                value = std::string(rest.substr(1));
                rest = {};
            } else {
                value = std::string(rest.substr(1, close - 1));
                rest.remove_prefix(close + 1);
            }
        } else {
            std::size_t comma = rest.find(',');
            value = std::string(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        out[key] = std::move(value);
        text = rest;
    }
}

// Rebuilds the challenge from its realm and service alone. When the result is later answered, the
// caller's default scope applies, so it is not tied to the repository that first drew it.
std::optional<std::string> without_scope(std::string_view challenge) {
    if (!iprefix(challenge, "bearer ")) return std::nullopt;
    auto p = parse_challenge(challenge.substr(7));
    auto realm = p.find("realm");
    if (realm == p.end()) return std::nullopt;
    std::string out = fmt::format("Bearer realm=\"{}\"", realm->second);
    if (auto s = p.find("service"); s != p.end()) out += fmt::format(",service=\"{}\"", s->second);
    return out;
}

// Turns a challenge into a ready Authorization value. Basic is answered locally from the user name
// and password; anything else is read as token parameters and needs a request to the realm, whose
// failure is passed on unchanged.
Result<Answer> Client::answer(std::string_view challenge, std::string_view default_scope,
                              std::string_view registry) const {
    if (challenge.size() >= 5 && util::iequals(challenge.substr(0, 5), "basic")) {
        if (credentials)
            if (auto b = credentials->basic()) return Answer{*b, std::chrono::seconds(300)};
        return std::unexpected(Error::status_error("", 401, "unauthorized: authentication required (docker login)"));
    }
    auto params = parse_challenge(challenge);
    std::string scope = std::string(default_scope);
    if (auto s = params.find("scope"); s != params.end()) scope = s->second;
    auto t = ZARV_TRY_REG(token(params, scope, registry));
    return Answer{"Bearer " + t.header, t.lifetime};
}

// Asks the realm for a token. Credentials go along only when the realm passes the transport test
// below; otherwise the request is made anonymously, which can still yield a token for public
// images.
Result<Answer> Client::token(const std::map<std::string, std::string>& params, std::optional<std::string_view> scope,
                             std::string_view registry) const {
    auto realm_it = params.find("realm");
    if (realm_it == params.end()) return std::unexpected(Error::http("registry sent no token realm"));
    const std::string& realm = realm_it->second;
    std::string service;
    if (auto s = params.find("service"); s != params.end()) service = s->second;

    bool secure = iprefix(realm, "https://");
    // Plain HTTP is accepted only when registry and realm are both local, so a remote registry
    // that names an http realm on localhost gets no credentials sent.
    if (!secure && iprefix(realm, "http://") && reference::is_local(registry)) {
        auto u = http1::Url::parse(realm);
        if (u) {
            // `is_local` expects IPv6 hosts in brackets; a bare "::1" would be cut at its first
            // colon and leave an empty host.
            std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
            secure = reference::is_local(host);
        }
    }
    http1::Request req;
    bool with_credentials = false;
    if (credentials && !secure) {
        if (!WARNED.exchange(true)) {
            std::string line = fmt::format("zarv: not sending {}'s credentials to its token realm {}: not https\n",
                                           registry, realm);
            (void)!::write(2, line.data(), line.size());
        }
    } else if (credentials) {
        with_credentials = true;
    }
    // An identity token takes precedence over the password and is traded as a refresh token in a
    // POST form. Otherwise a GET carries scope, service and account in its query and the password
    // in the Basic header.
    if (with_credentials && !credentials->identitytoken.empty()) {
        std::vector<std::pair<std::string, std::string>> form{
            {"grant_type", "refresh_token"}, {"refresh_token", credentials->identitytoken}, {"service", service},
            {"client_id", "zarv"}};
        if (scope) form.push_back({"scope", std::string(*scope)});
        req.method = "POST";
        req.url = realm;
        req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        req.body.bytes = http1::form_encode(form);
    } else {
        std::vector<std::pair<std::string, std::string>> q;
        if (scope) q.push_back({"scope", std::string(*scope)});
        if (!service.empty()) q.push_back({"service", service});
        if (with_credentials) {
            q.push_back({"account", credentials->username});
            if (auto b = credentials->basic()) req.headers.push_back({"Authorization", *b});
        }
        req.url = http1::add_query(realm, q);
    }
    auto r = agent->send(req);
    if (!r) return std::unexpected(Error::from_http(r.error()));
    if (r->status == 200) {
        auto body = r->read_to_string(10 * 1024 * 1024);
        if (!body) return std::unexpected(Error::from_http(body.error()));
        auto doc = jr::read(*body, jr::Shape::of(TOKEN));
        if (!doc) return std::unexpected(Error::http(doc.error().text()));
        std::string tok = jr::text_of(*doc, "token");
        if (!present(*doc, "token")) tok = jr::text_of(*doc, "access_token");
        if (!present(*doc, "token") && !present(*doc, "access_token"))
            return std::unexpected(Error::http("token response had no token"));
        std::uint64_t expires = jr::u64_of(*doc, "expires_in");
        // Sixty seconds is the fallback for a missing or zero `expires_in`. The cap below keeps
        // the conversion in range: 100 years are 3,153,600,000 s, about 3.15e18 ns, under the
        // signed 64-bit limit of about 9.22e18.
        std::chrono::nanoseconds life = std::chrono::seconds(60);
        if (expires != 0)
            life = std::chrono::seconds(std::min<std::uint64_t>(expires, 100ull * 365 * 86400));
        return Answer{tok, life};
    }
    if (r->status == 401 || r->status == 403)
        return std::unexpected(Error::status_error(realm, r->status, "unauthorized: incorrect username or password"));
    return std::unexpected(Error::status_error(realm, r->status, ""));
}

// An entry expiring exactly now is already stale: it is erased and nothing is returned. A live
// value is returned as a copy, so it stays valid after the lock is released.
std::optional<std::string> Client::cached_token(const std::string& key) {
    auto& t = TOKENS();
    std::lock_guard lk(t.mu);
    auto it = t.entries.find(key);
    if (it == t.entries.end()) return std::nullopt;
    if (it->second.second > t.now()) return it->second.first;
    t.entries.erase(it);
    return std::nullopt;
}

void Client::remember_token(const std::string& key, std::string header, std::chrono::nanoseconds lifetime) {
    auto& t = TOKENS();
    std::lock_guard lk(t.mu);
    auto now = t.now();
    // Lookups drop only the key they ask for, so each insert also sweeps the expired entries of
    // other keys; otherwise abandoned keys would pile up.
    std::erase_if(t.entries, [&](const auto& e) { return e.second.second <= now; });
    auto capped = std::min<std::chrono::nanoseconds>(lifetime, std::chrono::seconds(3600));
    // Serves a tenth less than granted, so a token is renewed before it runs out: 60 s becomes 54
    // s, and a day is first cut to 3600 s and then to 3240 s.
    capped -= capped / 10;
    t.entries[key] = {std::move(header), now + capped};
}

std::optional<std::string> remembered_challenge(const std::string& registry) {
    auto& c = CHALLENGES();
    std::lock_guard lk(c.mu);
    auto it = c.entries.find(registry);
    if (it == c.entries.end()) return std::nullopt;
    return it->second;
}

void remember_challenge(const std::string& registry, std::string challenge) {
    auto& c = CHALLENGES();
    std::lock_guard lk(c.mu);
    c.entries[registry] = std::move(challenge);
}

void set_token_clock(std::function<Clock::time_point()> now) {
    auto& t = TOKENS();
    std::lock_guard lk(t.mu);
    t.clock = std::move(now);
}

// The token and challenge locks are taken one after the other, never together, so no lock order
// arises here. A clock set for tests and the once-only warning flag stay as they are.
void clear_caches() {
    clear_manifest_cache();
    {
        auto& t = TOKENS();
        std::lock_guard lk(t.mu);
        t.entries.clear();
    }
    auto& c = CHALLENGES();
    std::lock_guard lk(c.mu);
    c.entries.clear();
}

}  // namespace zarv_image::registry
