// The page's short-lived work threads.
#pragma once

#include <functional>

namespace zarv::ui {

// Runs `body` on a new unnamed, detached thread; one that cannot start is told to the page, and
// false is returned.
bool spawn_worker(std::function<void()> body);

}  // namespace zarv::ui
