// The share command's output: colours, byte counts, the terminal printer and the JSON-lines printer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "share/tunnel.hpp"

namespace zarv::share {

struct Paint {
    bool color = false;
    // On when standard output is a terminal and NO_COLOR is not set at all.
    static Paint for_stdout();
    std::string dim(std::string_view s) const { return code("2", s); }
    std::string bold(std::string_view s) const { return code("1", s); }
    std::string accent(std::string_view s) const { return code("38;2;224;180;32", s); }
    std::string code(std::string_view c, std::string_view s) const;
};

// "0 B", "1.5 KB", "100 KB", "1.0 MB" … up to TB.
std::string size_text(std::uint64_t n);

// A text from the network as it may be shown on a terminal: invalid UTF-8 replaced and control
// characters written as escapes, so a visitor or relay cannot move the cursor or recolour the screen.
std::string printable(std::string_view text);

// The number of characters (code points) of a UTF-8 text.
std::size_t width_of(std::string_view text);

// `shown` (whose visible text is `plain`) filled with blanks to `width` characters.
std::string pad(std::string_view shown, std::string_view plain, std::size_t width);

// The terminal printer of a share of the target shown as `label`.
Callback printer(std::string label, Paint paint);
// One compact JSON object per event, members in name order.
Callback json_printer();
// The JSON line of one event, without the line end.
std::string json_line(const Event& event);

// Writes `text` to standard output (or error) in one piece.
void out(std::string_view text);
void err(std::string_view text);

}  // namespace zarv::share
