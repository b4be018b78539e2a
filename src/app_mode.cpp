/*
 * Opens the app from its bundle and hands over to the UI. It goes on only when the bundle's
 * contents are found and the parent is process 1, as with a start by launchd. The launch agent's
 * property list then decides the path: if it already starts this executable as the daemon, small
 * repairs follow; otherwise the full setup runs first.
 */
#include "app_mode.hpp"

#include <unistd.h>

#include "client/client.hpp"
#include "diag/crash.hpp"
#include "flavor.hpp"
#include "paths.hpp"
#include "setup.hpp"
#include "setup/launch_agent.hpp"
#include "setup/system_files.hpp"
#include "ui/mac.hpp"
#include "usage.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::app_mode {

namespace fs = std::filesystem;

namespace {

// The executable as the launch agent's property list spells it.
util::Result<std::string> escaped_executable() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return util::fail(util::Error{util::kind_of_errno(ec.value()), ec.value(), ec.message()});
    return setup::plist_escape(util::lossy_utf8(exe.native()));
}

// Older agents lack the bundle association; add it once, without ever leaving a torn file.
void associate_bundle(const fs::path& plist) {
    auto text = util::read_file(plist.string());
    if (!text || text->find("AssociatedBundleIdentifiers") != std::string::npos) return;
    constexpr std::string_view anchor = "  <key>ProgramArguments</key>";
    auto at = text->find(anchor);
    if (at == std::string::npos) return;
    // The new pair goes in front of the anchor, which is put back after it, so the arguments key
    // keeps its own value.
    text->replace(at, anchor.size(),
                  fmt::format("  <key>AssociatedBundleIdentifiers</key><array><string>{}</string></array>\n{}",
                              flavor::BUNDLE_ID.get(), anchor));
    (void)util::write_atomic(plist, *text, 0644);
}

}  // namespace

util::Result<void> run() {
    auto contents = setup::bundle_contents();
    if (!contents || ::getppid() != 1) {
        diag::err(fmt::format("{}\n", USAGE));
        std::exit(1);
    }
    fs::path plist = ZARV_TRY(setup::agent_plist());
    bool set_up = false;
    std::error_code ec;
    // A missing or unreadable entry counts as not set up, so it leads to the full setup below.
    if (fs::is_regular_file(plist, ec)) {
        std::string exe = ZARV_TRY(escaped_executable());
        std::string text = ZARV_TRY(util::read_file(plist.string()));
        // An agent that starts a copy at another path doesn't match, so a moved app is set up
        // again.
        set_up = text.find(fmt::format("<string>{}</string><string>daemon</string>", exe)) != std::string::npos;
    }
    if (set_up) {
        // The repairs drop their results: a failure here must not keep the app from opening.
        if (auto c = setup::bundle_contents()) (void)setup::bundled_cli(*c);
        associate_bundle(plist);
        if (!flavor::is_dev())
            if (auto sock = paths::socket_path()) (void)setup::docker_socket_fallback(*sock);
    } else {
        std::vector<std::string> args{"--no-domains"};
        ZARV_TRY(setup::run(args));
    }
    return ui::mac::run(true, std::nullopt);
}

}  // namespace zarv::app_mode
