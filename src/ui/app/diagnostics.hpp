// The diagnostics screen's native side: log lines, reports saved or sent, the crash list, sending one
// crash file, and the crash card shown after a crash since the app last opened.
#pragma once

#include "ui/cmd.hpp"

namespace zarv::ui {

// Starts the worker of a diagnostics command ("diaglogs", "diagreport", "diagsend", "diagcrashes",
// "diagsendcrash"); false for any other command.
bool diag_cmd(PageCmd& m);

// At each page load: records this opening and sends "lastcrash" for crashes since the previous one.
void start_crash_card();

}  // namespace zarv::ui
