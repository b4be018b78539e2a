// The engine's name for the time texts, which live with the other utilities.
#pragma once

#include "util/time.hpp"

namespace zarv::daemon {
namespace time = ::util::time;
}  // namespace zarv::daemon
