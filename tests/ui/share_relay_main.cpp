// The stand-in sharing relay for the page's browser tests, until SIGTERM or SIGINT.
//
// zarv-test-relay DIR
// Makes the relay's CA in DIR; the first line on standard output is "listening SERVER CA PUBLIC_URL".
#include <csignal>
#include <cstdio>
#include <iostream>

#include "support/share_relay.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: zarv-test-relay DIR\n";
        return 2;
    }
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    testing_support::StandInRelay relay(argv[1]);
    std::printf("listening %s %s %s\n", relay.server().c_str(), relay.ca().c_str(), relay.public_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&quit, &sig);
    return 0;
}
