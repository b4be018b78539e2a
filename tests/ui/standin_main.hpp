// What the page tests' stand-in programs share: they run until SIGTERM or SIGINT, and say where they
// listen on their first line of standard output.
#pragma once

#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <pthread.h>
#include <string>

namespace zarv::test {

// Blocks SIGTERM, SIGINT and `more` for sigwait (before any thread starts, so that every thread
// inherits the mask) and ignores SIGPIPE.
inline sigset_t quit_signals(std::initializer_list<int> more = {}) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT}) sigaddset(&set, s);
    for (int s : more) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

// Prints "listening {where}" at once.
inline void say_listening(const std::string& where) {
    std::printf("listening %s\n", where.c_str());
    std::fflush(stdout);
}

// Waits for one of `set`; gives the signal.
inline int wait_for(const sigset_t& set) {
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

}  // namespace zarv::test
