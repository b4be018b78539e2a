// zarv-init: the init a container runs as its PID 1 when asked for one. It starts the command
// as its only child, passes every signal it gets on to it, reaps whatever else ends in the
// container, and ends with the command's exit status (128 + signal when a signal ended it).
//
//   zarv-init -- COMMAND [ARG...]
//
// Linked statically and with nothing but the C library, so that it runs in any image.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Signals that report a fault of this process itself: never held back.
bool synchronous(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP || sig == SIGSYS ||
           sig == SIGABRT;
}

int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) {
        std::fputs("usage: zarv-init -- COMMAND [ARG...]\n", stderr);
        return 2;
    }

    // Every signal waits in the queue until the loop below takes it; the child gets the mask
    // the container started with.
    sigset_t all, before;
    sigfillset(&all);
    for (int s = 1; s < NSIG; ++s)
        if (synchronous(s)) sigdelset(&all, s);
    sigprocmask(SIG_SETMASK, &all, &before);
    // Orphans of the command come to us also when we are not the namespace's first process.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "zarv-init: fork: %s\n", std::strerror(errno));
        return 255;
    }
    if (child == 0) {
        // A group of its own in the foreground of the terminal, so that the terminal's
        // signals (^C) reach the command and not us. SIGTTOU is still blocked here.
        (void)setpgid(0, 0);
        if (isatty(STDIN_FILENO)) (void)tcsetpgrp(STDIN_FILENO, getpgrp());
        sigprocmask(SIG_SETMASK, &before, nullptr);
        execvp(argv[first], argv + first);
        int err = errno;
        std::fprintf(stderr, "zarv-init: exec %s: %s\n", argv[first], std::strerror(err));
        _exit(err == ENOENT ? 127 : 126);
    }

    for (;;) {
        siginfo_t info{};
        int sig = sigwaitinfo(&all, &info);
        if (sig < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "zarv-init: sigwaitinfo: %s\n", std::strerror(errno));
            return 255;
        }
        if (sig != SIGCHLD) {
            (void)kill(child, sig);
            continue;
        }
        for (;;) {
            int status = 0;
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            if (pid == child) return status_code(status);
        }
    }
}
