/*
 * Reads the machine's id and its name from small files under /etc, afresh on each call. Only the
 * name has a second source: a tool looked up on PATH and run when the file cannot be read or is
 * not valid UTF-8.
 */
#include "platform/identity.hpp"

#include <unistd.h>

#include "util/command.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv::platform::identity {

namespace {

// The first executable `name` on PATH.
std::optional<std::string> on_path(const std::string& name) {
    auto path = util::env("PATH");
    if (!path) return std::nullopt;
    for (std::string_view rest = *path; !rest.empty();) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // An empty PATH entry means the current directory by convention; skipping it keeps a
        // program lying there from being picked.
        if (dir.empty()) continue;
        std::string candidate = std::string(dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> machine_uuid() {
    auto text = util::read_file("/etc/machine-id", 4096);
    if (!text) return std::nullopt;
    std::string id(util::trim(util::lossy_utf8(*text)));
    // A file with nothing but white space gives no id rather than an empty one.
    if (id.empty()) return std::nullopt;
    return id;
}

std::string computer_name() {
    if (auto text = util::read_file("/etc/hostname", 4096); text && util::valid_utf8(*text)) return *text;
    auto tool = on_path("hostname");
    if (!tool) return {};
    auto out = util::run_output({*tool}, std::chrono::seconds(5), 4096);
    return out ? util::lossy_utf8(*out) : std::string();
}

}  // namespace zarv::platform::identity
