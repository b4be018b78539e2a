// The copy service on guest port 1028: one exchange per connection (put, get, stat, changes,
// export, commit), each on a thread of its own beside the host link.
#pragma once

#include "util/error.hpp"

namespace agent::runtime::copy {

// Listens on the copy port; connections are served until the guest ends.
void serve();

// One whole exchange on an accepted connection (the host's Copy frame first).
void handle(int fd);

}  // namespace agent::runtime::copy
