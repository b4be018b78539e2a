// Test helper: tar archives made in memory.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct TarEntry {
    std::string path;
    char type = '0';  // '0' file, '5' folder, '2' symlink, '1' hard link, '3' character device, '6' FIFO
    std::string content;  // a file's bytes, or a link's target
    unsigned mode = 0;    // permission bits; 0: 0644, or 0755 for a folder
    unsigned uid = 0, gid = 0;
    unsigned major = 0, minor = 0;  // a device's numbers
};

std::string make_tar(const std::vector<TarEntry>& entries);

}  // namespace testing_support
