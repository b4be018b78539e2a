// The registry client's core: settings, the shared agent, one authenticated GET, the warm-up.
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "base/version.hpp"
#include "diag/log.hpp"
#include "image/connect.hpp"
#include "image/registry.hpp"
#include "util/text.hpp"

namespace zarv_image::registry {

namespace {

// Holds the plumbing shared by registry requests: settings are read from the environment once, and
// a proxy wish is turned into one process-wide HTTP agent that clients share by pointer. An
// authenticated GET sends whatever token it has, answers one 401 challenge, stores the new token
// and tries again. The warm-up fills the same token cache and opens connections before the first
// real request, so both must build the cache key in the same way. Failures travel as Error values,
// whose kind selects the message and helps decide whether a blob download is tried again.
std::string env_or(const char* name, std::string_view fallback) {
    auto v = util::env(name);
    // A variable that is blank after trimming counts as unset and gets the fallback.
    if (!v || util::trim(*v).empty()) return std::string(fallback);
    return std::string(util::trim(*v));
}

}  // namespace

Settings Settings::from_env() {
    Settings s;
    s.hub_api_host = env_or("ZARV_HUB_API_HOST", "registry-1.docker.io");
    s.hub_token_realm = env_or("ZARV_HUB_TOKEN_REALM", "https://auth.docker.io/token");
    s.hub_service = env_or("ZARV_HUB_SERVICE", "registry.docker.io");
    s.hub_search_url = env_or("ZARV_HUB_SEARCH_URL", "https://index.docker.io/v1/search");
    s.hub_repositories_url = env_or("ZARV_HUB_REPOSITORIES_URL", "https://hub.docker.com/v2/repositories");
    s.extra_ca_file = env_or("ZARV_REGISTRY_CA_FILE", "");
    std::string resolve = env_or("ZARV_REGISTRY_RESOLVE", "");
    std::string_view rest = resolve;
    // Reads "Hub=X,other=Y,hub=Z" into hub with X and Z, and other with Y: hosts are lowercased
    // first, so repeated ones gather their targets in one entry, in the order given.
    while (!rest.empty()) {
        std::size_t c = rest.find(',');
        std::string_view item = util::trim(rest.substr(0, c));
        // An item without "=", or with nothing before it, is skipped without an error.
        if (std::size_t eq = item.find('='); eq != std::string_view::npos && eq > 0) {
            std::string host = util::ascii_lower(util::trim(item.substr(0, eq)));
            std::string ip(util::trim(item.substr(eq + 1)));
            auto it = std::find_if(s.resolve.begin(), s.resolve.end(), [&](const auto& p) { return p.first == host; });
            if (it == s.resolve.end()) s.resolve.push_back({host, {ip}});
            else it->second.push_back(ip);
        }
        // Needed for the last item: npos + 1 wraps to 0, so remove_prefix would drop nothing and
        // the loop would read the same item forever.
        if (c == std::string_view::npos) break;
        rest.remove_prefix(c + 1);
    }
    return s;
}

const Settings& settings() {
    // Built on the first call, with the locking that function statics get from the language. Later
    // changes to the environment are not seen.
    static const Settings s = Settings::from_env();
    return s;
}

Error Error::status_error(std::string url, std::uint16_t status, std::string body) {
    Error e{ErrorKind::status};
    e.url = std::move(url);
    e.status = status;
    e.body = std::move(body);
    return e;
}

// The transport flag separates a network failure under a body from a disk failure. retryable() in
// the pull code reads it for error kinds that it does not list by name.
Error Error::from_io(util::Error io, bool transport) {
    Error e{ErrorKind::io};
    e.io = std::move(io);
    e.transport = transport;
    return e;
}

std::string Error::display() const {
    switch (kind) {
        case ErrorKind::http: return fmt::format("network error: {}", text);
        case ErrorKind::status: {
            std::string out = fmt::format("{} returned HTTP {}", url, status);
            if (!body.empty()) {
                // At most 200 characters, counted as code points.
                std::size_t i = 0, chars = 0;
                while (i < body.size() && chars < 200) {
                    auto c = static_cast<unsigned char>(body[i]);
                    // The lead byte gives the length of the sequence: 0xE2 starts three bytes, so
                    // i moves by 3 and chars by 1. A sequence cut off at the end can carry i past
                    // the body, hence the min() below.
                    i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
                    ++chars;
                }
                out += ": " + body.substr(0, std::min(i, body.size()));
            }
            return out;
        }
        case ErrorKind::no_platform: {
            std::string list;
            for (const auto& a : available) list += (list.empty() ? "" : ", ") + a;
            return fmt::format("no {} image; available: {}", wanted, list);
        }
        case ErrorKind::manifest: return fmt::format("unexpected manifest: {}", text);
        case ErrorKind::not_found: return text;
        case ErrorKind::io: return io.message;
        case ErrorKind::cancelled: return "pull cancelled";
    }
    return text;
}

// Kind, status and URL survive only as message text; the result has the general kind "other" and
// code 0.
util::Error Error::to_util() const { return util::Error{util::Kind::other, 0, display()}; }

ProxySource PROXY_SOURCE;

// The first function set stays for good: later calls change nothing and return false.
bool ProxySource::set(ProxySourceFn fn) {
    std::lock_guard lk(mu_);
    if (fn_) return false;
    fn_ = std::move(fn);
    return true;
}

std::optional<ProxySettings> ProxySource::ask() const {
    ProxySourceFn fn;
    {
        std::lock_guard lk(mu_);
        // Copied under the lock but called after its release, so a slow function does not block
        // set(), and one that calls back into this object does not deadlock on mu_.
        fn = fn_;
    }
    if (!fn) return std::nullopt;
    return fn();
}

namespace shared_agent {

// mu guards the other two fields, which must change together: settings is the wish that agent was
// built from, and Client::make() compares it with the current one.
struct Slot {
    std::mutex mu;
    std::optional<ProxySettings> settings;  // nothing: built while PROXY_SOURCE was unset
    std::shared_ptr<http1::Agent> agent;
};

Slot& AGENT() {
    static Slot slot;
    return slot;
}

// "Unset" and "no answer" are the same wish: the environment's proxy.
bool same_wish(const std::optional<ProxySettings>& a, const std::optional<ProxySettings>& b) {
    auto norm = [](const std::optional<ProxySettings>& s) {
        return s ? *s : ProxySettings{};
    };
    ProxySettings x = norm(a), y = norm(b);
    if (x.form != y.form) return false;
    // The URL and exceptions count for the proxy form alone, so values left in them under another
    // form do not force a new agent.
    if (x.form != ProxySettings::Form::proxy) return true;
    return x.url == y.url && x.no_proxy == y.no_proxy;
}

std::shared_ptr<http1::Agent> build(const std::optional<ProxySettings>& wish) {
    const Settings& s = settings();
    http1::Config c;
    c.user_agent = fmt::format("zarv/{}", zarv::version::text());
    c.connect_timeout = std::chrono::seconds(15);
    c.max_idle = 32;
    c.max_idle_per_host = 8;
    c.idle_age = std::chrono::seconds(90);
    c.max_redirects = 10;
    auto happy = std::make_shared<connect::HappyConnector>();
    happy->stall = std::chrono::seconds(60);
    c.tcp = happy;
    c.resolve = s.resolve;
    c.extra_ca_file = s.extra_ca_file;
    ProxySettings w = wish ? *wish : ProxySettings{};
    switch (w.form) {
        case ProxySettings::Form::no_answer: c.proxy = http1::Proxy::from_env(); break;
        // Leaves c.proxy as Config sets it; the proxy variables of the environment are not
        // consulted.
        case ProxySettings::Form::direct: break;
        case ProxySettings::Form::proxy:
            if (auto p = http1::Proxy::parse(w.url)) {
                for (const auto& e : w.no_proxy) p->add_no_proxy(e);
                c.proxy = *p;
            } else {
                // A proxy URL that does not parse is handled like no answer: the environment
                // decides.
                c.proxy = http1::Proxy::from_env();
            }
            break;
    }
    auto agent = http1::Agent::make(c);
    if (agent) return *agent;
    // The client cannot fail: without its extra trust file it still trusts the built-in roots.
    if (zarv::diag::enabled(zarv::diag::Level::warn))
        zarv::diag::warn("registry trust file not used", {{"error", agent.error().message}});
    c.extra_ca_file.clear();
    return *http1::Agent::make(c);
}

}  // namespace shared_agent

Client Client::make() {
    // Asked before the slot is locked, so the supplied function does not run with slot.mu held.
    std::optional<ProxySettings> wish = PROXY_SOURCE.ask();
    auto& slot = shared_agent::AGENT();
    std::lock_guard lk(slot.mu);
    // True on the first call and after the wish has changed. The lock is held through build(), so
    // callers arriving together share one new agent. Clients made earlier keep the old agent alive
    // through their own pointer.
    if (!slot.agent || !shared_agent::same_wish(slot.settings, wish)) {
        slot.agent = shared_agent::build(wish);
        slot.settings = wish;
    }
    Client c;
    c.agent = slot.agent;
    return c;
}

std::string registry_host(std::string_view registry) {
    if (registry == reference::HUB_REGISTRY) return settings().hub_api_host;
    return std::string(registry);
}

std::string base_url(std::string_view registry) {
    std::string host = registry_host(registry);
    // is_local() is asked about the mapped host, so a hub API host overridden with a local one is
    // also reached over plain http.
    return fmt::format("{}://{}", reference::is_local(host) ? "http" : "https", host);
}

namespace {

std::string body_text(http1::Response& r) {
    auto body = r.read_to_string(65536);
    // A failed read or invalid UTF-8 gives an empty text, which display() leaves out. Its cut by
    // code points relies on valid UTF-8.
    if (!body || !util::valid_utf8(*body)) return {};
    return *body;
}

// Kinds seen when a kept-alive connection was closed by the other side while idle. get() answers
// them with one immediate resend; timeouts are not among them.
bool stale(const util::Error& e) {
    return e.kind == util::Kind::connection_reset || e.kind == util::Kind::connection_aborted ||
           e.kind == util::Kind::broken_pipe || e.kind == util::Kind::unexpected_eof;
}

}  // namespace

// Takes the response by value because a failed one has its body read into the error here. A
// redirect status that reaches this point is an error too.
Result<http1::Response> ok(http1::Response response, std::string_view url) {
    if (response.status >= 200 && response.status <= 299) return response;
    std::string body = body_text(response);
    return std::unexpected(Error::status_error(std::string(url), response.status, std::move(body)));
}

void drain(http1::Response& response) { response.drain(65536); }

Result<http1::Response> Client::get(const Reference& ref, const std::string& url,
                                    std::optional<std::string_view> accept) const {
    // warm_up() and download_with() build this same text; if one of them changed, tokens stored by
    // one would not be found by the others.
    std::string key = fmt::format("{}/{} {} {}", ref.registry, ref.repository, "pull", who());
    std::string scope = fmt::format("repository:{}:{}", ref.repository, "pull");
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A cached token comes before the fixed registrytoken, so the second pass uses the token
        // just obtained rather than the one that was refused.
        std::optional<std::string> auth = cached_token(key);
        if (!auth && credentials && !credentials->registrytoken.empty())
            auth = "Bearer " + credentials->registrytoken;
        http1::Request req;
        req.url = url;
        if (accept) req.headers.push_back({"Accept", std::string(*accept)});
        if (auth) req.headers.push_back({"Authorization", *auth});
        auto r = agent->send(req);
        if (!r && stale(r.error())) r = agent->send(req);
        if (!r) return std::unexpected(Error::from_http(r.error()));
        // A 401 on the second pass goes to ok() and returns as a status error, so a registry that
        // refuses its own tokens cannot cause a loop.
        if (attempt == 0 && r->status == 401) {
            std::string challenge = r->header_text("www-authenticate");
            // An HTTP/1.1 connection can carry another request only after the previous body has
            // been consumed.
            drain(*r);
            auto a = answer(challenge, scope, ref.registry);
            if (!a) {
                Error e = std::move(a).error();
                // display() prints the URL first, so a status error that came without one is given
                // the registry's base URL.
                if (e.kind == ErrorKind::status && e.url.empty()) e.url = base_url(ref.registry);
                return std::unexpected(std::move(e));
            }
            // Stored per registry and without the scope, because warm_up() may use it for another
            // repository and passes a scope of its own.
            if (auto reduced = without_scope(challenge)) remember_challenge(ref.registry, *reduced);
            // Must happen before the next pass, which reads its header from the cache under this
            // key.
            remember_token(key, a->header, a->lifetime);
            continue;
        }
        return ok(std::move(*r), url);
    }
    // Not reached: the second pass cannot take the 401 branch, so it returns inside the loop.
    return std::unexpected(Error::http("unreachable"));
}

