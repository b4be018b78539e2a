/*
 * A zero-timeout poll comes first, and a one-byte peek then tells waiting data from an orderly
 * close.
 */
#include "util/hangup.hpp"

#include <poll.h>
#include <sys/socket.h>

namespace util {

bool peer_gone(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (!(p.revents & POLLIN)) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace util
