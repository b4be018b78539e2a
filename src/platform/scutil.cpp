/*
 * Produces the proxy settings text by running the program named in ZARV_SCUTIL or, when that is
 * unset or empty, by composing it from environment variables. Composition writes the exception
 * list first, then an HTTP and an HTTPS block, each from a URL cut down to host and port.
 */
#include "platform/scutil.hpp"

#include <fmt/format.h>

#include "util/command.hpp"
#include "util/text.hpp"

namespace zarv::platform::scutil {

namespace {

// An upper-case variable that is set but empty counts as unset, so the lower-case one still gets
// its turn.
std::optional<std::string> either(const char* upper, const char* lower) {
    auto v = util::env(upper);
    if (!v || v->empty()) v = util::env(lower);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// "http://user@host:3128/" → host and port; the port defaults as the Mac's does not.
std::optional<std::pair<std::string, std::string>> host_port(std::string_view url) {
    if (auto s = url.find("://"); s != std::string_view::npos) url.remove_prefix(s + 3);
    url = url.substr(0, url.find('/'));
    // The last `@` is taken, so `u:p@q@host:3128` still gives `host`.
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (url.empty()) return std::nullopt;
    auto colon = url.rfind(':');
    // A closing bracket at the end, as in `[::1]`, means the last colon belongs to the address;
    // `[::1]:3128` splits into `[::1]` and `3128`.
    if (colon == std::string_view::npos || url.back() == ']') return std::pair{std::string(url), std::string()};
    return std::pair{std::string(url.substr(0, colon)), std::string(url.substr(colon + 1))};
}

// A missing or hostless URL still writes its Enable line, as 0, but no port or proxy.
void add_proxy(std::string& out, const char* prefix, const std::optional<std::string>& url) {
    auto hp = url ? host_port(*url) : std::nullopt;
    out += fmt::format("  {}Enable : {}\n", prefix, hp ? 1 : 0);
    if (!hp) return;
    if (!hp->second.empty()) out += fmt::format("  {}Port : {}\n", prefix, hp->second);
    out += fmt::format("  {}Proxy : {}\n", prefix, hp->first);
}

}  // namespace

std::string proxy_from_env() {
    std::string out = "<dictionary> {\n";
    if (auto none = either("NO_PROXY", "no_proxy")) {
        out += "  ExceptionsList : <array> {\n";
        int i = 0;
        for (std::string_view rest = *none; !rest.empty();) {
            auto comma = rest.find(',');
            auto item = util::trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            // The index advances only for kept items, so `a,,b` is numbered 0 and 1 without a gap.
            if (!item.empty()) out += fmt::format("    {} : {}\n", i++, item);
        }
        out += "  }\n";
    }
    add_proxy(out, "HTTP", either("HTTP_PROXY", "http_proxy"));
    add_proxy(out, "HTTPS", either("HTTPS_PROXY", "https_proxy"));
    out += "  ProxyAutoConfigEnable : 0\n}\n";
    return out;
}

util::Result<std::string> proxy() {
    auto program = util::env("ZARV_SCUTIL");
    if (!program || program->empty()) return proxy_from_env();
    // A tool that hangs must not hold up the pulls and creates that wait for the answer.
    return util::run_output({*program, "--proxy"}, std::chrono::seconds(3));
}

}  // namespace zarv::platform::scutil
