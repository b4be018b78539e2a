/*
 * Works in two passes, first collecting entries whose process id no longer exists, then removing
 * them, so the walk never runs over a folder that is being changed.
 */
#include "util/leftovers.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace util {

namespace fs = std::filesystem;

void remove_left_by_ended(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> ended;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // ESRCH alone proves the process gone: EPERM means it lives under another user. Names
        // without digits give 0 and stay.
        if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ended.push_back(it->path());
    }
    for (const auto& path : ended) fs::remove_all(path, ec);
}

}  // namespace util
