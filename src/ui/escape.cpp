/*
 * Turns text into a piece of a request path by percent-encoding it. path_escape() and
 * path_segment() both run escape(), which differs by whether "/" separates segments or is encoded;
 * checked_path() first refuses control bytes, then picks one of the two.
 */
#include "ui/escape.hpp"

#include <fmt/format.h>

namespace zarv::ui {

namespace {

bool kept(unsigned char c, bool slash) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == ':' || c == '@' || (slash && c == '/');
}

// Works segment by segment, so "a/../b" becomes "a/%2E%2E/b" while the dots of "v1.2" or "..."
// stay. The loop also runs with `start` equal to the size: "a/" ends in an empty segment and keeps
// its slash.
std::string escape(std::string_view text, bool slash) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = slash ? text.find('/', start) : std::string_view::npos;
        std::string_view seg = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool dots = !seg.empty() && seg.find_first_not_of('.') == std::string_view::npos && seg.size() <= 2;
        for (char ch : seg) {
            auto c = static_cast<unsigned char>(ch);
            if (kept(c, false) && !(dots && c == '.')) out.push_back(ch);
            else out += fmt::format("%{:02X}", c);
        }
        if (end == std::string_view::npos) break;
        out.push_back('/');
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string path_escape(std::string_view text) { return escape(text, true); }
std::string path_segment(std::string_view text) { return escape(text, false); }

util::Result<std::string> checked_path(std::string_view text, bool whole_segment) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return util::fail(util::Kind::invalid_input, "names cannot hold control characters");
    }
    return whole_segment ? path_segment(text) : path_escape(text);
}

}  // namespace zarv::ui
