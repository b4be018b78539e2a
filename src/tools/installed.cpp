#include "tools/tools.hpp"

#include <system_error>

#include "paths.hpp"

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

bool lite() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return false;
    fs::path resources = exe.parent_path() / "../Resources";
    if (!fs::is_regular_file(resources / "guest/Image", ec) || ec) return false;
    return !fs::is_regular_file(resources / "bin/docker", ec);
}

}  // namespace zarv::tools
