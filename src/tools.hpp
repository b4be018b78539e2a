// The docker tools downloaded into the data folder: where they live and whether they are all there.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace zarv::tools {

// "cli" in the data folder; the data folder's error when it cannot be named.
util::Result<std::filesystem::path> folder();

// True when docker and its Compose and buildx plug-ins are each a regular file (links followed) in the
// tools folder; false when any is missing or the data folder cannot be named.
bool installed();

}  // namespace zarv::tools
