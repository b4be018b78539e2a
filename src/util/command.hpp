// Running another program: to its end, or for its output within a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace util {

// Runs argv[0] (a path) with our environment and waits for it; its exit status, or -1 when a
// signal ended it.
Result<int> run_wait(const std::vector<std::string>& argv);

// Runs argv[0] with no input and stderr discarded, and gives what it wrote to stdout. Past
// `limit` (or `max_bytes` of output) the program is killed and the result is kind timed_out
// (or invalid_data). The exit status is not looked at.
Result<std::string> run_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               std::size_t max_bytes = 1 << 20);

// What a program wrote and how it ended: the wait status as waitpid gives it (0 for a clean exit).
struct Captured {
    int wait_status = 0;
    std::string out;
    std::string err;
};
// Runs argv[0] (a path) and waits for it without a time limit; the captured streams are kept
// whole, the others are inherited (standard input, when `no_input`, is the null device).
Result<Captured> run_capture(const std::vector<std::string>& argv, bool capture_out, bool capture_err,
                             bool no_input);

}  // namespace util
