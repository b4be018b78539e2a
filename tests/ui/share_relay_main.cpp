// The stand-in sharing relay for the page's browser tests, until SIGTERM or SIGINT.
//
// zarv-test-relay DIR
// Makes the relay's CA in DIR; the first line on standard output is "listening SERVER CA PUBLIC_URL".
#include <cstdio>
#include <iostream>

#include "support/share_relay.hpp"
#include "ui/standin_main.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: zarv-test-relay DIR\n";
        return 2;
    }
    sigset_t quit = zarv::test::quit_signals();
    testing_support::StandInRelay relay(argv[1]);
    zarv::test::say_listening(relay.server() + " " + relay.ca().string() + " " + relay.public_url());
    zarv::test::wait_for(quit);
    return 0;
}
