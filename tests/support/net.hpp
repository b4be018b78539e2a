// Network helpers for tests: a private network namespace and free loopback ports.
#pragma once

#include <cstdint>

#include "util/fd.hpp"

namespace testing_support {

// The test process (and the guests it starts) in a network namespace of its own, loopback up.
// Fails the test on an error: call it under ASSERT_NO_FATAL_FAILURE.
void private_network();

// Two connected stream sockets (close-on-exec); fails the test when none can be made.
struct SocketPair {
    util::UniqueFd a, b;
    SocketPair();
};

// A TCP port that was free on every address a moment ago.
std::uint16_t free_port();

}  // namespace testing_support
