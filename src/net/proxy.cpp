/*
 * Turns the saved proxy choice into the proxy in force and shapes it for containers, registry
 * traffic and the report. settings passes the file through normalise, so later code can read the
 * five keys without checking them. effective compares these settings with the cached ones and
 * calls compute when they differ or the answer is 10 seconds old. The cache is one per process and
 * is used under its mutex. save writes the file first and then drops the cached answer.
 */
#include "net/proxy.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/paths.hpp"
#include "net/dns.hpp"
#include "platform/scutil.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::net::proxy {

namespace {

using Json = nlohmann::json;

struct Cache {
    std::mutex mu;
    // Empty means that there is no usable answer; forget clears only this and leaves the other
    // fields as they are.
    std::optional<std::chrono::steady_clock::time_point> at;
    Json settings;
    Effective value;
};
Cache& cache() {
    static Cache c;
    return c;
}

// A missing key and a value of another type both give an empty text, so a damaged file cannot make
// the reader throw.
std::string text_or_empty(const Json& raw, const char* key) {
    auto it = raw.find(key);
    return it != raw.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> custom_url(const std::string& value) {
    std::string_view v = util::trim(value);
    if (v.empty()) return std::nullopt;
    if (v.find("://") != std::string_view::npos) return std::string(v);
    return fmt::format("http://{}", v);
}

// Takes only settings that went through normalise: on a const value, operator[] needs the key to
// exist, and get_ref throws for another type.
Effective compute(const Json& s) {
    const std::string& mode = s["mode"].get_ref<const std::string&>();
    Effective e;
    if (mode == "none") return e;
    if (mode == "custom") {
        e.http = custom_url(s["http"].get<std::string>());
        e.https = custom_url(s["https"].get<std::string>());
        std::string_view rest = s["no_proxy"].get_ref<const std::string&>();
        while (!rest.empty()) {
            // Commas and spaces both separate. "a.com, .b.com" is cut at the comma, then at the
            // space, which gives an empty piece that is skipped, and leaves ".b.com".
            auto cut = rest.find_first_of(", ");
            auto piece = util::trim(rest.substr(0, cut));
            if (!piece.empty()) e.no_proxy.emplace_back(piece);
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        }
        return e;
    }
    auto text = platform::scutil::proxy();
    // If the system's settings cannot be read, the answer is no proxy rather than an error.
    if (!text) return e;
    return parse_system(util::lossy_utf8(*text));
}

}  // namespace

std::optional<std::filesystem::path> path() {
    auto state = paths::state_dir();
    if (!state) return std::nullopt;
    return *state / "proxy.json";
}

Json normalise(const Json& raw) {
    // A null, an array or the discarded value of a failed parse becomes an empty object, which
    // gives mode "system", containers false and empty texts.
    Json in = raw.is_object() ? raw : Json::object();
    std::string mode = text_or_empty(in, "mode");
    if (mode != "custom" && mode != "none") mode = "system";
    auto containers = in.find("containers");
    // Only a JSON true turns this on; 1 or "true" counts as false.
    return Json{{"containers", containers != in.end() && containers->is_boolean() && containers->get<bool>()},
                {"http", text_or_empty(in, "http")},
                {"https", text_or_empty(in, "https")},
                {"mode", mode},
                {"no_proxy", text_or_empty(in, "no_proxy")}};
}

Json settings() {
    auto p = path();
    if (!p) return normalise(Json());
    auto text = util::read_file(p->string(), 1 << 20);
    if (!text) return normalise(Json());
    // The false argument turns parse exceptions off: broken JSON gives a discarded value, which
    // normalise replaces with the defaults.
    return normalise(Json::parse(*text, nullptr, false));
}

Effective parse_system(std::string_view text) {
    auto lines = util::lines(text);
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
        for (auto line : lines) {
            auto sep = line.find(" : ");
            // Keys are compared whole after trimming, so "HTTPProxy" does not match an
            // "HTTPSProxy" line. The first match wins.
            if (sep != std::string_view::npos && util::trim(line.substr(0, sep)) == key) return util::trim(line.substr(sep + 3));
        }
        return std::nullopt;
    };
    auto proxy_of = [&](std::string_view prefix) -> std::optional<std::string> {
        auto enable = value(fmt::format("{}Enable", prefix));
        auto host = value(fmt::format("{}Proxy", prefix));
        // A missing Enable line counts as off, because an empty optional differs from "1".
        if (enable != "1" || !host) return std::nullopt;
        auto port = value(fmt::format("{}Port", prefix));
        return fmt::format("http://{}:{}", *host, port.value_or("8080"));
    };
    Effective e{.http = proxy_of("HTTP"), .https = proxy_of("HTTPS"), .pac = value("ProxyAutoConfigEnable") == "1"};
    bool inside = false;
    for (auto line : lines) {
        // The list's opening line also contains " : ", so it must be caught here before the last
        // branch could take it for an entry. An entry such as "0 : *.local" adds "*.local".
        if (line.find("ExceptionsList") != std::string_view::npos) {
            inside = true;
        } else if (inside && util::trim(line) == "}") {
            inside = false;
        } else if (auto sep = line.find(" : "); inside && sep != std::string_view::npos) {
            e.no_proxy.emplace_back(util::trim(line.substr(sep + 3)));
        }
    }
    return e;
}

