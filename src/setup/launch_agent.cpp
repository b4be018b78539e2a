/*
 * Builds the property list that has launchd run the daemon, writes it to disk and loads it. The
 * installer resolves the executable, escapes both paths, writes the file, unloads the agent of the
 * same label and then loads the new one; launchd reads the file by its path, so it has to be in
 * place first.
 */
#include "setup/launch_agent.hpp"

#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "platform/launchctl.hpp"
#include "setup/command.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::setup {

namespace fs = std::filesystem;

namespace {

// With LOAD_WAIT this allows 20 × 250 ms = 5 s of waiting, besides the time launchctl itself
// takes.
constexpr int LOAD_ATTEMPTS = 20;
constexpr auto LOAD_WAIT = std::chrono::milliseconds(250);

}  // namespace

// "&" has to go first, or the "&" of a fresh "&lt;" would be escaped again: "a<b" would end as
// "a&amp;lt;b".
std::string plist_escape(std::string_view s) {
    return util::replace_all(util::replace_all(s, "&", "&amp;"), "<", "&lt;");
}

// SuccessfulExit false makes launchd restart the daemon after a failing exit, while an exit with
// status 0 leaves it stopped.
std::string agent_plist_text(std::string_view label, std::string_view bundle_id, std::string_view executable,
                             std::string_view log) {
    return std::string(PLIST_HEAD) + fmt::format(
        "  <key>Label</key><string>{}</string>\n"
        "  <key>AssociatedBundleIdentifiers</key><array><string>{}</string></array>\n"
        "  <key>ProgramArguments</key><array><string>{}</string><string>daemon</string></array>\n"
        "  <key>RunAtLoad</key><true/>\n"
        "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
        "  <key>ProcessType</key><string>Interactive</string>\n"
        "  <key>StandardOutPath</key><string>{}</string>\n"
        "  <key>StandardErrorPath</key><string>{}</string>\n"
        "</dict>\n"
        "</plist>\n",
        label, bundle_id, executable, log, log);
}

util::Result<fs::path> daemon_log() { return ZARV_TRY(paths::state_dir()) / "daemon.log"; }

util::Result<fs::path> install_launch_agent(const fs::path& executable) {
    std::error_code ec;
    fs::path exe = fs::canonical(executable, ec);
    if (ec) return util::fail(util::Error{util::kind_of_errno(ec.value()), ec.value(),
                                          fmt::format("{}: {}", executable.string(), ec.message())});
    fs::path log = ZARV_TRY(daemon_log());
    std::string label(flavor::AGENT_LABEL.get());
    std::string text = agent_plist_text(label, flavor::BUNDLE_ID.get(), plist_escape(util::lossy_utf8(exe.native())),
                                        plist_escape(util::lossy_utf8(log.native())));
    fs::path plist = ZARV_TRY(agent_plist());
    ZARV_TRY(util::create_dirs(plist.parent_path(), 0755));
    ZARV_TRY(util::create_dirs(log.parent_path(), 0700));
    ZARV_TRY(util::write_atomic(plist, text, 0644));

    namespace launchctl = platform::launchctl;
    // The result of bootout is dropped, as it also fails when no such agent is loaded. An old
    // agent may still be shutting down, so a refused bootstrap is tried again; an error from
    // launchctl::run itself ends the loop at once.
    uid_t uid = ::getuid();
    (void)launchctl::run({"bootout", fmt::format("gui/{}/{}", uid, label)});
    for (int attempt = 0; attempt < LOAD_ATTEMPTS; ++attempt) {
        int status = ZARV_TRY(launchctl::run({"bootstrap", fmt::format("gui/{}", uid), plist.string()}));
        if (status == 0) return plist;
        std::this_thread::sleep_for(LOAD_WAIT);
    }
    return util::fail(util::Kind::other, fmt::format("launchctl could not load {}", plist.string()));
}

util::Result<fs::path> install_launch_agent() { return install_launch_agent("/proc/self/exe"); }

}  // namespace zarv::setup
