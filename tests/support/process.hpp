// Test helpers: temporary folders and child processes with captured output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under /tmp, removed with everything in it when dropped.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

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

struct Exit {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Environment changes for a child: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs a program to its end, feeding `input` on stdin; kills it after `limit`.
Exit run(const std::vector<std::string>& argv, const EnvChanges& env = {}, const std::string& input = {},
         std::chrono::seconds limit = std::chrono::seconds(60));

// A child left running, with stdout and stderr going to files in a folder.
class Child {
public:
    Child(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& log_dir);
    ~Child();  // kills it if still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    void signal(int sig);
    // The exit status once it has ended, waiting at most `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    std::string out() const;
    std::string err() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

// The `zarv` binary of this build.
std::string zarv_bin();

// Processes whose parent is `pid`, and every process below it.
std::vector<int> children_of(int pid);
std::vector<int> descendants(int pid);

// Waits until `pred` holds, polling every 10 ms; false after `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string read_text(const std::filesystem::path& p);

}  // namespace testing_support
