// The docker tools downloaded into the data folder, and the HTTPS downloads of outside tools: an agent,
// a download with percentage progress, a SHA-256 test, probes of what is installed and of the bundle.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/fetch.hpp"
#include "util/error.hpp"

namespace zarv::tools {

// "cli" in the data folder; the data folder's error when it cannot be named.
util::Result<std::filesystem::path> folder();

// True when docker and its Compose and buildx plug-ins are each a regular file (links followed) in the
// tools folder; false when any is missing or the data folder cannot be named.
bool installed();

// True when the running program comes from the lighter bundle: the guest's kernel in the bundle's
// resources, no docker tool there.
bool lite();
// The same for the program at `exe` (links resolved).
bool lite_of(const std::filesystem::path& exe);

// The agent of tool downloads: the outgoing configuration with a 15 s connect time-out, the program's
// own proxy setting in place of the environment's when one is in force, and a read time-out
// (ZARV_TOOLS_READ_TIMEOUT seconds, else the build's) so a stalled server fails the download.
// ZARV_TOOLS_CA names extra trusted roots (PEM). Fails only when those roots cannot be read.
util::Result<std::shared_ptr<http1::Agent>> agent();

// The percentage 0 to 100 of the body received, reported only when it changes.
using Percent = std::function<void(std::uint8_t)>;

// Asked between reads; true ends the download with "cancelled" (interrupted).
using Stop = std::function<bool()>;

// GETs the URL into `dest`, replacing any file there. The body may bring no more than its Content-Length
// and the cap of its kind. No file is made when the request fails; a failure after that leaves nothing
// at `dest`.
util::Result<void> download(http1::Agent& agent, const std::string& url, const std::filesystem::path& dest,
                            const Percent& progress, const fetch::Cap& cap, const Stop& stop = {});

// Succeeds when the file's SHA-256 is exactly `expected` (64 lowercase hexadecimal digits); else removes the
// file and fails with both digests.
util::Result<void> verify(const std::filesystem::path& path, std::string_view expected);

// Where the three docker tools come from: the docker tool's download site and the code host (scheme and
// host, no slash at the end), and the pinned digest of each download in table order.
struct Sources {
    std::string docker_site;
    std::string code_host;
    std::array<std::string, 3> sha256;
};
// The build's settings.
Sources built_in();

// The tool's name, its position from 1, the number of tools (3) and the percentage.
using Progress = std::function<void(std::string_view, unsigned, unsigned, std::uint8_t)>;

// Installs each docker tool that is not yet a regular file in the tools folder; the first error met.
// Installs run one at a time, in this process and across processes.
util::Result<void> ensure(const Progress& progress);
util::Result<void> ensure(const Progress& progress, const Sources& sources);

}  // namespace zarv::tools
