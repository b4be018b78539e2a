// Names and paths made safe for an engine request's path.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::ui {

// Percent-encodes every byte but ASCII letters, digits and "-._~/:@". A path segment made of dots
// only ("." or "..") has its dots encoded, so that no name can climb out of its route.
std::string path_escape(std::string_view text);
// One path segment: as `path_escape`, and "/" is encoded too (container, volume, network ids).
std::string path_segment(std::string_view text);
// A name or id from the page for a request path: refused when it holds a control byte.
util::Result<std::string> checked_path(std::string_view text, bool whole_segment);

}  // namespace zarv::ui
