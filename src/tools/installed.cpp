/*
 * Answers from the file system, keeping no state between calls, whether the docker tools are in
 * the data folder and whether a program runs from the lighter bundle.
 */
#include "tools/tools.hpp"

#include <system_error>

#include "base/paths.hpp"

namespace zarv::tools {

namespace fs = std::filesystem;

util::Result<fs::path> folder() { return ZARV_TRY(paths::data_dir()) / "cli"; }

bool installed() {
    auto dir = folder();
    if (!dir) return false;
    for (const char* place : {"docker", "cli-plugins/docker-compose", "cli-plugins/docker-buildx"}) {
        std::error_code ec;
        if (!fs::is_regular_file(*dir / place, ec)) return false;
    }
    return true;
}

bool lite() { return lite_of("/proc/self/exe"); }

bool lite_of(const fs::path& link) {
    std::error_code ec;
    fs::path exe = fs::canonical(link, ec);
    if (ec || !exe.has_parent_path()) return false;
    // For a program at /A/Contents/MacOS/p this names /A/Contents/Resources.
    fs::path resources = exe.parent_path() / "../Resources";
    // The kernel under the name the guest's start looks for in a bundle.
    if (!fs::is_regular_file(resources / "guest/bzImage", ec) || ec) return false;
    // The kernel was found above, so a missing docker tool here means the lighter bundle and not a
    // program outside a bundle.
    return !fs::is_regular_file(resources / "bin/docker", ec);
}

}  // namespace zarv::tools