Effective effective() {
    Json s = settings();
    auto& c = cache();
    // The lock stays held through compute, so callers that arrive together wait for one answer
    // instead of each asking the system.
    std::lock_guard lock(c.mu);
    if (c.at && std::chrono::steady_clock::now() - *c.at < std::chrono::seconds(10) && c.settings == s) return c.value;
    Effective e = compute(s);
    // Taken again after compute, so the 10 seconds start when the answer is ready.
    c.at = std::chrono::steady_clock::now();
    c.settings = std::move(s);
    c.value = e;
    return e;
}

void forget() {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    c.at.reset();
}

std::vector<std::string> container_env() {
    if (!settings()["containers"].get<bool>()) return {};
    Effective e = effective();
    // Without an HTTPS proxy of its own, HTTPS traffic uses the HTTP one.
    std::optional<std::string> https = e.https ? e.https : e.http;
    std::vector<std::string> out;
    for (auto [name, value] : {std::pair{"HTTP_PROXY", &e.http}, std::pair{"HTTPS_PROXY", &https}}) {
        if (!*value) continue;
        std::string v = util::replace_all(**value, "://127.0.0.1", fmt::format("://{}", HOST_INTERNAL));
        v = util::replace_all(v, "://localhost", fmt::format("://{}", HOST_INTERNAL));
        out.push_back(fmt::format("{}={}", name, v));
        // Programs differ in which spelling they read, so each value is given in upper and lower
        // case.
        out.push_back(fmt::format("{}={}", util::ascii_lower(name), v));
    }
    if (out.empty()) return out;
    std::vector<std::string> none = e.no_proxy;
    // Added after the user's own hosts, so local names and the Mac itself bypass the proxy
    // whatever the settings say.
    for (auto fixed : {std::string("localhost"), std::string("127.0.0.1"), fmt::format(".{}", dns::LOCAL_DOMAIN),
                       fmt::format(".{}", dns::LOOPBACK_DOMAIN), std::string(HOST_INTERNAL)})
        none.push_back(fixed);
    std::string joined = fmt::format("{}", fmt::join(none, ","));
    out.push_back(fmt::format("NO_PROXY={}", joined));
    out.push_back(fmt::format("no_proxy={}", joined));
    return out;
}

std::optional<std::pair<std::string, std::vector<std::string>>> for_registry() {
    Effective e = effective();
    auto url = e.https ? e.https : e.http;
    if (!url) return std::nullopt;
    return std::pair{std::move(*url), std::move(e.no_proxy)};
}

Json report() {
    Effective e = effective();
    // An absent proxy is reported as null, not left out, so the keys stay the same.
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json effective_json = {{"http", opt(e.http)}, {"https", opt(e.https)}, {"no_proxy", e.no_proxy}, {"pac", e.pac}};
    Json out = Json::object();
    out["effective"] = std::move(effective_json);
    out["settings"] = settings();
    return out;
}

util::Result<void> save(const Json& wanted) {
    auto p = path();
    if (!p) return util::fail(util::Kind::other, "HOME is not set");
    Json s = normalise(wanted);
    for (const char* key : {"http", "https", "no_proxy"}) s[key] = std::string(util::trim(s[key].get<std::string>()));
    ZARV_TRY(util::create_dirs(p->parent_path(), 0700));
    auto tmp = *p;
    tmp += ".tmp";
    // Mode 0600 because a proxy URL can carry a user name and password.
    ZARV_TRY(util::write_atomic(*p, s.dump(), tmp, 0600));
    // Equal settings would still match the cache, so this makes even an unchanged save compute
    // afresh.
    forget();
    return {};
}

}  // namespace zarv::net::proxy
