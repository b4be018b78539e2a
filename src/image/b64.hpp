// Base64: standard output; input in the standard or URL-safe alphabet, with or without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarv_image::b64 {

std::string encode(std::string_view bytes);
// Blanks and "=" are dropped wherever they stand; "-" and "_" count as "+" and "/".
// Nothing for any other character, or a length that leaves one character over.
std::optional<std::string> decode(std::string_view text);

}  // namespace zarv_image::b64
