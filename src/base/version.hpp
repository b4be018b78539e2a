// This build's version ("0.1.17"), from the project's version in the build files.
#pragma once

#include <string_view>

namespace zarv::version {

std::string_view text();

}  // namespace zarv::version
