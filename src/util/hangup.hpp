// Whether the other end of a connection has gone, asked without waiting.
#pragma once

namespace util {

// True when the peer of the connected socket `fd` has closed its end or the socket has failed; bytes
// it sent stay unread.
bool peer_gone(int fd);

}  // namespace util
