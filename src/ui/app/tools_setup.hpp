// Installing the docker tools from the app when the bundle brings none: downloads checked against
// their pinned digests, progress to the page as "tools" events, then the links and the builder.
#pragma once

#include "tools/tools.hpp"

namespace zarv::ui {

// Whether a "docker" file other than ours is found on PATH or in the usual folders.
bool other_docker_cli();

// The whole setup on the calling thread, reporting through `emit`.
void setup_tools_with(const tools::Sources& sources);
// The same on a thread of its own, from the build's sources.
void setup_tools();

}  // namespace zarv::ui
