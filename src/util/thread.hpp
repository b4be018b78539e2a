// Named threads ("zarv-…", at most 15 bytes on Linux).
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.hpp"

namespace util {

// Starts a thread that takes `name` before it runs `body`. A thread that cannot be started
// is an error, never an exception.
Result<std::thread> spawn(std::string name, std::function<void()> body);

// The same, detached.
Result<void> spawn_detached(std::string name, std::function<void()> body);

// Work handed to `run_pooled`: `join` waits until it has run. Dropping it waits for nothing.
class Pooled {
public:
    struct State;
    explicit Pooled(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void join();

private:
    std::shared_ptr<State> state_;
};

// Runs `body` on a thread named `name`, taking one that finished earlier work and is waiting for
// more (for a few seconds) when there is one. For short, frequent work such as one relayed
// connection, where starting a thread costs more than the work itself. `body` must leave no
// thread-local state behind.
Result<Pooled> run_pooled(std::string name, std::function<void()> body);

// The calling thread's name; empty when it has none.
std::string thread_name();

// Called on the thread whose body let an exception escape, with the exception's text. It is
// expected not to return (it ends the thread); without one, such an exception ends the process.
using ThreadFaultHandler = void (*)(std::string_view message, std::source_location where);
void set_thread_fault_handler(ThreadFaultHandler handler);

}  // namespace util
