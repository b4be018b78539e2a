// Helpers of the diag tests: private folders and child processes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zarv::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the guard, then puts the old value back.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Runs `body` in a forked child that ends with _exit(0) when `body` returns; the wait status.
int run_child(const std::function<void()>& body);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> slurp(const std::filesystem::path& path);

// Every regular file in a folder (none when it is missing).
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir);

}  // namespace zarv::test