std::optional<Error> Client::warm_up(const Reference& ref) const {
    if (credentials && !credentials->registrytoken.empty()) return std::nullopt;
    std::string key = fmt::format("{}/{} {} {}", ref.registry, ref.repository, "pull", who());
    if (cached_token(key)) return std::nullopt;
    // A challenge seen earlier lets the token be fetched without first provoking a 401. The hub
    // has a built-in one from the settings; for another registry not yet contacted there is
    // nothing to prepare.
    std::optional<std::string> challenge = remembered_challenge(ref.registry);
    if (!challenge && ref.registry == reference::HUB_REGISTRY)
        challenge = fmt::format("Bearer realm=\"{}\",service=\"{}\"", settings().hub_token_realm, settings().hub_service);
    if (!challenge) return std::nullopt;

    std::string url = base_url(ref.registry) + "/v2/";
    auto open = [this, url]() -> std::optional<Error> {
        http1::Request req;
        req.url = url;
        auto r = agent->send(req);
        if (!r) return Error::from_http(r.error());
        // The status is not looked at: a 401 also shows that the connection works, and the body is
        // read off so that it can be used again.
        drain(*r);
        return std::nullopt;
    };
    std::optional<Error> first, second;
    std::thread t1, t2;
    try {
        // The two probes run beside the token request below, so the waits overlap instead of
        // adding up.
        t1 = std::thread([&] { first = open(); });
        t2 = std::thread([&] { second = open(); });
    } catch (const std::system_error&) {
        // Without threads the warm-up is only lost time saved; the pull goes on without it.
    }
    auto a = answer(*challenge, fmt::format("repository:{}:{}", ref.repository, "pull"), ref.registry);
    // A failed answer is not reported here: without a cached token, get() meets the 401 itself and
    // reports what goes wrong then.
    if (a) remember_token(key, a->header, a->lifetime);
    // Both threads write to locals of this call, so they must end before it returns. joinable()
    // covers a thread that could not be started.
    if (t1.joinable()) t1.join();
    if (t2.joinable()) t2.join();
    return second;
}

}  // namespace zarv_image::registry
