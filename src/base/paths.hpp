// Where Zarv keeps things: the data folder, the per-user state folder and what lives in it.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace zarv::paths {

// ZARV_DATA_DIR, else "~/Library/Application Support/Zarv" (flavoured): images, containers, volumes.
util::Result<std::filesystem::path> data_dir();
// "~/.zarv" (flavoured).
util::Result<std::filesystem::path> state_dir();
// ZARV_SOCKET, else "run/docker.sock" in the state folder.
util::Result<std::filesystem::path> socket_path();
// "logs" in the state folder.
util::Result<std::filesystem::path> log_dir();
// "crashes" in the state folder.
util::Result<std::filesystem::path> crash_dir();

// Each fails with "HOME is not set" when HOME is unset or empty and the folder depends on it.

}  // namespace zarv::paths
