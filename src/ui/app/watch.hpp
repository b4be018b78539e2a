// The event watcher "zarv-ui-events": follows the engine's event stream and asks the engine
// thread for one refresh per event line; reconnects a second after the stream ends or fails.
#pragma once

#include <string>

#include "ui/cmd.hpp"

namespace zarv::ui {

// Returns only when a refresh can no longer be sent (the engine thread has gone).
void watch(Sender tx);

// Cuts complete lines off `pending`; the number that are JSON values (exposed for tests).
int complete_events(std::string& pending);

}  // namespace zarv::ui
