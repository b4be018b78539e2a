/*
 * Runs test bodies in forked children and reads back the files they leave. The parent gets the raw
 * wait status to take apart with the W macros, and a missing file or folder gives an empty result,
 * not an exception.
 */
#include "diag/support.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zarv::test {

namespace fs = std::filesystem;

int run_child(const std::function<void()>& body) {
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        // The child must never return into the test framework.
        try {
            body();
        } catch (...) {
            ::_exit(99);
        }
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

std::optional<std::string> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    // Directory order is unspecified; tests index into this list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace zarv::test
