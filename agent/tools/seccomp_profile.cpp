// zarv-seccomp-profile: the containers' system-call filter for the guest's initramfs.
//
//   zarv-seccomp-profile PROFILE OUT
//
// PROFILE is a default profile in Docker's format (containers-common's seccomp.json); OUT gets the
// compact profile for x86_64 that the agent reads (agent/runtime/seccomp.hpp).
#include <fstream>
#include <iostream>
#include <sstream>

#include "runtime/seccomp.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zarv-seccomp-profile PROFILE OUT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    auto profile = nlohmann::json::parse(text.str(), nullptr, false);
    if (!in || profile.is_discarded()) {
        std::cerr << "zarv-seccomp-profile: " << argv[1] << " is not a JSON file\n";
        return 1;
    }
    auto out = agent::runtime::seccomp::compact(profile, "amd64");
    if (!out) {
        std::cerr << "zarv-seccomp-profile: " << argv[1] << ": " << out.error().message << "\n";
        return 1;
    }
    std::ofstream f(argv[2], std::ios::trunc);
    f << out->dump() << "\n";
    f.close();
    if (!f) {
        std::cerr << "zarv-seccomp-profile: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
