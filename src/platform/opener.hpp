// Opening a web address in the user's browser: xdg-open, or the program ZARV_OPENER names (tests
// record what would have been opened).
#pragma once

#include <string>

namespace zarv::platform::opener {

// Runs the opener with `url` as its only argument, output discarded, and waits for it; whether it
// could run or how it ended is not reported.
void open_url(const std::string& url);

}  // namespace zarv::platform::opener
