// The guest ends of the host's relays: published ports arrive on guest ports 1025 (raw), 1030
// (framed answers) and 1029 (UDP records), each opened by a six-byte header naming the container
// address and port; and the host services that containers reach through sockets of the guest
// ("/run/host-services/docker.sock" to host port 1036, "/run/host-services/ssh-auth.sock" to 1027).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "util/fd.hpp"

namespace agent::runtime::relay {

inline constexpr const char* engine_socket = "/run/host-services/docker.sock";
inline constexpr const char* ssh_agent_socket = "/run/host-services/ssh-auth.sock";

// Starts every relay listener; one that cannot be made is left out. The containers' way to the
// host is made on a thread of its own (it loads a socket-lookup program): `wait_host_bound`
// returns once it is there, or has failed.
void serve();
void wait_host_bound();

// A connected TCP (TCP_NODELAY) or UDP socket to `addr`; none when the connect fails.
util::UniqueFd connect_to(const sockaddr_in& addr, int type);
// Both directions between a stream and a local socket, until both have ended; each direction
// ends by shutting down the sending side of its destination. With `framed` the local side's
// bytes go to `stream` as length-prefixed frames ended by an empty one.
void both_ways(util::UniqueFd stream, util::UniqueFd local, bool framed);

}  // namespace agent::runtime::relay
