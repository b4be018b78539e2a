// The release or development spelling of every name that two builds must not share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarv::flavor {

struct Name {
    std::string_view release;
    std::string_view dev;

    // The spelling for the running flavour; the text lives for the life of the process.
    std::string_view get() const;
};

inline constexpr Name DISPLAY{"Zarv", "Zarv Dev"};
inline constexpr Name SHORT{"zarv", "zarv-dev"};
inline constexpr Name STATE_DIR{".zarv", ".zarv-dev"};
inline constexpr Name BUNDLE_ID{"dev.zarv.app", "dev.zarv.app.dev"};
inline constexpr Name AGENT_LABEL{"dev.zarv.daemon", "dev.zarv.daemon.dev"};
inline constexpr Name BUILDER{"zarv-build", "zarv-dev-build"};
inline constexpr Name KUBE_CONTEXT{"zarv", "zarv-dev"};

// Nothing for the release flavour; the development suffix (possibly empty) otherwise.
// Detected once, from the bundle identifier in the Info.plist two folders above the executable.
const std::optional<std::string>& flavor();
inline bool is_dev() { return flavor().has_value(); }

// The flavour a bundle identifier names (exposed for tests).
std::optional<std::string> from_bundle_id(std::string_view id);
// The identifier in an Info.plist text, or nothing.
std::optional<std::string> bundle_id_of(std::string_view plist);
// The spelling of `name` with a development suffix (exposed for tests; uncached).
std::string respell(const Name& name, std::string_view suffix);
// The spelling of `name` for a given flavour, cached for suffixed ones (exposed for tests).
std::string_view spell(const Name& name, const std::optional<std::string>& flavour);

}  // namespace zarv::flavor

template <>
struct fmt::formatter<zarv::flavor::Name> : fmt::formatter<std::string_view> {
    auto format(const zarv::flavor::Name& n, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(n.get(), ctx);
    }
};
