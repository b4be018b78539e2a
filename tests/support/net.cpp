/*
 * Sets up sockets and a network namespace for tests through direct system calls, reporting setup
 * errors in the namespace and socket pair helpers as gtest failures.
 */
#include "support/net.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "util/fd.hpp"

namespace testing_support {

void private_network() {
    // unshare moves the calling thread only. Threads and processes it starts later inherit the
    // namespace; threads already running stay in the old one.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    util::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(s.get(), SIOCGIFFLAGS, &ifr), 0);
    // Loopback starts out down in a new namespace. The flags are read first so that the others are
    // kept.
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(s.get(), SIOCSIFFLAGS, &ifr), 0);
}

SocketPair::SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
}

std::uint16_t free_port() {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    // Address and port stay zero, so the kernel picks a port, which getsockname reads back. The
    // socket closes on return and nothing reserves the number.
    a.sin_family = AF_INET;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace testing_support
