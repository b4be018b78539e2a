/*
 * Builds the image reference and time-limited commands for the node, and judges from plain command
 * output how far k3s has come. The functions hold no state and run nothing themselves.
 */
#include "k8s/node_image.hpp"

#include <algorithm>

namespace zarv::k8s::node_image {

std::string reference() {
    std::string ref(REPOSITORY);
    ref += ':';
    ref += TAG;
    return ref;
}

// KILL cannot be caught or ignored, so even a stuck command ends.
std::vector<std::string> limited(unsigned seconds, std::initializer_list<std::string_view> command) {
    std::vector<std::string> out{"timeout", "-s", "KILL", std::to_string(seconds)};
    for (auto c : command) out.emplace_back(c);
    return out;
}

bool node_ready(std::string_view output) {
    constexpr std::string_view space = " \t\r\n\f\v";
    std::string_view rest = output;
    for (int word = 0; word < 2; ++word) {
        auto start = rest.find_first_not_of(space);
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        // min() turns "no space found" into the end of the text. In "zarv Ready control-plane" the
        // second pass compares "Ready".
        auto end = std::min(rest.find_first_of(space), rest.size());
        if (word == 1) return rest.substr(0, end) == "Ready";
        rest.remove_prefix(end);
    }
    return false;
}

bool kubeconfig_written(std::int64_t exit_code, std::string_view output) {
    // Requiring "server:" refuses a file that exists but is still empty.
    return exit_code == 0 && output.find("server:") != std::string_view::npos;
}

}  // namespace zarv::k8s::node_image
