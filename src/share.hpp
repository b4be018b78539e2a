// What the rest of the program uses of the share client: the share settings and the sharing
// service's REST client (the tunnel, the command and the account calls have headers in share/).
#pragma once

#include "share/rest.hpp"
#include "share/settings.hpp"
