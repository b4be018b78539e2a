/*
 * Runs a shell script as root by the first route open to this process and turns the child's wait
 * status into a result. The route is picked once, before the script starts, and a script that
 * fails is not tried again by another. The private folder works apart from that: it owns one path
 * on disk, and its contents go when the owning object does.
 */
#include "platform/admin.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/command.hpp"
#include "util/text.hpp"

namespace zarv::platform::admin {

namespace fs = std::filesystem;

namespace {

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

}  // namespace

util::Result<void> run(const std::string& script, std::string_view prompt) {
    if (util::env("ZARV_ADMIN_PROMPT") == "cancel") return util::fail(util::Kind::permission_denied, std::string(CANCELED));
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        argv = {"/bin/sh", "-c", script};
    } else if (executable("/usr/bin/sudo") && util::run_wait({"/usr/bin/sudo", "-n", "true"}).value_or(1) == 0) {
        argv = {"/usr/bin/sudo", "-n", "/bin/sh", "-c", script};
    } else if (executable("/usr/bin/pkexec")) {
        // pkexec shows no text of ours; the prompt names the action in its own words.
        (void)prompt;
        argv = {"/usr/bin/pkexec", "/bin/sh", "-c", script};
    } else {
        return util::fail(util::Kind::permission_denied,
                          "no way to run as administrator: neither sudo without a password nor pkexec (-60007)");
    }
    auto done = ZARV_TRY(util::run_capture(argv, false, true, true));
    if (done.wait_status == 0) return {};
    // A script killed by signal 9 gives 128 + 9 = 137, the number a shell would report.
    int status = WIFEXITED(done.wait_status) ? WEXITSTATUS(done.wait_status) : 128 + WTERMSIG(done.wait_status);
    // pkexec: 126 when the dialog was dismissed, 127 when authorization failed.
    if (argv[0] == "/usr/bin/pkexec" && (status == 126 || status == 127))
        return util::fail(util::Kind::permission_denied, std::string(CANCELED));
    return util::fail(util::Kind::other, fmt::format("{} ({})", util::trim(done.err), status));
}

util::Result<PrivateDir> PrivateDir::make() {
    auto tmp = util::env("TMPDIR");
    fs::path base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
    std::string pattern = (base / "zarv-admin.XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so `pattern` holds the real folder name only after
    // this call.
    if (!::mkdtemp(pattern.data())) return util::fail_errno(errno, "cannot make a private temporary folder");
    return PrivateDir(fs::path(pattern));
}

PrivateDir::~PrivateDir() {
    // A moved-from object has an empty path, so only the last owner removes the folder.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace zarv::platform::admin
