// The system proxy settings in the text form of the Mac's `scutil --proxy`. Linux has no such
// store: the text is made from the daemon's own proxy environment, or comes from the program
// ZARV_SCUTIL names (tests).
#pragma once

#include <string>

#include "util/error.hpp"

namespace zarv::platform::scutil {

// The "Key : value" lines `scutil --proxy` prints; an error when the program cannot be run.
util::Result<std::string> proxy();

// The same text made from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either letter case).
std::string proxy_from_env();

}  // namespace zarv::platform::scutil
