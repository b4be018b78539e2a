// The boot connection to the host as the runtime uses it: whole frames written under one lock,
// from whichever thread has something to say (replies on the main thread, output and exits
// from the process threads).
#pragma once

#include <mutex>

#include "proto/proto.hpp"
#include "util/error.hpp"

namespace agent::runtime::link {

// The lock every writer of the boot connection holds for one whole frame.
std::mutex& writer_mutex();

void set_fd(int fd);
int fd();

// Encodes and writes one frame under the writer lock.
util::Result<void> send(const zarv_proto::Msg& m);
// An Error reply with the text.
util::Result<void> send_error(std::string_view text);

}  // namespace agent::runtime::link
