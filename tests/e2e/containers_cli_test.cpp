// Containers through the real docker CLI against a real daemon with the busybox image.
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "util/fd.hpp"

namespace {

using api_support::Engine;

// Reads from `fd` into `out` until it holds `what`; false when the stream ends or 60 s pass first.
bool read_until(int fd, std::string& out, std::string_view what) {
    // One deadline covers the whole call, so a peer that sends a few bytes at a time cannot
    // stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    // The search covers all of out, so text that is split over two reads is found, and so is text
    // left there by an earlier call, in which case nothing is read.
    while (out.find(what) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The time left is checked first because poll takes a negative timeout as no limit. A
        // result of 0 is a timeout and -1 an error; both give up.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 means the peer closed the stream, a negative value an error. What arrived before stays
        // in out, so the caller can still look at it or print it.
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

TEST(ContainersCli, RunOutputsAndExitCodes) {
    Engine e(true);
    auto hi = e.docker({"run", "--rm", "busybox", "echo", "hi"});
    EXPECT_EQ(hi.status, 0) << hi.err;
    EXPECT_EQ(hi.out, "hi\n");
    auto apart = e.docker({"run", "--rm", "busybox", "sh", "-c", "echo out; echo err >&2"});
    EXPECT_EQ(apart.out, "out\n");
    EXPECT_EQ(apart.err, "err\n");
    EXPECT_EQ(e.docker({"run", "--rm", "busybox", "sh", "-c", "exit 3"}).status, 3);
    // The second argument is the client's standard input. cat returns only at its end, so this
    // also shows that the end of input reaches the container.
    auto cat = e.docker({"run", "-i", "--rm", "busybox", "cat"}, "hi\n");
    EXPECT_EQ(cat.out, "hi\n") << cat.err;
    auto hosts = e.docker({"run", "--rm", "--add-host", "db:10.1.2.3", "busybox", "cat", "/etc/hosts"});
    EXPECT_NE(hosts.out.find("\n10.1.2.3\tdb\n"), std::string::npos) << hosts.out << hosts.err;
    EXPECT_NE(hosts.out.find("\n198.19.248.254\thost.docker.internal"), std::string::npos) << hosts.out;
}

TEST(ContainersCli, TerminalsFollowingAndAttach) {
    Engine e(true);
    auto tty = e.docker({"run", "-t", "--rm", "busybox", "echo", "hi"});
    // The terminal turns each newline into a carriage return and a newline.
    EXPECT_EQ(tty.out, "hi\r\n") << tty.err;
    // The second line is written only once the follower has the first.
    auto late = e.docker({"run", "-d", "--name", "late", "busybox", "sh", "-c",
                          "echo a; until [ -e /tmp/go ]; do sleep 0.05; done; echo b"});
    ASSERT_EQ(late.status, 0) << late.err;
    {
        // Declared before the child, so destroyed after it: the folders handed to the child
        // outlast it.
        testing_support::TempDir logs;
        testing_support::Child follower({"/usr/bin/env", "docker", "logs", "-f", "late"},
                                        {{"DOCKER_HOST", "unix://" + e.sock().string()},
                                         {"DOCKER_CONFIG", (logs.path() / "config").string()},
                                         {"DOCKER_CONTEXT", std::nullopt}},
                                        logs.path());
        // The exact match shows that the follower has the first line and nothing more, so b can
        // only reach it as a followed line.
        EXPECT_TRUE(testing_support::eventually([&] { return follower.out() == "a\n"; }, std::chrono::seconds(60)))
            << follower.out() << follower.err();
        EXPECT_EQ(e.docker({"exec", "late", "touch", "/tmp/go"}).status, 0);
        EXPECT_EQ(follower.wait(std::chrono::seconds(60)), std::optional<int>(0)) << follower.err();
        EXPECT_EQ(follower.out(), "a\nb\n");
    }
    // The container speaks only once the attach is in place (the engine's "attach" event says so).
    auto att = e.docker({"run", "-d", "--name", "att", "busybox", "sh", "-c",
                         "until [ -e /tmp/go ]; do sleep 0.05; done; echo attached"});
    ASSERT_EQ(att.status, 0) << att.err;
    std::string attached;
    // attach blocks until the container ends, so it needs a thread of its own. attached is written
    // there and may be read only after the join. The checks in between are EXPECTs because an
    // ASSERT would return with the thread still joinable, and destroying such a thread ends the
    // process.
    std::thread attach([&] { attached = e.docker({"attach", "att"}).out; });
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            // Without an end time, docker events would go on streaming. One second ahead of now
            // takes in what happened within the current second, and --since 0 replays the events
            // from before this call.
            auto until = std::to_string(std::time(nullptr) + 1);
            return e.docker({"events", "--since", "0", "--until", until, "--filter", "event=attach", "--filter",
                             "container=att", "--format", "{{.Action}}"})
                       .out == "attach\n";
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(e.docker({"exec", "att", "touch", "/tmp/go"}).status, 0);
    attach.join();
    EXPECT_EQ(attached, "attached\n");
}

// The docker tool exits 127 only when the start error says "executable file not found"; a terminal
// exec's console socket must fit a socket address.
TEST(ContainersCli, TerminalExecAndMissingCommand) {
    Engine e(true);
    EXPECT_EQ(e.docker({"run", "--rm", "busybox", "no-such-command"}).status, 127);
    auto it = e.docker({"run", "-d", "--name", "box", "busybox", "sleep", "30"});
    ASSERT_EQ(it.status, 0) << it.err;
    // A terminal on the client's side too, from script(1).
    auto ex = testing_support::run({"/usr/bin/script", "-qec", "docker exec -it box sh -c 'tty >/dev/null && echo yes'", "/dev/null"},
                                   {{"DOCKER_HOST", "unix://" + e.sock().string()}}, "", std::chrono::seconds(60));
    // docker exec -it needs a terminal on its own input, which script provides. tty succeeds only
    // when its standard input is a terminal, so yes proves there is one inside too. A search is
    // used because terminal output carries extra carriage returns.
    EXPECT_NE(ex.out.find("yes"), std::string::npos) << ex.out << ex.err;
    EXPECT_EQ(e.docker({"rm", "-f", "box"}).status, 0);
}

// An exec's process is confined as the container's first one is: the same cgroups, capability
// bounds, limits and no_new_privs, nothing of the engine's open, and a user's capabilities gone.
TEST(ContainersCli, AnExecIsConfinedAsTheContainersFirstProcess) {
    Engine e(true);
    auto it = e.docker({"run", "-d", "--name", "box", "--cap-drop", "NET_RAW", "--cap-add", "SYS_TIME", "--ulimit",
                        "nofile=512:1024", "--security-opt", "no-new-privileges", "--memory", "64m", "busybox", "sleep", "60"});
    ASSERT_EQ(it.status, 0) << it.err;
    // $P picks the process to look at: 1 is the container's first one, while self is whichever
    // process reads the file, here the grep or cat that the exec started.
    const std::string facts =
        "grep -E '^(CapBnd|CapEff|CapPrm|CapInh|CapAmb|NoNewPrivs|Seccomp):' /proc/$P/status; cat /proc/$P/cgroup; "
        "grep -E '^Max open files' /proc/$P/limits";
    auto first = e.docker({"exec", "box", "sh", "-c", "P=1; " + facts});
    auto own = e.docker({"exec", "box", "sh", "-c", "P=self; " + facts});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(own.status, 0) << own.err;
    // Comparing the whole text covers every listed fact at once; the fixed values checked next
    // rule out that both processes merely lack the same setting.
    EXPECT_EQ(own.out, first.out);
    EXPECT_NE(own.out.find("NoNewPrivs:\t1"), std::string::npos) << own.out;
    EXPECT_NE(own.out.find("512"), std::string::npos) << own.out;
    // NET_RAW (bit 13) dropped, SYS_TIME (bit 25) added.
    EXPECT_NE(own.out.find("CapBnd:\t00000000aa0405fb"), std::string::npos) << own.out;

    // $$ is the shell, whose descriptors are wanted. The trailing true keeps ls from being its
    // last command, which a shell may run in its own place; the listing would then include the
    // folder ls holds open.
    auto fds = e.docker({"exec", "box", "sh", "-c", "ls /proc/$$/fd; true"});
    EXPECT_EQ(fds.out, "0\n1\n2\n") << "descriptors the shell was left with";
    auto user = e.docker({"exec", "-u", "1000:1000", "box", "grep", "-E", "^(CapEff|CapBnd)", "/proc/self/status"});
    // A user other than root has no effective capabilities, while the bound stays as it is for
    // root. It is Docker's default a80425fb with bit 13 (0x2000) cleared, which gives a80405fb,
    // and bit 25 (0x2000000) set, which gives aa0405fb.
    EXPECT_EQ(user.out, "CapEff:\t0000000000000000\nCapBnd:\t00000000aa0405fb\n") << user.err;
    auto cwd = e.docker({"exec", "-w", "/nowhere", "box", "true"});
    // 126 tells of a command that could not be started, as opposed to 127 for one not found.
    EXPECT_EQ(cwd.status, 126);
    // Written into the stream, as Docker does once the stream has begun.
    EXPECT_NE(cwd.out.find("chdir to cwd (\"/nowhere\")"), std::string::npos) << cwd.out;
    EXPECT_EQ(e.docker({"rm", "-f", "box"}).status, 0);
}

TEST(ContainersCli, CreateInspectAndErrors) {
    Engine e(true);
    auto made = e.docker({"create", "--name", "web", "-e", "A=1", "-l", "k=v", "--restart", "on-failure:2", "--memory",
                          "64m", "--cpus", "1.5", "--cap-add", "NET_ADMIN", "--hostname", "h1", "-w", "/tmp", "--stop-signal",
                          "SIGINT", "--stop-timeout", "7", "-p", "127.0.0.1:8080:80", "busybox", "sleep", "60"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto out = e.docker({"inspect", "web"});
    ASSERT_EQ(out.status, 0) << out.err;
    auto c = nlohmann::json::parse(out.out)[0];
    EXPECT_EQ(c["Name"], "/web");
    // The container is never started here, so the checks are about what create stored and how it
    // was normalised, not about what is in force.
    EXPECT_EQ(c["State"]["Status"], "created");
    EXPECT_EQ(c["Config"]["Labels"]["k"], "v");
    EXPECT_EQ(c["Config"]["Hostname"], "h1");
    EXPECT_EQ(c["Config"]["WorkingDir"], "/tmp");
    EXPECT_EQ(c["Config"]["StopTimeout"], 7);
    EXPECT_EQ(c["Config"]["Cmd"], nlohmann::json::array({"sleep", "60"}));
    EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "on-failure");
    EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["MaximumRetryCount"], 2);
    EXPECT_EQ(c["HostConfig"]["Memory"], 64 * 1024 * 1024);
    // CPUs are kept in billionths: 1.5 × 1000000000.
    EXPECT_EQ(c["HostConfig"]["NanoCpus"], 1500000000);
    // The name given without its prefix comes back with CAP_ in front.
    EXPECT_EQ(c["HostConfig"]["CapAdd"], nlohmann::json::array({"CAP_NET_ADMIN"}));
    // Searched instead of compared as a whole, because the image's own variables are in the same
    // list.
    bool has_a = false;
    for (const auto& v : c["Config"]["Env"]) has_a = has_a || v == "A=1";
    EXPECT_TRUE(has_a);

    // A name is taken from creation on, whether or not the container has ever run.
    auto again = e.docker({"create", "--name", "web", "busybox"});
    EXPECT_NE(again.err.find("is already in use"), std::string::npos) << again.err;
    auto bad = e.docker({"create", "--name", "bad name", "busybox"});
    EXPECT_NE(bad.err.find("Invalid container name (bad name)"), std::string::npos) << bad.err;
    auto ps = e.docker({"ps", "-a", "--filter", "name=web", "--format", "{{.Names}} {{.Status}}"});
    EXPECT_EQ(ps.out, "web Created\n") << ps.err;
    EXPECT_EQ(e.docker({"rm", "-f", "web"}).status, 0);
    EXPECT_EQ(e.docker({"ps", "-a", "--filter", "name=web", "-q"}).out, "");
}

TEST(ContainersCli, LifecycleLogsExecAndCopy) {
    Engine e(true);
    // The shell runs a trap only once its foreground command has ended, so the short sleeps let a
    // HUP show within about a tenth of a second. The loop keeps the container alive for all the
    // steps below.
    auto run = e.docker({"run", "-d", "--name", "app", "busybox", "sh", "-c",
                         "echo one; echo two >&2; trap 'echo hup' HUP; while true; do sleep 0.1; done"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(testing_support::eventually([&] { return e.docker({"logs", "app"}).out == "one\n"; }));
    auto logs = e.docker({"logs", "app"});
    EXPECT_EQ(logs.err, "two\n");
    // The tail is counted over both streams together, so the last line is the one written to
    // standard error.
    EXPECT_EQ(e.docker({"logs", "--tail", "1", "app"}).err, "two\n");
    auto stamped = e.docker({"logs", "-t", "app"}).out;
    EXPECT_EQ(stamped.size(), 31u + 4u) << stamped;  // 30-character time, a blank, "one\n"
    EXPECT_EQ(e.docker({"logs", "--since", "2100-01-01T00:00:00Z", "app"}).out, "");

    auto ex = e.docker({"exec", "app", "sh", "-c", "echo in; exit 4"});
    EXPECT_EQ(ex.out, "in\n");
    EXPECT_EQ(ex.status, 4);
    EXPECT_EQ(e.docker({"exec", "-d", "app", "touch", "/tmp/detached"}).status, 0);
    // A detached exec answers without waiting for its command to finish, so the file may appear a
    // little later.
    EXPECT_TRUE(testing_support::eventually([&] { return e.docker({"exec", "app", "test", "-f", "/tmp/detached"}).status == 0; }));
    EXPECT_EQ(e.docker({"exec", "-i", "app", "cat"}, "piped\n").out, "piped\n");

    testing_support::TempDir host;
    std::filesystem::path f = host.path() / "note.txt";
    { std::ofstream(f) << "from the host\n"; }
    // The target ends in a slash, so the file goes into that folder under its own name; the copy
    // back names a new file instead.
    ASSERT_EQ(e.docker({"cp", f.string(), "app:/tmp/"}).status, 0);
    EXPECT_EQ(e.docker({"exec", "app", "cat", "/tmp/note.txt"}).out, "from the host\n");
    ASSERT_EQ(e.docker({"cp", "app:/tmp/note.txt", (host.path() / "back.txt").string()}).status, 0);
    EXPECT_EQ(testing_support::read_text(host.path() / "back.txt"), "from the host\n");

    EXPECT_EQ(e.docker({"kill", "-s", "HUP", "app"}).status, 0);
    // The trap handles the signal, so the shell prints and lives on, and the pause that follows
    // still has a running container.
    EXPECT_TRUE(testing_support::eventually([&] { return e.docker({"logs", "app"}).out.find("hup") != std::string::npos; }));
    EXPECT_EQ(e.docker({"pause", "app"}).status, 0);
    EXPECT_EQ(e.docker({"ps", "--filter", "status=paused", "--format", "{{.Names}}"}).out, "app\n");
    EXPECT_EQ(e.docker({"unpause", "app"}).status, 0);
    EXPECT_EQ(e.docker({"rename", "app", "app2"}).status, 0);
    EXPECT_EQ(e.docker({"restart", "-t", "1", "app2"}).status, 0);
    EXPECT_EQ(e.docker({"stop", "-t", "1", "app2"}).status, 0);
    auto waited = e.docker({"wait", "app2"});
    EXPECT_EQ(waited.status, 0) << waited.err;
    // The shell is process 1 and has no handler for TERM, so the kernel does not let that signal
    // end it. After the one second of grace it is killed with signal 9, and 128 + 9 = 137.
    EXPECT_EQ(e.docker({"ps", "-a", "--filter", "exited=137", "--format", "{{.Names}}"}).out, "app2\n");
    EXPECT_EQ(e.docker({"rm", "-f", "app2"}).status, 0);
}

// What the engine mounts into a container (its hosts, hostname and resolver files) and a bound host file are
// copied out as the container's processes see them, not as the empty points they are mounted on.
TEST(ContainersCli, CopyOutReadsTheFilesMountedIntoARunningContainer) {
    Engine e(true);
    testing_support::TempDir host;
    std::filesystem::path bound = host.path() / "bound.txt";
    { std::ofstream(bound) << "bound from the host\n"; }
    ASSERT_EQ(e.docker({"run", "-d", "--name", "mounts", "-v", bound.string() + ":/bound.txt", "busybox", "sleep", "1000"}).status, 0);
    for (std::string file : {"/etc/hosts", "/etc/hostname", "/etc/resolv.conf", "/bound.txt"}) {
        std::string inside = e.docker({"exec", "mounts", "cat", file}).out;
        // The expected text is whatever the container's processes read. It must not be empty, or a
        // copy of the bare mount point would match it.
        ASSERT_FALSE(inside.empty()) << file;
        auto out = host.path() / ("copy-" + std::filesystem::path(file).filename().string());
        auto cp = e.docker({"cp", "mounts:" + file, out.string()});
        ASSERT_EQ(cp.status, 0) << cp.err;
        EXPECT_EQ(testing_support::read_text(out), inside) << file;
    }
    EXPECT_EQ(e.docker({"rm", "-f", "mounts"}).status, 0);
}

TEST(ContainersCli, AFollowedLogEndsWhenTheGuestDies) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "long", "busybox", "sh", "-c", "echo up; sleep 1000"}).status, 0);
    ASSERT_TRUE(testing_support::eventually([&] { return e.docker({"logs", "long"}).out == "up\n"; }));
    // The guest dies only once the follower has the stored line, so it is following by then.
    util::UniqueFd follower(e.connect());
    ASSERT_TRUE(follower);
    ASSERT_TRUE(util::write_all(follower.get(), "GET /containers/long/logs?follow=1&stdout=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string followed;
    ASSERT_TRUE(read_until(follower.get(), followed, "up\n")) << followed;
    // Kills what the daemon started but not the daemon itself, which has to live on to end the
    // stream and answer the inspect.
    for (int pid : testing_support::descendants(e.pid())) ::kill(pid, SIGKILL);
    // A chunk of length zero closes a chunked HTTP body, so these bytes show a proper end and not
    // just a dropped connection. The result is not used, since the two checks that follow tell
    // which part is lacking.
    read_until(follower.get(), followed, "\r\n0\r\n\r\n");
    EXPECT_NE(followed.find("up\n"), std::string::npos) << followed;
    EXPECT_NE(followed.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream ends: " << followed;
    auto status = e.docker({"inspect", "-f", "{{.State.Status}} {{.State.ExitCode}}", "long"});
    // The container's process died with the guest and did not exit by itself; the engine records
    // 255 for it.
    EXPECT_EQ(status.out, "exited 255\n") << status.err;
}

}  // namespace
