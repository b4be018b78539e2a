// The guest ends of the host's relays: published ports arrive on guest ports 1025 (raw), 1030
// (framed answers) and 1029 (UDP records), each opened by a six-byte header naming the container
// address and port; and the host services that containers reach through sockets of the guest
// ("/run/host-services/docker.sock" to host port 1036, "/run/host-services/ssh-auth.sock" to 1027).
#pragma once

#include <cstdint>
#include <string>

namespace agent::runtime::relay {

inline constexpr const char* engine_socket = "/run/host-services/docker.sock";
inline constexpr const char* ssh_agent_socket = "/run/host-services/ssh-auth.sock";

// Starts every relay listener; one that cannot be made is left out.
void serve();

}  // namespace agent::runtime::relay
