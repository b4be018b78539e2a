/*
 * Turns typed text or a container's inspect answer into a Target: the address that streams dial,
 * the label sent in the hello, and a name used when the user asks for none. port_or_addr works on
 * the text alone, without looking up the host. container_from checks that the container runs,
 * collects its published TCP ports and takes the lowest container port. The two don't depend on
 * each other and share no state.
 */
#include "share/target.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace zarv::share {

using nlohmann::json;

namespace {

// True for numeric IPv4 or IPv6 text without brackets; inet_pton makes no name lookup.
bool ip_literal(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Accepts 1 to 65535 in at most five digits, with one leading plus sign if `plus` is set: "+8080"
// gives 8080, while "0" and "70000" give nothing.
std::optional<std::uint16_t> port_number(std::string_view s, bool plus) {
    if (plus && s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto v = util::parse_u64(s);
    if (!v || *v == 0 || *v > 65535) return std::nullopt;
    return std::uint16_t(*v);
}

}  // namespace

std::optional<Target> port_or_addr(std::string_view t) {
    // Up to five digits can only be a port, so "99999" is refused here and never tried as a host.
    if (!t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string_view::npos) {
        auto port = port_number(t, false);
        if (!port) return std::nullopt;
        std::string addr = fmt::format("localhost:{}", *port);
        return Target{addr, "", addr};
    }
    // The last colon splits host and port, so "::1:3000" and "[::1]:3000" both end up as
    // "[::1]:3000".
    auto colon = t.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view digits = t.substr(colon + 1);
    // Leading zeros are allowed past five characters only as the number itself allows.
    while (digits.size() > 5 && digits.front() == '0') digits.remove_prefix(1);
    // "web:000080" arrives here as "00080" and gives port 80.
    auto port = port_number(digits, true);
    if (!port) return std::nullopt;
    std::string_view host = t.substr(0, colon);
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    if (host.empty()) return std::nullopt;
    std::string h(host);
    Target out;
    // The name is the host's first label, "web" for "web.lan:3000"; localhost and numeric
    // addresses leave it empty.
    if (h != "localhost" && h != "127.0.0.1" && h != "0.0.0.0" && h != "::1" && !ip_literal(h))
        out.name = h.substr(0, h.find('.'));
    out.addr = h.find(':') != std::string::npos ? fmt::format("[{}]:{}", h, *port) : fmt::format("{}:{}", h, *port);
    out.label = out.addr;
    return out;
}

util::Result<Target> container_from(std::string_view given, const json& j) {
    std::string name(given);
    if (j.is_object())
        if (auto it = j.find("Name"); it != j.end() && it->is_string()) name = it->get<std::string>();
    while (name.starts_with('/')) name.erase(0, 1);
    bool running = false;
    if (j.is_object())
        if (auto s = j.find("State"); s != j.end() && s->is_object())
            if (auto r = s->find("Running"); r != s->end() && *r == json(true)) running = true;
    if (!running)
        return util::fail(util::Kind::invalid_input,
                          fmt::format("container `{}` isn't running; start it with `zarv start {}`", name, name));
    std::vector<std::pair<std::uint16_t, std::string>> candidates;
    const json* ports = nullptr;
    // j is an object by now: for anything else `running` stayed false and the function has
    // returned.
    if (auto ns = j.find("NetworkSettings"); ns != j.end() && ns->is_object())
        if (auto p = ns->find("Ports"); p != ns->end() && p->is_object()) ports = &*p;
    if (ports) {
        for (auto it = ports->begin(); it != ports->end(); ++it) {
            const std::string& key = it.key();
            // Keys look like "80/tcp"; other protocols and a bare "/tcp" are skipped.
            if (!key.ends_with("/tcp") || key.size() <= 4) continue;
            std::string_view num = std::string_view(key).substr(0, key.size() - 4);
            if (num.find_first_not_of("0123456789") != std::string_view::npos) continue;
            auto v = util::parse_u64(num);
            // A port that is exposed but not published has no array of bindings and adds no
            // candidate.
            if (!v || *v > 65535 || !it.value().is_array()) continue;
            for (const auto& b : it.value()) {
                if (!b.is_object()) continue;
                auto hp = b.find("HostPort");
                if (hp == b.end() || !hp->is_string() || hp->get<std::string>().empty()) continue;
                std::string host = "localhost";
                if (auto ip = b.find("HostIp"); ip != b.end() && ip->is_string()) {
                    std::string s = ip->get<std::string>();
                    // An empty or wildcard address means every interface, so localhost reaches it;
                    // a specific one is kept, with brackets if it is IPv6.
                    if (!s.empty() && s != "0.0.0.0" && s != "::") host = s.find(':') != std::string::npos ? "[" + s + "]" : s;
                }
                candidates.emplace_back(std::uint16_t(*v), fmt::format("{}:{}", host, hp->get<std::string>()));
            }
        }
    }
    if (candidates.empty())
        return util::fail(util::Kind::invalid_input,
                          fmt::format("container `{}` publishes no ports; run it with -p (for example `zarv run -p "
                                      "8080:80 …`) or share a port number",
                                      name));
    // Pairs sort by container port as a number, then by address text. The JSON keys are ordered as
    // text, with "443/tcp" before "80/tcp", yet port 80 wins here.
    std::sort(candidates.begin(), candidates.end());
    Target out;
    out.addr = candidates.front().second;
    out.name = name;
    out.label = fmt::format("{} ({})", name, out.addr);
    return out;
}

}  // namespace zarv::share
