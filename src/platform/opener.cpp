/*
 * Starts the desktop's URL opener as a child process with all three standard streams on /dev/null
 * and blocks until that child has ended.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "util/text.hpp"

extern char** environ;

namespace zarv::platform::opener {

void open_url(const std::string& url) {
    std::string program = "xdg-open";
    if (auto p = util::env("ZARV_OPENER"); p && !p->empty()) program = *p;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // No shell is involved: the URL is a single argv entry, so characters such as `&` need no
    // quoting.
    std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    int status = 0;
    // Waiting reaps the child so it does not stay a zombie; a signal that interrupts the wait only
    // restarts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace zarv::platform::opener
