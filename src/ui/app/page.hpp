#pragma once
// The app's embedded page: one HTML document (style, markup, icon tables and script) joined at build time
// from the sources in src/ui/page/.
#include <string_view>

namespace zarv::ui {

// The whole page, icon tables in place, as the web view (or the test bridge) loads it.
std::string_view page_html();

}  // namespace zarv::ui
