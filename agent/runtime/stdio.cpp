/*
 * Prepares a process's standard streams before its start and collects the host's ends afterwards.
 * open makes a console socket or pipes, child_ends lends the process its side, and
 * close_child_ends drops the agent's copies after the start. take then moves the host's side out
 * of Streams, so it works once, and for a terminal only after the starter has connected.
 */
#include "runtime/stdio.hpp"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "util/socket.hpp"

namespace agent::runtime::stdio {

using util::Kind;
using util::UniqueFd;

namespace {

util::Result<ConsoleSocket> console_listen(const std::filesystem::path& dir) {
    ConsoleSocket c;
    c.path = (dir / "console.sock").string();
    c.listener = ZARV_TRY(util::socket::listen(c.path, {.backlog = 1}));
    return c;
}

util::Result<UniqueFd> console_receive(ConsoleSocket& c) {
    pollfd p{c.listener.get(), POLLIN, 0};
    // A timeout of 0 does not wait: the connection must already be queued.
    if (::poll(&p, 1, 0) <= 0) return util::fail(Kind::other, "no terminal was handed over");
    auto accepted = util::socket::accept(c.listener.get());
    if (!accepted) return util::fail(util::with_context(accepted.error(), "accept the terminal"));
    UniqueFd conn = std::move(*accepted);
    // The descriptor travels beside ordinary data, which is read here and ignored.
    char byte[256];
    iovec iov{byte, sizeof byte};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(conn.get(), &msg, MSG_CMSG_CLOEXEC) < 0) return util::fail_errno(errno, "receive the terminal");
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
            int fd;
            // Copied bytewise, as the control data need not be aligned for an int.
            std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
            return UniqueFd(fd);
        }
    }
    return util::fail(Kind::other, "no terminal was handed over");
}

util::Result<Pipe> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return util::fail_errno(errno, "pipe");
    return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

}  // namespace

procs::Stdio Streams::child_ends() const {
    return {in.r ? in.r.get() : -1, out.w ? out.w.get() : -1, err.w ? err.w.get() : -1};
}

// While the agent holds the write ends, the host's reads of out and err never reach end of file,
// even after the process has exited.
void Streams::close_child_ends() {
    in.r.reset();
    out.w.reset();
    err.w.reset();
}

util::Result<Streams> open(bool tty, bool open_stdin, const std::filesystem::path& dir) {
    Streams io;
    if (tty) {
        auto c = console_listen(dir);
        if (!c) return std::unexpected(c.error());
        io.console = std::move(*c);
    } else {
        // Without input `in` stays empty: the child gets -1 and the host no end to write to.
        if (open_stdin) {
            auto pi = make_pipe();
            if (!pi) return std::unexpected(pi.error());
            io.in = std::move(*pi);
        }
        auto po = make_pipe(), pe = make_pipe();
        if (!po || !pe) return std::unexpected(!po ? po.error() : pe.error());
        io.out = std::move(*po);
        io.err = std::move(*pe);
    }
    return io;
}

util::Result<HostEnds> take(Streams& io, int pid) {
    HostEnds ends;
    if (io.console) {
        auto term = console_receive(*io.console);
        if (!term) {
            ::kill(pid, SIGKILL);
            return std::unexpected(term.error());
        }
        ends.out = std::move(*term);
        // A second descriptor for the same terminal, so each can be closed by its own owner; `err`
        // stays empty, as a terminal carries both outputs.
        ends.in = UniqueFd(::dup(ends.out.get()));
        // A terminal with a size: 24 rows of 80 until the host says otherwise.
        winsize ws{24, 80, 0, 0};
        ::ioctl(ends.out.get(), TIOCSWINSZ, &ws);
    } else {
        ends.in = std::move(io.in.w);
        ends.out = std::move(io.out.r);
        ends.err = std::move(io.err.r);
    }
    return ends;
}

}  // namespace agent::runtime::stdio
