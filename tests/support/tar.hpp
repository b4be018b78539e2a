// Test helper: tar archives made in memory.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct TarEntry {
    std::string path;
    char type = '0';  // '0' file, '5' folder, '2' symlink, '1' hard link
    std::string content;  // a file's bytes, or a link's target
};

std::string make_tar(const std::vector<TarEntry>& entries);

}  // namespace testing_support
