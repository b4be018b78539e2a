// Public links through the relay: the command, the share settings and the sharing service's REST
// client, as the rest of the program uses them.
#pragma once

#include "share/command.hpp"
#include "share/rest.hpp"
#include "share/settings.hpp"
#include "share/target.hpp"
