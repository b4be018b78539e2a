/*
 * Passes opening and revealing to the installed window services, or to xdg-open where none is set.
 * Each call works on a copy of the services, so the mutex is not held while a callback runs.
 */
#include "ui/host.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <mutex>

#include "util/thread.hpp"

extern char** environ;

namespace zarv::ui {

namespace {

std::mutex mu;
WindowServices services;

void xdg_open(const std::string& target) {
    std::string prog = "xdg-open";
    std::string arg = target;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp returns without waiting for the program; the thread below reaps it, or it would
    // stay a zombie.
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
    (void)util::spawn_detached("", [pid] {
        int st = 0;
        ::waitpid(pid, &st, 0);
    });
}

}  // namespace

void set_window_services(WindowServices s) {
    std::lock_guard lk(mu);
    services = std::move(s);
}

WindowServices window_services() {
    std::lock_guard lk(mu);
    return services;
}

void open(const std::string& address) {
    auto s = window_services();
    if (s.open) s.open(address);
    else xdg_open(address);
}

void reveal(const std::string& path) {
    auto s = window_services();
    if (s.reveal) {
        s.reveal(path);
        return;
    }
    // Without a file manager interface: the folder that holds it.
    std::filesystem::path p(path);
    // "/a/b.txt" opens "/a"; a path without a parent is opened itself.
    xdg_open(p.has_parent_path() ? p.parent_path().string() : path);
}

}  // namespace zarv::ui
