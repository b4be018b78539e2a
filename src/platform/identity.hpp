// What identifies this computer to outside services. On Linux the machine's identity is
// /etc/machine-id and its name /etc/hostname, then the `hostname` tool.
#pragma once

#include <optional>
#include <string>

namespace zarv::platform::identity {

// A stable id of this machine (the same for every user and installation), or nothing.
std::optional<std::string> machine_uuid();

// The computer's name as the system gives it, untrimmed; empty when nothing names it.
std::string computer_name();

}  // namespace zarv::platform::identity
