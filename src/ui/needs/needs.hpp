// What an image's start script refuses to start without: the script found from the image's entry point
// and command, copied out of a container made from the image but never started, and read line by line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zarv::ui::needs {

struct Need {
    std::string name;
    std::vector<std::string> alts;
    std::vector<std::string> instead;
    std::string why;
};

// The scanner: the variables whose emptiness the script answers with a non-zero exit.
std::vector<Need> scan(std::string_view script, const std::vector<std::string>& env);

// The first regular file (its bytes) or link (its target) of a tar stream.
struct Entry {
    bool link = false;
    std::string data;
};
std::optional<Entry> first_entry(std::string_view tar);

std::string esc(std::string_view text);

// The "needs" event for the image, as JSON text; an empty list on any failure.
std::string event(std::string_view image);

}  // namespace zarv::ui::needs
