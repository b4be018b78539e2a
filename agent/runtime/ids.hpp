// The names a host request may put into a path: container and exec ids, layer digests, volume
// names. Each is checked before it comes near the file system.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace agent::runtime::ids {

// Container and exec ids: 12 to 64 lower-case hexadecimal digits (the engine's ids are 64 long,
// the raw runner's 12).
bool valid_id(std::string_view id);
util::Result<void> check_id(std::string_view id);

// "sha256:" and 64 lower-case hexadecimal digits; the result is the hex part.
util::Result<std::string> digest_hex(std::string_view digest);

// Volume names as the engine allows them: [a-zA-Z0-9][a-zA-Z0-9_.-]*.
bool valid_volume_name(std::string_view name);

// Bridge and interface names the kernel takes: 1 to 15 bytes of [a-zA-Z0-9_.-], not "." or "..".
bool valid_ifname(std::string_view name);

}  // namespace agent::runtime::ids
