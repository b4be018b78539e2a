// `zarv raw run` end to end: a private process guest, the real agent, crun, the busybox image.
#include <fcntl.h>
#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <iterator>
#include <signal.h>
#include <sys/file.h>
#include <thread>
#include <sstream>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/run.hpp"
#include "support/guest_setup.hpp"
#include "support/process.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Runs the real binary as a child process against a data folder of the test's own and compares
// exit status, stdout and stderr. The fixture loads the busybox image into that folder before each
// test and checks for leftovers after it. Short tests go through raw(), which returns once the run
// has ended; tests that signal a live run start a Child with the same two environment variables.
// The disk at vm/data.img stays in the folder between the runs of one test, and several tests
// depend on that. guest_traces ties run folders and cgroups to the pid of the run that made them.
class RawRun : public ::testing::Test {
protected:
    // Serves as both ZARV_DATA_DIR and HOME, so state derived from either lands here. GoogleTest
    // builds a new fixture per test, so nothing carries over from one test to the next.
    TempDir data;
    // A fatal failure while loading makes GoogleTest skip the test body; TearDown still runs.
    void SetUp() override {
        LoadedBusybox image;
        ASSERT_NO_FATAL_FAILURE(load_busybox(data.path(), image));
    }
    // Runs before `data` is destroyed, so the folder still exists when it is examined.
    void TearDown() override {
        auto left = leftovers(data.path());
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
    // Puts the program and its subcommand in front, so callers pass only options, image and
    // command. An empty list is valid and tests the missing image.
    Exit raw(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {zarv_bin(), "raw", "run"});
        return run(args, {{"ZARV_DATA_DIR", data.path().string()}, {"HOME", data.path().string()}}, input);
    }
};

TEST_F(RawRun, EchoesAndExitsWithTheContainersCode) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The value "b c" has to survive as one argument from here to the container's environment. The
    // last case gives -u twice, which must be accepted.
    const std::vector<Case> cases = {
        {{"busybox", "echo", "hi"}, 0, "hi\n"},
        {{"busybox", "sh", "-c", "exit 3"}, 3, ""},
        {{"--rm", "-e", "A=b c", "-w", "/tmp", "busybox", "sh", "-c", "echo \"$A\" $(pwd) $(id -u)"}, 0, "b c /tmp 0\n"},
        {{"-u", "nobody", "-u", "65534:65534", "busybox", "id", "-u"}, 0, "65534\n"},
    };
    for (const auto& c : cases) {
        Exit e = raw(c.args);
        EXPECT_EQ(e.status, c.status) << ::testing::PrintToString(c.args) << "\n" << e.err;
        EXPECT_EQ(e.out, c.out) << ::testing::PrintToString(c.args);
    }
}

// An exit status keeps only the low byte: 256, 512 and -256 would all turn into 0 and look like
// success, and 257 into 1. Values outside 0 to 255 therefore become 255. No guest is needed, so
// this does not use the fixture.
TEST(RawRunStatus, CodesOutsideAByteExitWith255) {
    const std::vector<std::pair<std::int32_t, int>> cases = {
        {0, 0}, {3, 3}, {137, 137}, {255, 255}, {256, 255}, {512, 255}, {257, 255},
        {-1, 255}, {-256, 255}, {INT32_MAX, 255}, {INT32_MIN, 255},
    };
    for (auto [code, status] : cases) EXPECT_EQ(zarv::run::process_status(code), status) << code;
}

TEST_F(RawRun, StandardInputIsNotPassed) {
    // cat copies its input until end of file. Status 0 with no output means it met the end at
    // once; had the input been forwarded, "ignored" would come back.
    Exit closed = raw({"busybox", "cat"}, "ignored\n");
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_EQ(closed.out, "");
}

