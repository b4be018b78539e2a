// `zarv machine shell`: the docker tool's exec into the machine, as the user, in the same folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "client/client.hpp"
#include "flavor.hpp"
#include "machine/machine.hpp"
#include "setup/docker_config.hpp"
#include "util/command.hpp"
#include "util/text.hpp"

namespace zarv::machine {

util::Result<void> shell(std::string_view name, std::span<const std::string> command) {
    auto cli = client::docker_cli();
    if (!cli) return util::fail(util::Kind::not_found, "no docker CLI found (Zarv.app bundles one)");
    ZARV_TRY(setup::require_context());
    User u = user();
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    std::string here = ec ? std::string() : util::lossy_utf8(cwd.native());
    std::string folder = working_folder(u, users_share(u), here);

    // By the ids: the account may be one the image had under another name (root's, as root).
    std::vector<std::string> argv{cli->string(), "--context", std::string(flavor::SHORT.get()), "exec",
                                  ::isatty(STDIN_FILENO) ? "-it" : "-i", "-u", fmt::format("{}:{}", u.uid, u.gid), "-w", folder,
                                  "-e", "HOME=/Users/" + u.name, fmt::format("machine-{}", name)};
    if (command.empty()) argv.insert(argv.end(), {"sh", "-c", "exec $(command -v bash || command -v sh) -l"});
    else argv.insert(argv.end(), command.begin(), command.end());

    int status = ZARV_TRY(util::run_wait(argv));
    if (status == 0) return {};
    // The command's own status is the result: end here, as the program it ran did.
    std::fflush(nullptr);
    std::_Exit(status < 0 ? 1 : status);
}

}  // namespace zarv::machine
