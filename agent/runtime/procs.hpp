// Child processes of the agent. As the guest's init the agent adopts every orphan (a container's
// first process once `crun create` has ended), so one reaper thread waits for all children and
// hands each exit to whoever asked for that process. Everything in the agent that starts a
// program goes through here, so that no exit is lost to another waiter.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "util/error.hpp"

namespace agent::runtime::procs {

// Standard input, output and error of a child; -1 gives /dev/null.
struct Stdio {
    int in = -1;
    int out = -1;
    int err = -1;
};

util::Result<pid_t> spawn(const std::vector<std::string>& argv, Stdio io = {});

// A child running `fn(arg)`, its exit kept for `wait` or `watch` like a spawned child's: a clone(2)
// on `stack_top` with `flags` (SIGCHLD added) when they hold CLONE_VM, a fork otherwise. A child
// may only make system calls until it execs or exits; with CLONE_VM it shares the agent's memory.
pid_t clone_child(int (*fn)(void*), void* stack_top, int flags, void* arg);

// The wait status of a child started by `spawn` or `clone_child` (blocks until it ends).
int wait(pid_t pid);

// Calls `on_exit` with the wait status once `pid` (a child, or an orphan that will become one)
// has ended; at once when it already has. Runs on the reaper thread: it must be quick.
void watch(pid_t pid, std::function<void(int status)> on_exit);

// The exit code as a shell reports it: the status, or 128 + the signal.
int exit_code(int status);

// Runs a program to its end. Fails with its standard error (or its status) unless it exits 0;
// the result is its standard output.
util::Result<std::string> run(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace agent::runtime::procs
