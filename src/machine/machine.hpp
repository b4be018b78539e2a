// The machine command's parts: the Mac user, the names it checks, the start script and the shell.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace zarv::machine {

struct User {
    std::string name;  // always a valid user name, else "user"
    unsigned uid = 0;
    unsigned gid = 0;
};

// The user this process runs for, named by USER, else LOGNAME, else the password database. The name
// goes into a shell script, so a value that is not a plain user name (lower-case letter or "_", then
// letters, digits, "_" or "-", at most 32 characters) gives "user" instead.
User user();
bool valid_user_name(std::string_view name);

// One or more ASCII letters, digits and dashes, not beginning with a dash.
bool valid_name(std::string_view name);

// The host folder shared as the machine's /Users and where it appears inside. On Linux the home
// folders stand for the Mac's /Users: the parent of HOME when HOME is named after the user
// (/home/alice: "/home" as "/Users"), else HOME itself as "/Users/{name}" (root's /root).
struct Share {
    std::string host;
    std::string inside;
};
Share users_share(const User& u);
// The folder inside the machine for a host folder under the share, else "/Users/{name}".
std::string working_folder(const User& u, const Share& share, std::string_view cwd);

// The set-up text and the keeper for the container's "/bin/sh -c".
std::string start_script(const User& u, bool systemd);
// "repo:tag" split at a last colon that no slash follows; "latest" without one.
std::pair<std::string, std::string> split_image(std::string_view image);
// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);

// `docker exec` into the machine; ends the process with the command's status when it fails.
util::Result<void> shell(std::string_view name, std::span<const std::string> command);

}  // namespace zarv::machine
