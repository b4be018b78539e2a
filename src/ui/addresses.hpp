// The fixed web addresses the page may open: settings of the product, kept in one place.
#pragma once

#include <array>
#include <string_view>

namespace zarv::ui::addresses {

inline constexpr std::string_view SITE = "https://zarv.dev";
inline constexpr std::string_view SITE_PREFIX = "https://zarv.dev/";
inline constexpr std::string_view DOCS_PREFIX = "https://docs.docker.com/go/";
inline constexpr std::array<std::string_view, 6> FIXED{
    "https://zarv.dev",
    "https://zarv.dev/share/notice",
    "https://zarv.dev/about",
    "https://github.com/zarv-dev/zarv",
    "https://github.com/zarv-dev/zarv/issues/new",
    "https://github.com/anchore/grype",
};

}  // namespace zarv::ui::addresses
