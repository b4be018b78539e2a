// The administrator prompt: a shell script run as root. Already root, it runs with `sh -c`;
// otherwise through `sudo -n` (no password asked on a terminal), else `pkexec`, which shows the
// desktop's own password dialog. Errors carry the Mac's text: the message, then the number in
// parentheses; a prompt the user refused has the number -128.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::platform::admin {

// The text of a refused prompt.
inline constexpr std::string_view CANCELED = "User canceled. (-128)";

// Runs `script` as root. A script that fails gives its standard error (trimmed) and exit status,
// "{} ({})". ZARV_ADMIN_PROMPT=cancel answers every prompt with a cancel (tests).
util::Result<void> run(const std::string& script, std::string_view prompt);

// A private folder for files a root script copies from: made by mkdtemp with mode 0700 under
// TMPDIR (or /tmp), removed with its contents when dropped.
class PrivateDir {
public:
    static util::Result<PrivateDir> make();
    PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateDir& operator=(PrivateDir&&) = delete;
    PrivateDir(const PrivateDir&) = delete;
    ~PrivateDir();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

}  // namespace zarv::platform::admin
