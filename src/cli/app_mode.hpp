// Started from the Finder: finish the user's set-up when needed, then open the desktop app.
#pragma once

#include "util/error.hpp"

namespace zarv::app_mode {

util::Result<void> run();

}  // namespace zarv::app_mode
