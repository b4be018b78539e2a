// Image references: the grammar of image names, their defaults and their canonical short form.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/error.hpp"

namespace zarv_image::reference {

// The public hub registry as it stands in `Reference::registry` for names that give no registry.
inline constexpr std::string_view HUB_REGISTRY = "docker.io";

// A rejected reference: the whole input, unchanged.
struct ParseError {
    std::string input;

    // "invalid image reference: {}"
    std::string text() const;
    operator std::string() const { return text(); }
    // The same text as an error of kind invalid input, for callers that pass it on.
    util::Error error() const;
};

struct Reference {
    std::string registry;    // host with optional port; HUB_REGISTRY when the text names none
    std::string repository;  // path inside the registry; "library/" added for one-component hub names
    std::string tag;         // a tag, or a digest ("sha256:" and 64 hex digits)

    static std::expected<Reference, ParseError> parse(std::string_view text);

    // The canonical short name ("nginx:latest", "localhost:5000/app:1", "ubuntu@sha256:…").
    // (`short` itself is a C++ keyword.)
    std::string short_name() const;

    // Whether `tag` holds a digest.
    bool is_digest() const;

    bool operator==(const Reference&) const = default;
};

// Whether a registry host (port included, as `Reference::registry` holds it) is spoken to over
// plain HTTP: localhost, *.localhost, 127.x.x.x and [::1].
bool is_local(std::string_view registry);

inline std::ostream& operator<<(std::ostream& os, const Reference& r) { return os << r.short_name(); }

}  // namespace zarv_image::reference

template <>
struct fmt::formatter<zarv_image::reference::Reference> : fmt::formatter<std::string_view> {
    auto format(const zarv_image::reference::Reference& r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(r.short_name(), ctx);
    }
};

template <>
struct fmt::formatter<zarv_image::reference::ParseError> : fmt::formatter<std::string_view> {
    auto format(const zarv_image::reference::ParseError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
