/*
 * Carries out the setup command: a run installs, uninstalls or does a single system step, chosen
 * from the options. Installing makes docker's context before the steps that build on it, then
 * links the commands, adds the login agent and reports where builds go; the release flavour
 * continues with the domain and socket steps. Uninstalling stops the running processes before it
 * removes their files and settings. Some failures are only printed so that the remaining steps
 * still run, while others are returned and end the run at once.
 */
#include "setup/command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "builds/builds.hpp"
#include "builds/buildwith.hpp"
#include "client/client.hpp"
#include "diag/crash.hpp"
#include "k8s/command.hpp"
#include "net/dns.hpp"
#include "platform/launchctl.hpp"
#include "platform/sysroot.hpp"
#include "setup/cli_links.hpp"
#include "setup/docker_config.hpp"
#include "setup/launch_agent.hpp"
#include "setup/system_files.hpp"
#include "util/command.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::setup {

namespace fs = std::filesystem;

namespace {

void say(std::string_view text) { diag::out(text); }

// A missing file is kind not_found, for the callers to whom it is no error.
util::Result<void> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return util::fail_errno(errno, path.string());
    return {};
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = text.find_first_not_of(" \t\n", at)) != std::string_view::npos;) {
        std::size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
        out.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

bool has(std::span<const std::string> args, std::string_view option) {
    return std::ranges::find(args, option) != args.end();
}

// "Zarv" or "Zarv Dev", as users read it in the refusals of the release-only steps.
std::string_view display() { return flavor::DISPLAY.get(); }

util::Result<void> docker_socket_only() {
    // The result is held until the fallback text is printed, so the user sees that text whether or
    // not this step worked.
    auto linked = docker_socket();
    fs::path socket = ZARV_TRY(paths::socket_path());
    say(fmt::format("{}\n", docker_socket_fallback(socket)));
    return linked;
}

// No failure here reaches install(): a builder that cannot be made is reported and setup carries
// on.
void build_routing() {
    std::string_view builder = flavor::BUILDER.get();
    auto made = builds::builder();
    if (!made) {
        say(fmt::format("docker build: the `{}` builder comes later ({}); the window makes it once {} is running\n",
                        builder, made.error().message, display()));
        return;
    }
    if (!*made) return;
    constexpr std::string_view follows =
        "docker build follows docker's context, and builds on Zarv when docker uses Zarv (`zarv build-with zarv` "
        "sends every build to Zarv)\n";
    auto places = buildwith::places();
    if (places && places->saved() == buildwith::With::zarv)
        say(fmt::format("docker build uses BuildKit in Zarv (builder `{}`)\n", builder));
    else
        say(follows);
}

util::Result<void> install(std::span<const std::string> args) {
    const bool release = !flavor::is_dev();
    fs::path socket = ZARV_TRY(paths::socket_path());
    ZARV_TRY(context(socket));
    say(fmt::format("docker context `{}` \u2192 unix://{}\n", flavor::SHORT.get(), socket.string()));

    if (release && has(args, "--use")) {
        ZARV_TRY(use_context(flavor::SHORT.get()));
        say("docker now uses Zarv by default (`docker context use default` to switch back)\n");
    }
    if (auto contents = bundle_contents()) ZARV_TRY(bundled_cli(*contents));
    if (!has(args, "--no-agent")) {
        fs::path plist = ZARV_TRY(install_launch_agent());
        say(fmt::format("zarv daemon starts at login ({})\n", plist.string()));
    }
    build_routing();

    if (!release) return {};
    if (!has(args, "--no-domains")) {
        // Read before domains() runs, because the branch below asks how things stood beforehand.
        bool had_resolver = net::dns::installed();
        if (auto d = domains(); !d) {
            say(fmt::format("container names stay on *.{} ({}); `zarv setup --domains` tries again\n",
                            net::dns::LOCAL_DOMAIN, d.error().message));
        } else if (had_resolver) {
            if (auto s = docker_socket(); !s)
                say(fmt::format("{} stays as it is ({})\n", DOCKER_SOCK, s.error().message));
        }
    }
    say(fmt::format("{}\n", docker_socket_fallback(socket)));
    return {};
}

// The pattern that matches a command line beginning with `path` and then a blank or nothing.
std::string process_pattern(std::string_view path) {
    // pgrep reads an extended regular expression, so the path's own dots and brackets are escaped.
    // "/a/Zarv.app/zarv" gives "^/a/Zarv\.app/zarv( |$)", which matches "/a/Zarv.app/zarv daemon"
    // but not "/a/Zarv.app/zarv-helper".
    constexpr std::string_view specials = "\\.^$|?*+()[]{}";
    std::string out = "^";
    for (char c : path) {
        if (specials.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out + "( |$)";
}

// Ends this user's processes started from this very executable (the launch agent's daemon, the app),
// never this process and never another user's.
void stop_processes() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return;
    std::string pattern = process_pattern(util::lossy_utf8(exe.native()));
    std::string self = std::to_string(::getpid());
    // First a request to end, three seconds to comply, then the kill. Each round searches afresh,
    // so the second signals only what is still found running.
    for (auto [signal, pause] : {std::pair{"-TERM", std::chrono::seconds(3)}, std::pair{"-KILL", std::chrono::seconds(0)}}) {
        auto found = util::run_capture({"/usr/bin/pgrep", "-U", std::to_string(::getuid()), "-f", pattern}, true,
                                       false, true);
        if (!found) return;
        std::vector<std::string> kill{"/bin/kill", signal};
        for (auto& word : words(found->out))
            if (word != self) kill.emplace_back(word);
        // Just the program and the signal: no other process was found, so there is nothing to
        // signal and no pause to wait out.
        if (kill.size() == 2) return;
        (void)util::run_capture(kill, true, true, true);
        std::this_thread::sleep_for(pause);
    }
}

// buildx keeps a builder of this engine as a file named after the context; it goes only when every node
// in it is one of ours, so a user's own builder of that name stays.
util::Result<void> remove_builder_instance(const buildwith::Places& places) {
    fs::path file = places.instance(places.context);
    auto doc = buildwith::read_json(file);
    if (!doc) return doc.error().kind == util::Kind::not_found ? util::Result<void>{} : std::unexpected(doc.error());
    auto nodes = doc->find("Nodes");
    // The empty list must be caught here, since all_of is true for no elements and would make the
    // file count as ours. find gives end() when the document is not an object, so that case stops
    // here too.
    if (nodes == doc->end() || !nodes->is_array() || nodes->empty()) return {};
    // One node with a missing, non-text or foreign name is enough to keep the file. The test is on
    // the prefix because buildx numbers its nodes: a builder "b" has a node "b0".
    bool ours = std::ranges::all_of(*nodes, [&](const nlohmann::json& n) {
        auto name = n.find("Name");
        return name != n.end() && name->is_string() && name->get_ref<const std::string&>().starts_with(places.builder);
    });
    if (!ours) return {};
    return remove_file(file);
}

// Each step runs only if the one before it worked, so the state file is deleted last and this
// function leaves it alone when something earlier failed. Nothing is returned, and uninstall()
// goes on either way.
void give_back_builds() {
    auto fail = [](const util::Error& e) {
        say(fmt::format("could not give docker build back its own builder ({})\n", e.message));
    };
    auto places = buildwith::places();
    if (!places) return fail(places.error());
    if (auto r = places->give_back(); !r) return fail(r.error());
    if (auto r = remove_builder_instance(*places); !r) return fail(r.error());
    if (auto r = remove_file(places->state); !r && r.error().kind != util::Kind::not_found) fail(r.error());
}

}  // namespace

util::Result<void> bundled_cli(const fs::path& contents) {
    return link_commands(contents, {default_context, register_plugins});
}

util::Result<void> uninstall() {
    const bool release = !flavor::is_dev();
    (void)platform::launchctl::bootout(fmt::format("gui/{}/{}", ::getuid(), flavor::AGENT_LABEL.get()));
    // The agent is unloaded before this; the other way round, launchd could start the daemon again
    // after it was stopped.
    stop_processes();

    fs::path plist = ZARV_TRY(agent_plist());
    // A missing plist means there is no agent to remove, which is no error; any other failure ends
    // the uninstall here, before the later steps.
    if (auto r = remove_file(plist); r) say("removed the LaunchAgent\n");
    else if (r.error().kind != util::Kind::not_found) return r;

    ZARV_TRY(remove_docker_config());
    give_back_builds();
    if (auto docker = client::docker_cli())
        (void)util::run_capture({docker->string(), "buildx", "rm", std::string(flavor::BUILDER.get())}, true, true,
                                true);

    std::error_code ec;
    // This path is shared by the whole system, so it is cleared only when it points to this user's
    // command folder.
    if (release && system_link_is_ours()) fs::remove(platform::system_path("/usr/local/bin/zarv"), ec);
    fs::path bin = ZARV_TRY(bin_dir());
    // remove() takes away the links themselves, not the programs they point to.
    fs::remove(bin / "docker", ec);
    fs::remove(bin / "zarv", ec);
    k8s::forget();

    if (release) {
        // From here a failure is printed and the next step still runs, so one stubborn file does
        // not keep the others in place.
        if (auto r = remove_path_lines(); r) say("removed ~/.zarv/bin from shell profiles\n");
        else say(fmt::format("could not tidy the shell profiles ({})\n", r.error().message));
        if (auto r = remove_domains(); !r)
            say(fmt::format("could not remove /etc/resolver/{} ({})\n", net::dns::LOCAL_DOMAIN, r.error().message));
        if (auto r = remove_docker_socket(); !r)
            say(fmt::format("could not remove {} ({})\n", DOCKER_SOCK, r.error().message));
    }
    say(fmt::format("{0}'s data stays in ~/Library/Application Support/{0}; delete it to remove images and volumes "
                    "too\n",
                    display()));
    return {};
}

util::Result<void> run(std::span<const std::string> args) {
    // The order decides when options are combined: --uninstall wins over --domains, and that over
    // --docker-socket. The last two return without the rest of the installation.
    if (has(args, "--uninstall")) return uninstall();
    if (has(args, "--domains")) {
        if (flavor::is_dev())
            return util::fail(util::Kind::unsupported, fmt::format("*.{} belongs to the installed Zarv, not {}",
                                                                   net::dns::LOCAL_DOMAIN, display()));
        return domains();
    }
    if (has(args, "--docker-socket")) {
        if (flavor::is_dev())
            return util::fail(util::Kind::unsupported,
                              fmt::format("{} belongs to the installed Zarv, not {}", DOCKER_SOCK, display()));
        return docker_socket_only();
    }
    return install(args);
}

std::optional<fs::path> bundle_contents() {
    std::error_code ec;
    // Resolves to the executable itself, even when it was started through the link in the command
    // folder.
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // "X.app/Contents/MacOS/zarv" gives "X.app/Contents". The Info.plist test then rules out an
    // executable that merely sits two folders deep somewhere else.
    fs::path contents = exe.parent_path().parent_path();
    if (contents.empty() || !fs::is_regular_file(contents / "Info.plist", ec)) return std::nullopt;
    return contents;
}

util::Result<fs::path> agent_plist() {
    auto home = util::env("HOME");
    if (!home) return util::fail(util::Kind::other, "HOME is not set");
    // Only the path is built; whether a file is there is left to the caller, and uninstall()
    // accepts a missing one.
    return fs::path(*home) / "Library/LaunchAgents" / fmt::format("{}.plist", flavor::AGENT_LABEL.get());
}

}  // namespace zarv::setup