TEST_F(RawRun, UsageTextIsExact) {
    Exit e = raw({"-h"});
    EXPECT_EQ(e.status, 1);
    // The message after "zarv: " is empty because -h reports no error, yet the text goes to stderr
    // with status 1, as for bad arguments.
    EXPECT_EQ(e.err,
              "zarv: \n\nusage: zarv raw run [--rm] [-e KEY=VALUE]... [-u USER] [-w DIR] [--timings] IMAGE [COMMAND [ARG...]]"
              "\n\nContainers get their own network namespace with only loopback for now\n"
              "(like docker run --network none); bridged networking comes next.\n");
}

namespace {

// Run folders (in the state folder under `home`) and cgroups of the guests a process with this pid made.
std::vector<std::string> guest_traces(int pid, const fs::path& home) {
    std::string id = fmt::format("{:x}??", pid);
    // The pattern is unquoted for ls, so the shell expands it, and quoted for find, which matches
    // it itself. Finding nothing is a normal result: errors are dropped and the status is not
    // looked at.
    Exit e = run({"/bin/sh", "-c", "ls -d " + home.string() + "/.*/run/vm/vm-" + id + "-* 2>/dev/null; "
                              "find /sys/fs/cgroup -maxdepth 8 -type d -name 'zarv-vm-" + id + "' 2>/dev/null"});
    std::vector<std::string> out;
    std::istringstream in(e.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST_F(RawRun, AnInterruptedRunLeavesNothingBehind) {
    struct Case {
        int sig;
        int delay_ms;  // after the start; -1: once the container runs
    };
    // Two signals hit a running container; the other four come 0 to 400 ms after the start, to
    // catch the run at different stages of coming up.
    const std::vector<Case> cases = {{SIGINT, -1}, {SIGTERM, -1}, {SIGINT, 0}, {SIGTERM, 30}, {SIGINT, 150}, {SIGTERM, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("signal {} after {} ms", c.sig, c.delay_ms));
        TempDir logs;
        // raw() would block until the run ended, so the process is started separately. Its output
        // goes to a folder outside `data`, apart from what is checked for leftovers.
        Child child({zarv_bin(), "raw", "run", "busybox", "sh", "-c", "echo started; exec sleep 1000"},
                    {{"ZARV_DATA_DIR", data.path().string()}, {"HOME", data.path().string()}}, logs.path());
        if (c.delay_ms < 0) {
            ASSERT_TRUE(eventually([&] { return child.out().find("started") != std::string::npos; },
                                   std::chrono::seconds(60)))
                << child.err();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
        }
        child.signal(c.sig);
        auto status = child.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status) << "still running";
        // The shell's convention for a signal: 130 for SIGINT, 143 for SIGTERM.
        EXPECT_EQ(*status, 128 + c.sig) << child.err();
        // Looked up once, without waiting: the cleanup has to be finished by the time the process
        // exits.
        auto traces = guest_traces(child.pid(), data.path());
        EXPECT_TRUE(traces.empty()) << ::testing::PrintToString(traces);
        // TearDown would see only the state after the last case; checking here ties a leftover to
        // the signal and delay that caused it.
        auto left = leftovers(data.path());
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
}

TEST_F(RawRun, TheNextGuestSweepsWhatAKilledRunLeft) {
    TempDir logs;
    Child child({zarv_bin(), "raw", "run", "busybox", "sh", "-c", "echo started; exec sleep 1000"},
                {{"ZARV_DATA_DIR", data.path().string()}, {"HOME", data.path().string()}}, logs.path());
    ASSERT_TRUE(eventually([&] { return child.out().find("started") != std::string::npos; }, std::chrono::seconds(60)))
        << child.err();
    // SIGKILL cannot be caught, so the run gets no chance to clean up.
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait(std::chrono::seconds(60)));
    // Without this the final check would prove nothing: traces have to exist before the next guest
    // can sweep them.
    EXPECT_FALSE(guest_traces(child.pid(), data.path()).empty()) << "a killed run cleans up nothing itself";
    // Its guest goes with it; the data disk is free once the kernel has let go of its loop device.
    ASSERT_TRUE(eventually([&] { return leftovers(data.path()).empty(); }, std::chrono::seconds(30)))
        << ::testing::PrintToString(leftovers(data.path()));
    ASSERT_TRUE(eventually(
        [&] {
            // Only a probe. The descriptor closes when the lambda returns, which drops the lock
            // again, so the next run can take the disk.
            util::UniqueFd disk(::open((data.path() / "vm" / "data.img").c_str(), O_RDWR | O_CLOEXEC));
            return disk && ::flock(disk.get(), LOCK_EX | LOCK_NB) == 0;
        },
        std::chrono::seconds(30)));
    Exit next = raw({"--rm", "busybox", "true"});
    EXPECT_EQ(next.status, 0) << next.err;
    // Still the killed run's pid, so this looks at the old traces and not at those of the run just
    // made.
    auto traces = guest_traces(child.pid(), data.path());
    EXPECT_TRUE(traces.empty()) << ::testing::PrintToString(traces);
}

TEST_F(RawRun, RunsWithoutRmLeaveNoContainerFolders) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(raw({"busybox", "true"}).status, 0);
    // A run that fails over its user must leave no folder either.
    Exit failed = raw({"-u", "nosuchuser", "busybox", "true"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("unable to find user nosuchuser"), std::string::npos) << failed.err;
    // What the guest holds: its containers folder, as a last run sees it.
    Exit listed = raw({"--rm", "busybox", "true"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // debugfs reads the file system inside the image directly, without mounting it; /containers is
    // a path on that disk.
    Exit look = run({"/bin/sh", "-c", "debugfs -R 'ls -l /containers' " + (data.path() / "vm" / "data.img").string() + " 2>/dev/null"});
    // A directory listing includes the parent entry, so its absence means debugfs failed.
    // Otherwise an empty output would count as zero folders and pass.
    ASSERT_NE(look.out.find(" .."), std::string::npos) << "debugfs: " << look.out;
    std::istringstream in(look.out);
    int folders = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        // The last word of a line is the entry's name; names of 12 characters are counted as
        // container folders, which leaves out "." and "..".
        if (!w.empty() && w.back().size() == 12) ++folders;
    }
    EXPECT_EQ(folders, 0) << look.out;
}

// The guest's network card is a veth pair. The kernel takes it apart with the guest's network
// namespace only, some time after the guest has ended and never while anything still holds that
// namespace; the power-off removes the pair itself instead of waiting for that.
TEST_F(RawRun, ThePowerOffRemovesTheGuestsNetworkCardItself) {
    TempDir logs;
    Child child({zarv_bin(), "raw", "run", "--rm", "busybox", "sh", "-c", "echo started; exec sleep 1000"},
                {{"ZARV_DATA_DIR", data.path().string()}, {"HOME", data.path().string()}}, logs.path());
    ASSERT_TRUE(eventually([&] { return child.out().find("started") != std::string::npos; }, std::chrono::seconds(60)))
        << child.err();
    // The host ends of this run's machines: "zv", the run's pid and a machine number (two digits).
    std::string host_end = fmt::format("zv{:x}", child.pid());
    // For pid 4660 the prefix is "zv1234" and a match has 8 characters, such as zv123401. The
    // length check keeps out a longer pid that begins with the same digits.
    auto host_ends = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator("/sys/class/net")) {
            std::string name = e.path().filename().string();
            if (name.starts_with(host_end) && name.size() == host_end.size() + 2) out.push_back(name);
        }
        return out;
    };
    // Asked only after the container has started, when a card would already be there.
    if (host_ends().empty()) GTEST_SKIP() << "the guest has no network card here (not root, or ZARV_NO_NAT)";
    int guest = 0, sleeper = 0;
    auto host_net = fs::read_symlink("/proc/self/ns/net");
    // Looks for two processes outside the test's own network namespace: one that sees eth0, and
    // the container's sleep. The container's namespace has only loopback, so the first cannot be
    // found through the second.
    ASSERT_TRUE(eventually([&] {
        for (int pid : descendants(child.pid())) {
            std::error_code ec;
            // A process may end between the listing and this read. With `ec` that gives an empty
            // path instead of an exception, and the reads below then find nothing.
            if (fs::read_symlink(fmt::format("/proc/{}/ns/net", pid), ec) == host_net) continue;
            auto dev = util::read_file(fmt::format("/proc/{}/net/dev", pid), 1 << 16);
            if (!guest && dev && dev->find("eth0:") != std::string::npos) guest = pid;
            if (util::read_file(fmt::format("/proc/{}/comm", pid), 64).value_or("") == "sleep\n") sleeper = pid;
        }
        return guest && sleeper;
    }));
    // Held here, the guest's network namespace outlives the guest.
    util::UniqueFd held(::open(fmt::format("/proc/{}/ns/net", guest).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ::kill(sleeper, SIGKILL);
    auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running";
    // 128 + 9: the container's command was killed, not the run, which therefore goes through its
    // ordinary power-off.
    EXPECT_EQ(*status, 137) << child.err();
    EXPECT_EQ(child.err(), "");
    // Checked once, without waiting, since the pair has to be gone before the process exits.
    EXPECT_EQ(host_ends(), std::vector<std::string>{});
    // The descriptor is close-on-exec, so nsenter does not inherit it and reaches the namespace
    // through this process's entry in /proc.
    Exit inside = run({"/usr/bin/nsenter", fmt::format("--net=/proc/{}/fd/{}", ::getpid(), held.get()), "cat",
                       "/proc/net/dev"});
    ASSERT_EQ(inside.status, 0) << inside.err;
    // The namespace is still held open, so its end cannot explain the missing eth0; the card must
    // have been removed explicitly.
    EXPECT_EQ(inside.out.find("eth0:"), std::string::npos) << inside.out;
}

TEST_F(RawRun, LargeOutputArrivesWholeAndBeforeTheExit) {
    // 100 MiB on stdout, then a marker on stderr after the last byte.
    Exit e = raw({"busybox", "sh", "-c", "head -c 104857600 /dev/zero; echo done >&2; exit 7"});
    EXPECT_EQ(e.status, 7) << e.err;
    EXPECT_EQ(e.out.size(), 104857600u);
    // All zero bytes: with the exact size, this shows that nothing was lost, altered or mixed in
    // from stderr.
    EXPECT_EQ(e.out.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(e.err, "done\n");
}

TEST_F(RawRun, NetworkIsLoopbackOnly) {
    // The listing shows that lo is the only interface, the ping that it is also up. A failed ping
    // would become the shell's exit status.
    Exit e = raw({"busybox", "sh", "-c", "ls /sys/class/net; ping -c1 -W1 127.0.0.1 >/dev/null && echo up"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "lo\nup\n");
}

TEST_F(RawRun, SecondRunFindsTheLayerInTheGuest) {
    Exit first = raw({"--timings", "busybox", "true"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("layers ready (1 sent)"), std::string::npos) << first.err;
    // A new guest on the same data disk: the layer sent by the first run is still there, so the
    // count drops from 1 to 0.
    Exit second = raw({"--timings", "busybox", "true"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("layers ready (0 sent)"), std::string::npos) << second.err;
    // rfind with position 0 can match only at the start, so nothing may precede the timings on
    // stderr.
    EXPECT_EQ(second.err.rfind("zarv raw run timings\n", 0), 0u) << second.err;
}

TEST_F(RawRun, RefusesBadArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // "--" does not end the options here but is refused like an unknown one. -i is refused too, in
    // keeping with standard input not being passed.
    const std::vector<Case> cases = {
        {{}, "zarv: no image given"},
        {{"--rm"}, "zarv: no image given"},
        {{"-e"}, "zarv: -e needs a value"},
        {{"--net"}, "zarv: --net needs a value"},
        {{"--network", "bridge", "busybox"}, "zarv: --network bridge is not supported yet; only none"},
        {{"-x", "busybox"}, "zarv: unknown option -x"},
        {{"--", "busybox"}, "zarv: unknown option --"},
        {{"-i", "busybox", "cat"}, "zarv: unknown option -i"},
        {{"--interactive", "busybox", "cat"}, "zarv: unknown option --interactive"},
    };
    for (const auto& c : cases) {
        Exit e = raw(c.args);
        EXPECT_EQ(e.status, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.first_line) << ::testing::PrintToString(c.args) << e.err;
        EXPECT_NE(e.err.find("\n\nusage: zarv raw run"), std::string::npos) << e.err;
    }
}

}  // namespace

namespace {

// Not a test: `zarv raw run IMG true`, private guest boot included, against `crun run` of the same
// root on the host. Run with --gtest_also_run_disabled_tests; it prints both medians.
TEST_F(RawRun, DISABLED_BenchmarkAgainstCrun) {
    // Takes a copy because sorting reorders it. Of 11 values it returns index 5, the middle one;
    // the vector must not be empty.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto time_of = [](const std::function<void()>& f) {
        auto s = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
    };
    ASSERT_EQ(raw({"busybox", "true"}).status, 0);  // the layer is in the guest from now on
    std::vector<double> zarv, crun;
    for (int i = 0; i < 11; ++i) zarv.push_back(time_of([&] { EXPECT_EQ(raw({"busybox", "true"}).status, 0); }));

    fs::path bundle = data.path() / "bundle";
    fs::create_directories(bundle);
    run({"cp", "-a", (busybox_archive().parent_path() / "rootfs").string(), (bundle / "rootfs").string()});
    // The generated config asks for a terminal and runs sh; the edits turn the terminal off, as
    // output goes to /dev/null, and run true instead.
    run({"sh", "-c", "cd " + bundle.string() + " && crun spec && sed -i 's/\"terminal\": true/\"terminal\": false/; s/\"sh\"/\"true\"/' config.json"});
    // Mounts a cgroup v1 tree over /sys/fs/cgroup, then times 11 runs, each under its own
    // container name. Nanoseconds divided by 1000 are printed as microseconds, one per line.
    std::string script =
        "mount -t tmpfs cg /sys/fs/cgroup && for c in cpu cpuacct cpuset memory devices freezer blkio pids; do "
        "mkdir -p /sys/fs/cgroup/$c; mount -t cgroup -o $c cgroup /sys/fs/cgroup/$c; done; "
        "mkdir -p /sys/fs/cgroup/systemd; mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd; "
        "cd " + bundle.string() + "; for i in $(seq 11); do s=$(date +%s%N); crun --root " + (data.path() / "crun").string() +
        " run b$i >/dev/null; e=$(date +%s%N); echo $(( (e - s) / 1000 )); done";
    // A private mount namespace keeps the script's cgroup mounts away from the host; they vanish
    // when the script ends.
    Exit e = run({"unshare", "-m", "--propagation", "private", "sh", "-c", script});
    std::istringstream in(e.out);
    // Microseconds to milliseconds, the unit of time_of: 25300 becomes 25.3.
    for (std::string line; std::getline(in, line);) crun.push_back(std::stod(line) / 1000.0);
    std::printf("zarv raw run busybox true: median %.1f ms\n", median(zarv));
    // Has to come before the last line, since median would index into an empty vector.
    if (crun.empty()) GTEST_SKIP() << "crun on the host did not run: " << e.err;
    std::printf("zarv raw run busybox true: median %.1f ms\ncrun run true on the host: median %.1f ms\n", median(zarv), median(crun));
}

}  // namespace
