// Helpers of the diag tests: private folders and child processes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace zarv::test {

using TempDir = testing_support::TempDir;

using EnvGuard = testing_support::EnvGuard;

// Runs `body` in a forked child that ends with _exit(0) when `body` returns; the wait status.
int run_child(const std::function<void()>& body);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> slurp(const std::filesystem::path& path);

// Every regular file in a folder (none when it is missing).
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir);

}  // namespace zarv::test
