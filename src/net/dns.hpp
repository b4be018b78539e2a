// The name server for the local domain: every name under it is the Mac's own loopback address, so
// the container-domain fronts listening there get the traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarv::net::dns {

inline constexpr std::string_view LOCAL_DOMAIN = "zarv.internal";
// Names under it resolve to loopback without any resolver file.
inline constexpr std::string_view LOOPBACK_DOMAIN = "zarv.localhost";
inline constexpr std::uint16_t PORT = 53535;

// Binds 127.0.0.1:PORT and answers on the thread "zarv-dns" for the life of the process.
util::Result<void> start();

// Whether the resolver file for the local domain is in place and names our port.
bool installed();

// The reply to one query datagram, or nothing when the query gets no reply.
std::optional<std::string> answer(std::string_view query);

}  // namespace zarv::net::dns
