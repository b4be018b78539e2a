/*
 * Prefixes absolute paths with the folder in ZARV_SYSROOT, read on each call.
 */
#include "platform/sysroot.hpp"

#include <cstdlib>

namespace zarv::platform {

std::filesystem::path system_path(std::string_view mac_path) {
    const char* root = std::getenv("ZARV_SYSROOT");
    if (!root || !*root) return std::filesystem::path(mac_path);
    // The leading slash has to go: joining an absolute path would replace the root.
    return std::filesystem::path(root) / std::filesystem::path(mac_path).relative_path();
}

}  // namespace zarv::platform
