// The entry of every zarv process: start-up steps, then app mode or one command.
#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "cli/app_mode.hpp"
#include "cli/bench.hpp"
#include "cli/boot.hpp"
#include "cli/build_with.hpp"
#include "cli/docker.hpp"
#include "cli/engine_version_check.hpp"
#include "cli/images.hpp"
#include "cli/run.hpp"
#include "cli/usage.hpp"
#include "daemon/run.hpp"
#include "diag/crash.hpp"
#include "diag/log.hpp"
#include "import/command.hpp"
#include "k8s/command.hpp"
#include "machine/command.hpp"
#include "report/report.hpp"
#include "setup/command.hpp"
#include "share/command.hpp"
#include "ui/app/mac.hpp"
#include "update/command.hpp"
#include "util/text.hpp"

namespace zarv {
namespace {

using Args = std::span<const std::string>;

// Being noreturn, this may end a branch of dispatch that has no result to return.
[[noreturn]] void usage_exit() {
    diag::err(fmt::format("{}\n", USAGE));
    std::exit(1);
}

[[noreturn]] void error_exit(const util::Error& e, std::string_view command) {
    const std::string& text = e.text();
    // A text that starts with "usage:" answers a mistyped command, so it is printed but kept out
    // of the log.
    if (!text.starts_with("usage:") && diag::enabled(diag::Level::warn))
        diag::write(diag::Level::warn, "command failed", {{"command", std::string(command)}, {"error", text}});
    diag::err(fmt::format("zarv: {}\n", text));
    std::exit(1);
}

// Needs at least one argument. The order of the tests decides who gets a word: zarv's own commands
// come before docker::handles, so "import" and "update", which docker has too, go to zarv's
// versions.
util::Result<void> dispatch(Args args) {
    const std::string& cmd = args[0];
    Args rest = args.subspan(1);
    if (cmd == "daemon") return daemon::run();
    if (cmd == "bench") return bench::run(rest);
    if (cmd == "setup") return setup::run(rest);
    if (cmd == "share") return share::run(rest);
    if (cmd == "boot") return boot::run(rest);
    if (cmd == "raw") {
        // The sub-command is read from rest[0], so an empty rest must leave first.
        if (rest.empty()) usage_exit();
        const std::string& sub = rest[0];
        Args after = rest.subspan(1);
        if (sub == "run") return run::run(after);
        if (sub == "rmi") return images::remove(after);
        if (sub == "pull") return images::pull(after);
        if (sub == "images") return images::list();
        usage_exit();
    }
    // The first word is itself the argument here, so share gets args whole, as if "share" had been
    // typed before it.
    if (share::port_or_addr(cmd)) return share::run(args);
    if (cmd == "build-with") return buildwith::cli(rest);
    if (cmd == "k8s") return k8s::run(rest);
    if (cmd == "machine") return machine::run(rest);
    if (cmd == "import") return import::run(rest);
    if (cmd == "update") return update::run(rest);
    if (cmd == "diag") return diag::report::run(rest);
    if (cmd == "ui") {
        bool start = std::ranges::find(rest, "--start") != rest.end();
        std::optional<std::string> view;
        auto v = std::ranges::find(rest, "--view");
        // A "--view" in last place leaves the view empty. Otherwise the next word is taken
        // whatever it is: "--view --start" sets both start and a view named "--start".
        if (v != rest.end() && std::next(v) != rest.end()) view = *std::next(v);
        return ui::mac::run(start, view);
    }
    if (docker::handles(cmd)) {
        // docker::run gets args with the command word still in front, unlike the commands above
        // that take rest.
        engine_version_check();
        return docker::run(args);
    }
    usage_exit();
}

int start(int argc, char** argv) {
    // 1. The flavour, before anything else.
    flavor::flavor();

    // 2. The development flavour keeps its data apart.
    if (flavor::is_dev() && !util::env("ZARV_DATA_DIR")) {
        // Set in the environment so that child processes inherit the same folder. An existing
        // value was ruled out above, and if no folder can be found the variable stays unset.
        if (auto dir = paths::data_dir()) ::setenv("ZARV_DATA_DIR", dir->c_str(), 1);
    }

    // 3. Arguments. They are text throughout; anything else is refused up front.
    std::vector<std::string> args(argv + 1, argv + argc);
    // This runs before an argument is used as a command name or written to the log.
    for (const auto& a : args)
        if (!util::valid_utf8(a)) {
            diag::err("zarv: arguments must be UTF-8 text\n");
            return 1;
        }

    // 4. Process part and app mode.
    bool app_mode = false;
    diag::Part part = diag::Part::cli;
    if (args.empty()) {
        // Without arguments, a parent with process id 1 means launchd started the bundle, as on a
        // double-click. The same binary run from a terminal has the shell as its parent and gets
        // the usage text.
        if (setup::bundle_contents() && ::getppid() == 1) {
            part = diag::Part::ui;
            app_mode = true;
        }
    } else if (args[0] == "ui") {
        part = diag::Part::ui;
    } else if (args[0] == "daemon") {
        part = diag::Part::daemon;
    }
    diag::set_part(part);
    // The name is kept here for the failure path at the end, which reads it back through
    // diag::command().
    if (!app_mode && !args.empty()) diag::set_command(args[0]);

    // 5. An operation id handed down by the parent.
    if (auto op = util::env("ZARV_OP"); op && util::valid_utf8(*op) && diag::valid_op(*op)) diag::adopt_op(*op);

    // 6 and 7. Crash hook everywhere; stderr capture for the long-running parts.
    diag::install_panic_hook();
    // A command's stderr belongs to the terminal that ran it, so only the ui and daemon parts have
    // theirs captured.
    if (part != diag::Part::cli) diag::capture_stderr();

    // 8. App mode, or one command.
    if (app_mode) {
        auto r = app_mode::run();
        if (!r) error_exit(r.error(), "");
        return 0;
    }
    // dispatch reads args[0], so the empty case has to end here.
    if (args.empty()) usage_exit();
    auto r = dispatch(args);
    if (!r) error_exit(r.error(), diag::command());
    return 0;
}

}  // namespace
}  // namespace zarv

int main(int argc, char** argv) { return zarv::start(argc, argv); }
