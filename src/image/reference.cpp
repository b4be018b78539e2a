/*
 * Splits image names into registry, repository and tag, writes them back in short form and tells
 * which registry hosts are local. Parsing works from the outside in: white space is refused first,
 * then the digest or tag is cut off the end, then the registry off the front, and what remains
 * becomes the repository once the hub defaults are filled in. A broken rule yields the whole input
 * as the error, with no partial result. The short form and the locality test work on finished
 * fields and keep no state.
 */
#include "image/reference.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <netinet/in.h>
#include <optional>

namespace zarv_image::reference {

namespace {

// Every Unicode White_Space character, as UTF-8.
constexpr std::array<std::string_view, 19> WIDE_SPACES = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool has_white_space(std::string_view s) {
    for (char c : s)
        if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
    for (auto w : WIDE_SPACES)
        if (s.find(w) != std::string_view::npos) return true;
    return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 71 is the 7 characters of the prefix plus 64 hex digits; the size is tested first, so skipping 7
// characters stays in range.
bool valid_digest(std::string_view d) {
    return d.size() == 71 && d.starts_with("sha256:") && std::all_of(d.begin() + 7, d.end(), is_hex);
}

bool valid_tag(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-';
    });
}

// The text after the last ":" when it holds no "/": the position of that ":".
std::optional<std::size_t> tag_colon(std::string_view s) {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // A slash after the colon means a port: in "localhost:5000/app" the tail is "5000/app", so no
    // tag is found.
    if (s.substr(colon + 1).find('/') != std::string_view::npos) return std::nullopt;
    return colon;
}

}  // namespace

std::string ParseError::text() const { return fmt::format("invalid image reference: {}", input); }

util::Error ParseError::error() const { return util::Error{util::Kind::invalid_input, 0, text()}; }

std::expected<Reference, ParseError> Reference::parse(std::string_view text) {
    auto reject = [&] { return std::unexpected(ParseError{std::string(text)}); };
    if (text.empty() || has_white_space(text)) return reject();

    std::string_view name;
    std::string tag;
    if (auto at = text.find('@'); at != std::string_view::npos) {
        std::string_view digest = text.substr(at + 1);
        if (!valid_digest(digest)) return reject();
        name = text.substr(0, at);
        // A tag in front of a digest is checked and then dropped: "app:1@sha256:…" keeps the name
        // "app" and the digest.
        if (auto colon = tag_colon(name)) {
            if (!valid_tag(name.substr(*colon + 1))) return reject();
            name = name.substr(0, *colon);
        }
        tag = digest;
    } else if (auto colon = tag_colon(text)) {
        tag = text.substr(*colon + 1);
        if (tag.empty()) return reject();
        name = text.substr(0, *colon);
    } else {
        name = text;
        tag = "latest";
    }

    if (name.empty()) return reject();
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return reject();

    Reference ref;
    auto slash = name.find('/');
    std::string_view first = name.substr(0, slash);
    // A first component counts as a host only with a dot, a colon or the name localhost:
    // "team/app" stays a hub path, "localhost:5000/app" names a registry.
    if (slash != std::string_view::npos && !first.empty() &&
        (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
         first == "localhost")) {
        ref.registry = first;
        ref.repository = name.substr(slash + 1);
    } else {
        ref.registry = HUB_REGISTRY;
        ref.repository = name;
    }
    // Also applies when the hub is named outright: "docker.io/nginx" becomes "library/nginx".
    if (ref.registry == HUB_REGISTRY && ref.repository.find('/') == std::string::npos)
        ref.repository = "library/" + ref.repository;

    std::string_view rest = ref.repository;
    // Refuses empty path components: "a//b" fails at its middle, and "a/" fails because nothing is
    // left after the slash.
    for (;;) {
        auto next = rest.find('/');
        if (rest.substr(0, next).empty()) return reject();
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    ref.tag = std::move(tag);
    return ref;
}

bool Reference::is_digest() const { return tag.starts_with("sha256:"); }

std::string Reference::short_name() const {
    std::string out;
    if (registry == HUB_REGISTRY) {
        std::string_view repo = repository;
        if (repo.starts_with("library/")) repo.remove_prefix(8);
        out = repo;
    } else {
        out = registry + "/" + repository;
    }
    out += (tag.size() >= 7 && tag.starts_with("sha256:")) ? '@' : ':';
    out += tag;
    return out;
}

bool is_local(std::string_view registry) {
    std::string_view host;
    // The brackets keep an IPv6 address's own colons apart from the port: "[::1]:5000" gives
    // "::1".
    if (registry.starts_with('[')) {
        host = registry.substr(0, registry.find(']'));
        while (host.starts_with('[')) host.remove_prefix(1);
    } else {
        host = registry.substr(0, registry.find(':'));
    }
    if (host == "localhost" || (host.size() > 9 && host.ends_with(".localhost"))) return true;

    std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

}  // namespace zarv_image::reference
