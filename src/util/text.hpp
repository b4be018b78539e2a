// Small text helpers shared by every area.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// The parts between separators, empty ones kept: "a,,b" gives "a", "", "b"; "" gives one
// empty part.
std::vector<std::string_view> split(std::string_view text, char sep);
// A path's names between "/", the empty ones and "." left out: "/a//./b/" gives "a", "b" and
// "/" none. ".." is kept, for the caller to judge.
std::vector<std::string_view> path_parts(std::string_view path);

// Lines at line feeds, a carriage return before one dropped; a last line without one counts.
std::vector<std::string_view> lines(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped, as
// debug forms and some error messages show it: "a\"b\n".
std::string debug_quote(std::string_view s);

// Unsigned decimal with an optional leading "+", the whole text, no overflow.
std::optional<unsigned long long> parse_u64(std::string_view s);

// The value of an environment variable; nothing when unset.
std::optional<std::string> env(const char* name);

}  // namespace util
