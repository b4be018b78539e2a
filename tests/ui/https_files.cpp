// The loopback HTTPS test server for the page's browser tests: serves files under the paths given,
// with its test CA, until SIGTERM or SIGINT.
//
// zarv-test-https DIR URLPATH=FILE...
// Makes the CA and certificate in DIR; the first line on standard output is "listening BASE CA_PATH".
// SIGHUP reads the files again (a test changes what is served), then says "reloaded".
// zarv-test-https --sign BUNDLE PRIVATE_KEY_PEM_FILE
// Signs an update bundle's file list with the key, as a release is signed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "support/https_server.hpp"
#include "ui/standin_main.hpp"
#include "update/check.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: zarv-test-https DIR URLPATH=FILE...\n";
        return 2;
    }
    if (std::string(argv[1]) == "--sign" && argc == 4) {
        std::ifstream key(argv[3], std::ios::binary);
        auto r = zarv::update::sign(argv[2], std::string(std::istreambuf_iterator<char>(key), {}));
        if (!r) {
            std::cerr << "zarv-test-https: " << r.error().text() << "\n";
            return 1;
        }
        return 0;
    }
    sigset_t quit = zarv::test::quit_signals({SIGHUP});
    testing_support::HttpsServer server(argv[1]);
    auto load = [&] {
        for (int i = 2; i < argc; ++i) {
            std::string a = argv[i];
            auto eq = a.find('=');
            if (eq == std::string::npos) {
                std::cerr << "zarv-test-https: not URLPATH=FILE: " << a << "\n";
                return false;
            }
            std::ifstream in(a.substr(eq + 1), std::ios::binary);
            if (!in) {
                std::cerr << "zarv-test-https: cannot read " << a.substr(eq + 1) << "\n";
                return false;
            }
            server.set(a.substr(0, eq), {200, std::string(std::istreambuf_iterator<char>(in), {})});
        }
        return true;
    };
    if (!load()) return 2;
    zarv::test::say_listening(server.base() + " " + server.ca().string());
    for (;;) {
        if (zarv::test::wait_for(quit) != SIGHUP) return 0;
        if (!load()) return 2;
        std::printf("reloaded\n");
        std::fflush(stdout);
    }
}
