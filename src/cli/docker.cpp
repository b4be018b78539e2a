/*
 * Hands a docker sub-command to the docker CLI by replacing this process. `run` finds the tool,
 * checks that the engine answers, and builds an argument list and an environment that point the
 * tool at this program's socket.
 */
#include "cli/docker.hpp"

#include <array>
#include <cerrno>
#include <unistd.h>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "client/client.hpp"
#include "util/text.hpp"

extern char** environ;

namespace zarv::docker {

namespace fs = std::filesystem;

namespace {

// The size must match the list: with fewer words the rest of the array would be empty views, and
// `handles` would accept an empty word.
constexpr std::array<std::string_view, 48> WORDS = {
    "attach", "build", "builder", "buildx", "commit", "compose", "container", "cp",
    "create", "diff", "events", "exec", "export", "history", "image", "images",
    "info", "inspect", "kill", "load", "login", "logout", "logs", "manifest",
    "network", "pause", "port", "ps", "pull", "push", "rename", "restart",
    "rm", "rmi", "run", "save", "search", "start", "stats", "stop",
    "system", "tag", "top", "unpause", "update", "version", "volume", "wait",
};

// buildx keeps its instances here; the program's builder is used when it is registered.
std::optional<fs::path> buildx_dir() {
    // `BUILDX_CONFIG` is the directory itself, while the other two are parents of it; the first
    // one set wins.
    if (auto v = util::env("BUILDX_CONFIG")) return fs::path(*v);
    if (auto v = util::env("DOCKER_CONFIG")) return fs::path(*v) / "buildx";
    if (auto v = util::env("HOME")) return fs::path(*v) / ".docker/buildx";
    return std::nullopt;
}

}  // namespace

bool handles(std::string_view word) { return std::ranges::find(WORDS, word) != WORDS.end(); }

util::Result<void> run(std::span<const std::string> args) {
    auto cli = client::docker_cli();
    if (!cli) return util::fail(util::Kind::other, "no docker CLI found; open Zarv once to set it up");
    auto sock = ZARV_TRY(paths::socket_path());
    // Asked before the switch, because afterwards only the docker tool could report a stopped
    // engine.
    auto ping = client::send("GET", "/_ping", std::nullopt, client::BACKGROUND);
    if (!ping || ping->status < 200 || ping->status > 299)
        return util::fail(util::Kind::other, "Zarv isn't running. Open Zarv, or start it with `zarv daemon`");

    std::vector<std::string> argv_s;
    argv_s.push_back(cli->string());
    argv_s.insert(argv_s.end(), args.begin(), args.end());

    std::vector<std::string> env_s;
    bool has_builder = false;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        // The user's host is left out because a new one is added below, and two entries of one
        // name would be ambiguous. The context goes too, so that the socket alone decides.
        if (kv.starts_with("DOCKER_HOST=") || kv.starts_with("DOCKER_CONTEXT=")) continue;
        // A builder chosen by the user is kept.
        if (kv.starts_with("BUILDX_BUILDER=")) has_builder = true;
        env_s.emplace_back(kv);
    }
    env_s.push_back("DOCKER_HOST=unix://" + sock.string());
    if (!has_builder) {
        if (auto dir = buildx_dir()) {
            std::error_code ec;
            std::string name(flavor::BUILDER.get());
            // With `ec` a missing or unreadable path does not throw; the variable is just not set.
            if (fs::is_regular_file(*dir / "instances" / name, ec)) env_s.push_back("BUILDX_BUILDER=" + name);
        }
    }

    // Takes the vector by reference, since the pointers lead into its strings. Neither vector may
    // change from here to `execve`, which needs the null at the end.
    auto ptrs = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    auto argv = ptrs(argv_s);
    auto envp = ptrs(env_s);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when `execve` failed, as success does not return.
    return util::fail_errno(errno, cli->string());
}

}  // namespace zarv::docker
