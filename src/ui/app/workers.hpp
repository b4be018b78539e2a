// The page's slow commands: each runs on a short-lived thread of its own and answers with events.
#pragma once

#include "ui/cmd.hpp"

#include <functional>

namespace zarv::ui {


// Starts the worker of the message's command; false when the command has no worker here.
// A thread that cannot be started is reported to the page as an error notice.
bool start_worker(PageCmd& m, const Sender& tx);

// The question, at each page load, of whether docker build should use this engine's builder.
void start_build_question();

}  // namespace zarv::ui
