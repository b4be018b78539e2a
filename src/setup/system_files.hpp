// The system files written behind the administrator prompt: the resolver file of the local domain,
// the link /var/run/docker.sock to the engine's socket with the launch daemon that restores it at
// boot, and the Testcontainers file offered while that path is not the engine's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/admin.hpp"
#include "util/error.hpp"

namespace zarv::setup {

inline constexpr std::string_view DOCKER_SOCK = "/var/run/docker.sock";
inline constexpr std::string_view SOCKET_DAEMON_LABEL = "dev.zarv.docker-socket";
inline constexpr std::string_view SOCKET_DAEMON_PLIST = "/Library/LaunchDaemons/dev.zarv.docker-socket.plist";
inline constexpr std::string_view TESTCONTAINERS_MARKER =
    "# Written by Zarv while /var/run/docker.sock is not Zarv's (zarv setup --uninstall removes it)";

// Who answers at /var/run/docker.sock.
struct SockOwner {
    enum State { Ours, Free, Other };
    State state = Free;
    std::string text;  // Other: the link's target, or "/var/run/docker.sock" when it is no link

    bool operator==(const SockOwner&) const = default;
};

// Looks at /var/run/docker.sock (under the system root) for the engine socket `engine`. Never fails.
SockOwner docker_sock(const std::filesystem::path& engine);

// A shell script that is put into a larger script unchanged.
struct LinkScript {
    std::string text;
};

// The docker.sock link's install script, and the temporary launch daemon plist it copies, kept in a
// private folder that goes when this is dropped.
struct SocketScript {
    LinkScript script;
    platform::admin::PrivateDir dir;
    std::filesystem::path plist;
};

// "'…'" with every embedded single quote as '\''.
std::string shell_quote(std::string_view s);

// The launch daemon's property list for the engine socket `engine`.
std::string socket_daemon_text(const std::filesystem::path& engine);

// Nothing when no link is wanted: the development flavour, or a path that is ours or another's.
util::Result<std::optional<SocketScript>> docker_socket_script();

// The resolver file (and the docker.sock link when it is wanted) behind one prompt.
util::Result<void> domains();
util::Result<void> remove_domains();

// The docker.sock link behind its own prompt, when it is wanted.
util::Result<void> docker_socket();
// The launch daemon and, while it points at the engine, the link; also the program's Testcontainers file.
util::Result<void> remove_docker_socket();

// How tools that ignore docker contexts find the engine, in one line, after the program's Testcontainers
// file is written or removed to match.
std::string docker_socket_fallback(const std::filesystem::path& engine);

enum class Wish { write, remove };
// Writes or removes the program's "~/.testcontainers.properties", never a user's own: whether the
// program's file is in place afterwards.
util::Result<bool> testcontainers(const std::filesystem::path& engine, Wish wish);

}  // namespace zarv::setup

template <>
struct fmt::formatter<zarv::setup::LinkScript> : fmt::formatter<std::string_view> {
    auto format(const zarv::setup::LinkScript& s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(s.text, ctx);
    }
};
