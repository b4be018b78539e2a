// The containers' system-call filter, with the effect of Docker's default profile. The build turns
// the default profile that Debian's containers-common ships (Docker's format) into a compact one
// for the guest's architecture (zarv-seccomp-profile); the agent turns that into the OCI
// "linux.seccomp" section of each container, which crun compiles, for the container's capabilities.
// An exec takes the filter crun compiled for its container.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <linux/filter.h>
#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace agent::runtime::seccomp {

// The build's step: a profile in Docker's format, for `arch` (Go's name: "amd64", "arm64"), as
// {"defaultErrnoRet", "architectures", "syscalls": [{"names", "action", "args", "errnoRet",
// "caps" (all needed), "without" (none may be held)}]}, with Docker's own rules where the packaged
// profile leaves a call to the capabilities alone.
util::Result<nlohmann::json> compact(const nlohmann::json& profile, std::string_view arch);

// The OCI section of a process holding `caps` (bit n: oci::capability_names()[n]).
nlohmann::json section(const nlohmann::json& compact, std::uint64_t caps);

// The compact profile shipped in the guest, read once.
util::Result<std::shared_ptr<const nlohmann::json>> shipped();

// The filter crun compiled for a running container, as the kernel takes it.
util::Result<std::vector<sock_filter>> compiled(const std::string& container_id);

// crun compiles a section anew at every start (some 20 ms here): the filter it compiled once for a
// section (its JSON text) is handed to it again, base64 as its "run.oci.seccomp_bpf_data"
// annotation wants it.
std::optional<std::string> known(const std::string& section_text);
void learn(const std::string& section_text, const std::string& container_id);

}  // namespace agent::runtime::seccomp
