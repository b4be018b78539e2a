// System paths of the Mac (/etc/resolver, /Applications, …) under a prefix, so tests run in a folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace zarv::platform {

// `mac_path` (absolute) under ZARV_SYSROOT, or as it is when the setting is unset or empty.
std::filesystem::path system_path(std::string_view mac_path);

}  // namespace zarv::platform
