// Named threads ("zarv-…", at most 15 bytes on Linux).
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "util/error.hpp"

namespace util {

// Starts a thread that takes `name` before it runs `body`. A thread that cannot be started
// is an error, never an exception.
Result<std::thread> spawn(std::string name, std::function<void()> body);

// The same, detached.
Result<void> spawn_detached(std::string name, std::function<void()> body);

// The calling thread's name; empty when it has none.
std::string thread_name();

}  // namespace util
