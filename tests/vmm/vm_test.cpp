// The process guest through its real parts: guests whose init is a busybox script, driven and
// watched from the host side of their virtio-socket folder.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/process.hpp"
#include "util/channel.hpp"
#include "vmm/apple.hpp"
#include "vmm/helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarv_vmm::apple;
using testing_support::TempDir;
using testing_support::eventually;

// Holds a scratch guest folder and a config that points into it. The config starts without a MAC
// address, a disk or a share, and a test adds what it needs before calling Vm::start. One CPU and
// 256 MiB are read back by the clock test and the memory target test, so changing them here means
// changing those expectations too. Keep the object in scope while its config is still used for
// further starts, since the kernel and initrd are paths inside dir.
struct Guest {
    TempDir dir;
    VmConfig config;
    explicit Guest(const std::string& script) {
        vmm_test::make_guest_dir(dir.path(), vmm_test::script_root(script));
        config.kernel = dir / "bzImage";
        config.initrd = dir / "initramfs.cpio";
        config.command_line = "console=hvc0 quiet";
        config.cpus = 1;
        config.memory_mib = 256;
    }
};

// Connects to a socket file the way the guest's side would, which lets a test play the guest
// without running a client inside it. The zeroed address and the copy limit of one byte less than
// the field keep the path terminated, so the path must fit in that space. On failure errno is read
// before fd goes out of scope and closes, which could overwrite it.
util::Result<util::UniqueFd> connect_path(const fs::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return util::fail_errno(errno);
    return fd;
}

// Where the guest's script leaves a result for the test: the virtio-socket folder is shared.
std::string guest_file(const Vm& vm, const std::string& name) {
    // Stays empty when the wait runs out, so a guest that never reported shows up as a failed
    // comparison in the caller.
    std::string text;
    eventually([&] {
        // The guest's /.vm/vsock is this folder on the host. A final newline marks the result as
        // complete: a missing, empty or half-written line is tried again. Scripts with several
        // lines gather them in a .tmp file first and copy it to the awaited name at the end,
        // because the first finished line would otherwise pass for the whole result.
        auto t = util::read_file((vm.run_dir() / "vsock" / name).string());
        if (t && !t->empty() && t->back() == '\n') text = *t;
        return !text.empty();
    });
    return text;
}

// Call this after the machine has been replaced by an empty Vm, with run_dir and pid saved
// beforehand. The id comes from the folder's name alone, so it can still be worked out when the
// folder is gone: "vm-ab12-XXXXXX" gives "ab12".
void expect_nothing_left(const fs::path& run_dir, int pid) {
    std::string id = vmm_test::machine_id(run_dir);
    EXPECT_FALSE(fs::exists(run_dir));
    // Looks for the run folder in the test process's own mount table, where a mount left under it
    // would still be listed.
    EXPECT_EQ(testing_support::read_text("/proc/self/mountinfo").find(run_dir.string()), std::string::npos);
    EXPECT_THAT(vmm_test::cgroups_left(id), testing::IsEmpty());
    // An ended process that nobody has waited for still answers signal 0, so this also requires
    // that the guest's process was reaped.
    EXPECT_FALSE(vmm_test::process_exists(pid));
}

// Each case spoils one path of an otherwise good config, and the error must name exactly that
// path.
TEST(VmStart, MissingFilesFailBeforeAnythingIsMadeAndCloseTheConsole) {
    struct Case {
        std::string what;
        std::function<void(VmConfig&, const fs::path&)> change;
        std::string missing;
    };
    std::vector<Case> cases = {
        {"kernel", [](VmConfig& c, const fs::path& d) { c.kernel = d / "nope"; }, "nope"},
        {"initrd", [](VmConfig& c, const fs::path& d) { c.initrd = d / "gone.cpio"; }, "gone.cpio"},
        {"disk", [](VmConfig& c, const fs::path& d) { c.disk = d / "data.img"; }, "data.img"},
        {"share", [](VmConfig& c, const fs::path& d) { c.share = {d / "shared", "tag"}; }, "shared"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Guest g("exit 0\n");
        c.change(g.config, g.dir.path());
        // A fresh descriptor for each case. The check below goes by its number, so nothing may
        // open another descriptor between the start and that check: the kernel hands out the
        // lowest free number and would make a closed one look open.
        int console = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        g.config.console_fd = console;
        auto vm = Vm::start(g.config);
        ASSERT_FALSE(vm);
        EXPECT_EQ(vm.error().kind, util::Kind::not_found);
        EXPECT_EQ(vm.error().message, (g.dir / c.missing).string() + " not found");
        EXPECT_EQ(::fcntl(console, F_GETFD), -1);  // the start took the descriptor and closed it
    }
}

TEST(VmStart, BadConfigurationsAreRefusedWithTheirTexts) {
    Guest g("exit 0\n");
    // The first has a group that is not hexadecimal and the second has five groups instead of six.
    // The third is well formed, but 03 has the lowest bit of the first byte set, which marks a
    // group address that a single device can't have; 02 in the same place would be fine.
    for (std::string mac : {"zz:00:00:00:00:01", "02:00:00:00:00", "03:00:00:00:00:01"}) {
        auto c = g.config;
        c.mac = mac;
        auto vm = Vm::start(c);
        ASSERT_FALSE(vm);
        EXPECT_EQ(vm.error().kind, util::Kind::invalid_input);
        EXPECT_EQ(vm.error().message, "bad MAC address " + mac);
    }
    auto c = g.config;
    // The field counts MiB, so this asks for 2^40 * 2^20 = 2^60 bytes. That still fits in 64 bits,
    // so the refusal doesn't depend on the product wrapping around.
    c.memory_mib = std::uint64_t(1) << 40;  // a terabyte more than this host has
    auto vm = Vm::start(c);
    ASSERT_FALSE(vm);
    EXPECT_EQ(vm.error().kind, util::Kind::other);
    EXPECT_THAT(vm.error().message, testing::StartsWith("invalid VM config: "));
}

TEST(VmStart, AFailingSetupStepIsReported) {
    Guest g("exit 0\n");
    // Replaces the good archive at the same path. The file exists, so the check for missing files
    // passes and the start gets as far as unpacking.
    vmm_test::write_file(g.config.initrd, "not a cpio archive at all, but long enough for a header ......"
                                          "...............................................................");
    auto vm = Vm::start(g.config);
    ASSERT_FALSE(vm);
    EXPECT_THAT(vm.error().message, testing::StartsWith("VM failed to start: unpack initramfs"));
}

// The way init ends decides the event: status 0 is a stop, while another status or a signal is an
// error whose text gives the number.
TEST(Vm, PowerOffIsStoppedAndAFailingInitIsAnError) {
    struct Case {
        std::string script;
        bool stopped;
        std::string text;
        bool killed_outside = false;  // by someone else than the machine's owner
    };
    for (auto& c : std::vector<Case>{{"exit 0\n", true, ""},
                                     {"exit 3\n", false, "the guest's init exited with status 3"},
                                     {"sleep 1000\n", false, "the guest's init was ended by signal 9", true}}) {
        SCOPED_TRACE(c.script);
        Guest g(c.script);
        auto vm = Vm::start(g.config);
        ASSERT_TRUE(vm) << vm.error().message;
        auto run_dir = vm->run_dir();
        int pid = vm->guest_pid();
        // Signals the guest's process directly, without going through the Vm, so the machine sees
        // an end it did not ask for.
        if (c.killed_outside) ::kill(pid, SIGKILL);
        auto e = vm->next_event();
        ASSERT_TRUE(e) << e.error().message;
        if (c.stopped) {
            EXPECT_TRUE(std::holds_alternative<Event::Stopped>(e->value));
        } else {
            auto* err = std::get_if<Event::Error>(&e->value);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->text, c.text);
        }
        // Once the end has been reported as an event, the machine must already count as stopped,
        // before it is replaced.
        EXPECT_FALSE(vm->is_running());
        *vm = Vm();
        expect_nothing_left(run_dir, pid);
    }
}

// The root unpacked for one guest is kept for the next boots of the same initramfs: none of them
// sees what an earlier one wrote to its root, and a new initramfs gives a new root.
TEST(Vm, EachBootStartsFromTheInitramfsAsItIsNow) {
    // The script looks for both kinds of leftover, a file added to the root and a file removed
    // from it, and then makes both changes itself. rm is called through busybox because
    // script_root makes no link for it; cut and ip are called that way in other tests for the same
    // reason.
    Guest g("if [ -e /written ] || [ ! -e /bin/ls ]; then echo seen > /.vm/vsock/r; else echo fresh > /.vm/vsock/r; fi\n"
            "echo x > /written\nbusybox rm /bin/ls\nsleep 1000\n");
    // The machine goes out of scope at the end of each turn, so the second boot begins after the
    // first guest has ended.
    for (int boot = 0; boot < 2; ++boot) {
        auto vm = Vm::start(g.config);
        ASSERT_TRUE(vm) << vm.error().message;
        EXPECT_EQ(guest_file(*vm, "r"), "fresh\n") << boot;
    }
    // Writes a different archive to the same path, so a root kept by path alone would wrongly give
    // "fresh" or "seen" here.
    vmm_test::make_guest_dir(g.dir.path(), vmm_test::script_root("echo second > /.vm/vsock/r\nsleep 1000\n"));
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    EXPECT_EQ(guest_file(*vm, "r"), "second\n");
}

// Each engine's guests live under its own state folder, so two of them never share a run folder.
TEST(Vm, GuestsOfTwoStateFoldersRunAtOnce) {
    // Declared before the vector of machines, so on any way out of the test the machines are
    // destroyed before the home folders they run in.
    TempDir home_a, home_b;
    Guest g("echo up > /.vm/vsock/up\nsleep 1000\n");
    std::vector<Vm> vms;
    for (const TempDir* home : {&home_a, &home_b}) {
        // The guard's scope is one turn of the loop, so HOME is set around the start and not for
        // the machine's whole life.
        testing_support::EnvGuard h("HOME", home->path().string());
        auto vm = Vm::start(g.config);
        ASSERT_TRUE(vm) << vm.error().message;
        vms.push_back(std::move(*vm));
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const TempDir& home = i == 0 ? home_a : home_b;
        EXPECT_EQ(vms[i].run_dir().parent_path(), home.path() / ".zarv" / "run" / "vm");
        EXPECT_EQ(guest_file(vms[i], "up"), "up\n");
    }
    EXPECT_TRUE(vms[0].is_running() && vms[1].is_running());
    // The machines end one after the other. While the first is checked the second is still
    // running, which is why the checks look for one machine's id and folder and not for an empty
    // system.
    for (auto& vm : vms) {
        auto run_dir = vm.run_dir();
        int pid = vm.guest_pid();
        vm = Vm();
        expect_nothing_left(run_dir, pid);
    }
}

TEST(Vm, ForceStopEndsTheGuestAndEverythingItMade) {
    // init starts more processes; all of them end with it.
    Guest g("sleep 1000 &\nsleep 1000 &\nmount -t proc proc /proc\necho up > /.vm/vsock/up\nsleep 1000\n");
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    ASSERT_EQ(guest_file(*vm, "up"), "up\n");
    EXPECT_TRUE(vm->is_running());
    int pid = vm->guest_pid();
    EXPECT_TRUE(vmm_test::process_exists(pid));
    auto run_dir = vm->run_dir();
    // The stop must have finished when it returns: the next two checks don't wait. The run folder
    // is checked later, after the Vm itself has been replaced.
    vm->force_stop();
    EXPECT_FALSE(vm->is_running());
    EXPECT_FALSE(vmm_test::process_exists(pid));
    vm->force_stop();  // a second stop has nothing to do
    *vm = Vm();
    expect_nothing_left(run_dir, pid);
}

TEST(Vm, TheGuestHasItsOwnClocksNamesAndNetwork) {
    // The order of the commands is the order in which the lines are read back below, so change
    // both together.
    Guest g(
        "mount -t proc proc /proc\nmount -t sysfs sys /sys\n"
        "cat /proc/uptime > /.vm/vsock/up.tmp\nls /sys/class/net >> /.vm/vsock/up.tmp\n"
        "cat /.vm/cmdline /.vm/memory /.vm/cpus >> /.vm/vsock/up.tmp\n"
        "echo $$ >> /.vm/vsock/up.tmp\n"
        "cat /.vm/vsock/up.tmp > /.vm/vsock/up\nsleep 1000\n");
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    // /proc/uptime holds two numbers on its line. The first goes into uptime, and the next getline
    // takes the remainder so that net starts on a line of its own. A second network device would
    // add a line and shift all the fields after it.
    std::istringstream in(guest_file(*vm, "up"));
    double uptime = 0;
    std::string rest, net, cmdline, memory, cpus, pid;
    in >> uptime;
    std::getline(in, rest);
    std::getline(in, net);
    std::getline(in, cmdline);
    std::getline(in, memory);
    std::getline(in, cpus);
    std::getline(in, pid);
    EXPECT_LT(uptime, 60.0);  // the guest's boot clock starts near zero; the host's is far on
    EXPECT_EQ(net, "lo");     // no MAC: loopback only
    EXPECT_EQ(cmdline, "console=hvc0 quiet");
    // The guest is told its memory in bytes: 256 MiB is 268435456.
    EXPECT_EQ(memory, std::to_string(256ull << 20));
    EXPECT_EQ(cpus, "1");
    // The shell's own process id, which is 1 because init is the first process in the guest's
    // process numbering.
    EXPECT_EQ(pid, "1");
}

TEST(Vm, TheGuestSeesOnlyItsOwnMountsAndItsShare) {
    TempDir shared;
    vmm_test::write_file(shared.path() / "hello", "from the host\n");
    // Field 5 of a mountinfo line is the mount point. proc has to be mounted before the list can
    // be read, so /proc appears in it. The shared file's text is added to the same result, which
    // proves that the share can be read as well as seen.
    Guest g("mount -t proc proc /proc\n"
            "busybox cut -d' ' -f5 /proc/self/mountinfo > /.vm/vsock/mounts.tmp\n"
            "cat /.vm/share/tag/hello >> /.vm/vsock/mounts.tmp\n"
            "cat /.vm/vsock/mounts.tmp > /.vm/vsock/mounts\nsleep 1000\n");
    // The host folder and its tag; the tag becomes the folder's name under /.vm/share.
    g.config.share = std::pair<fs::path, std::string>(shared.path(), "tag");
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    std::istringstream in(guest_file(*vm, "mounts"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The root, the machine's folders and what the script mounted: nothing of the host's tree.
    EXPECT_THAT(lines, testing::UnorderedElementsAre("/", "/.vm/vsock", "/.vm/share/tag", "/dev", "/proc",
                                                     "from the host"));
}

// The host's end of a machine's NAT device, with its IPv4 address and prefix ("" when it has none).
std::string host_end_address(const Vm& vm) {
    auto r = testing_support::run({"/usr/sbin/ip", "-4", "-o", "addr", "show", "dev", "zv" + vmm_test::machine_id(vm.run_dir())});
    auto at = r.out.find("inet ");
    return at == std::string::npos ? "" : r.out.substr(at + 5, r.out.find(' ', at + 5) - at - 5);
}

TEST(Vm, AMacAddressGivesTheGuestAnEth0WithIt) {
    // Four spaces follow the device name in the one-line form, and cut counts the empty fields
    // between them, so the address is field 7.
    Guest g("mount -t sysfs sys /sys\ncat /sys/class/net/eth0/address > /.vm/vsock/mac.tmp\n"
            "busybox ip -4 -o addr show dev eth0 | busybox cut -d' ' -f7 >> /.vm/vsock/mac.tmp\n"
            "busybox ip route >> /.vm/vsock/mac.tmp\n"
            "cat /.vm/vsock/mac.tmp > /.vm/vsock/mac\nsleep 1000\n");
    g.config.mac = "02:12:34:56:78:9a";
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    // The NAT network's two addresses: the host's end first, the guest's next, in a /30 of
    // 192.168.64.0/18, the host's end the guest's default route.
    std::string host = host_end_address(*vm);
    // These two checks must stop the test: the cutting and number parsing below need an address
    // that ends in "/30".
    ASSERT_TRUE(host.starts_with("192.168.")) << host;
    ASSERT_TRUE(host.ends_with("/30")) << host;
    std::string ip = host.substr(0, host.size() - 3);
    auto dot = ip.rfind('.');
    std::string guest = ip.substr(0, dot + 1) + std::to_string(std::stoi(ip.substr(dot + 1)) + 1);
    std::string net = ip.substr(0, dot + 1) + std::to_string(std::stoi(ip.substr(dot + 1)) - 1);
    // The spaces at the line ends and the double space before src are part of what busybox prints
    // for routes, so they must stay.
    EXPECT_EQ(guest_file(*vm, "mac"), fmt::format("02:12:34:56:78:9a\n{}/30\ndefault via {} dev eth0 \n"
                                                  "{}/30 dev eth0 scope link  src {} \n",
                                                  guest, ip, net, guest));
}

TEST(Vm, WithoutTheNatNetworkTheGuestHasLoopbackOnly) {
    // Set before the start and held to the end of the test. The MAC address is still configured
    // below, so the missing eth0 comes from this variable and not from the config.
    testing_support::EnvGuard off("ZARV_NO_NAT", "1");
    Guest g("mount -t sysfs sys /sys\nls /sys/class/net > /.vm/vsock/net.tmp\n"
            "cat /.vm/vsock/net.tmp > /.vm/vsock/net\nsleep 1000\n");
    g.config.mac = "02:12:34:56:78:9a";
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    EXPECT_EQ(guest_file(*vm, "net"), "lo\n");
    EXPECT_EQ(host_end_address(*vm), "");
}

TEST(Vm, TheGuestHoldsNoneOfItsOwnersDescriptors) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    util::UniqueFd r(p[0]), w(p[1]);
    Guest g("sleep 1000\n");
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    // Closes the test's own write end while the guest is alive. The read then sees the end of the
    // pipe at once; if another process held a copy, it would wait, so a failure here shows as a
    // hang and not as a wrong value.
    w.reset();
    char c;
    EXPECT_EQ(::read(r.get(), &c, 1), 0);  // the end, not a copy kept open by the guest's side
}

TEST(VmVsock, TheBootPortTakesOnlyTheFirstConnection) {
    Guest g("sleep 1000\n");
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    // In this folder an "h" file is a port the host listens on and a "g" file is one the guest
    // listens on, each followed by the port number.
    fs::path boot = vm->run_dir() / "vsock" / "h1024";
    auto first = connect_path(boot);
    ASSERT_TRUE(first) << first.error().message;
    // A connection to the boot port arrives as an event carrying the host's descriptor. Taking it
    // before the second attempt makes sure the first connection has been accepted by then.
    auto e = vm->next_event();
    ASSERT_TRUE(e);
    auto* c = std::get_if<Event::Connection>(&e->value);
    ASSERT_NE(c, nullptr);
    // The two ends talk.
    ASSERT_TRUE(util::write_all(first->get(), "hi"));
    char buf[2];
    ASSERT_TRUE(util::read_exact(c->fd.get(), buf));
    EXPECT_EQ(std::string(buf, 2), "hi");
    auto second = connect_path(boot);
    EXPECT_FALSE(second);
}

TEST(VmVsock, ConnectReachesAGuestListenerAndARefusalIsConnectionRefused) {
    Guest g("sleep 1000\n");
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    Connector conn = vm->connector();

    // No socket file exists for this port yet. The connector must report that as a refusal, the
    // same kind as for a file with no listener behind it, so callers have one case to handle.
    auto none = conn.connect(5000);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, util::Kind::connection_refused);

    // A listener standing in for the guest's, on its side of the folder.
    fs::path path = vm->run_dir() / "vsock" / "g5000";
    util::UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l.get(), 4), 0);
    // The connect returns before the accept below because the listen queue holds the connection,
    // so one thread can play both ends.
    auto s = conn.connect(5000);
    ASSERT_TRUE(s) << s.error().message;
    util::UniqueFd peer(::accept(l.get(), nullptr, nullptr));
    ASSERT_TRUE(util::write_all(s->fd(), "x"));
    ::shutdown(s->fd(), SHUT_WR);  // half-close reaches the guest as the end of its input
    // Returns because of the half-close above; the connector's stream is still open for the other
    // direction.
    auto got = util::read_to_end(peer.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "x");

    // A listener that died leaves its file: still refused.
    l.reset();
    auto stale = conn.connect(5000);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, util::Kind::connection_refused);

    // The connector outlives the machine and then says so.
    *vm = Vm();
    auto gone = conn.connect(5000);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "VM is gone");
}

TEST(VmVsock, ListenHandsEachGuestConnectionToTheHandler) {
    Guest g("sleep 1000\n");
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    util::Channel<VsockStream> got;
    std::atomic<int> dropped{0};
    ASSERT_TRUE(vm->listen(1026, [&](VsockStream s) {
        // Counts each call of the handler, not just the dropped one. The first call sees 0 and
        // returns, which ends its stream; the other two pass theirs on.
        if (dropped++ == 0) return;  // the first is dropped right here, on the queue
        got.send(std::move(s));
    }));
    fs::path port = vm->run_dir() / "vsock" / "h1026";
    auto a = connect_path(port);
    auto b = connect_path(port);
    auto c = connect_path(port);
    ASSERT_TRUE(a && b && c);
    auto s1 = got.recv_for(std::chrono::seconds(10));
    // Two streams arrive from three connections, since the first was dropped.
    auto s2 = got.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(s1 && s2);
    EXPECT_NE(s1->fd(), s2->fd());
    ASSERT_TRUE(util::write_all(s1->fd(), "1"));
    char ch;
    // b or c got it, whichever the stream belongs to.
    ::fcntl(b->get(), F_SETFL, O_NONBLOCK);
    ::fcntl(c->get(), F_SETFL, O_NONBLOCK);
    // Both ends are polled without blocking because the test doesn't know which of them s1 is
    // joined to. A read with no data gives -1 and is tried again.
    EXPECT_TRUE(eventually([&] { return ::read(b->get(), &ch, 1) == 1 || ::read(c->get(), &ch, 1) == 1; }));
    EXPECT_EQ(ch, '1');
    // The count is settled here: each call adds to it before sending its stream, and both streams
    // have been received.
    EXPECT_EQ(dropped.load(), 3);

    // The machine passes to a variable declared after the channel and the counter, so it is
    // destroyed before the things its handler refers to. The old variable then behaves like an
    // empty Vm.
    Vm moved = std::move(*vm);
    EXPECT_EQ(vm->listen(1027, [](VsockStream) { ADD_FAILURE() << "never called"; }).error().message, "VM is gone");
}

TEST(Vm, TheMemoryTargetReturnsThePreviousOne) {
    Guest g("sleep 1000\n");
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    // Targets are in bytes. The first call returns the configured 256 MiB, the second the 128 MiB
    // just set, and a Vm without a machine returns no value.
    EXPECT_EQ(vm->set_memory_target(128ull << 20), 256ull << 20);
    EXPECT_EQ(vm->set_memory_target(128ull << 20), 128ull << 20);
    Vm gone;
    EXPECT_EQ(gone.set_memory_target(1), std::nullopt);
}

TEST(VmEvents, NothingPendingTimesOutAndAGoneMachineHasNoEvents) {
    Guest g("sleep 1000\n");
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    // The guest is up but has nothing to report, so the wait ends with timed_out. A caller can ask
    // again after that, while not_connected below means there is no machine to ask.
    auto e = vm->next_event();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, util::Kind::timed_out);
    Vm moved = std::move(*vm);
    auto closed = vm->next_event();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, util::Kind::not_connected);
}

TEST(VmDisk, TheDataDiskIsTheGuestsVdaAndOneGuestAtATime) {
    TempDir tmp;
    fs::path disk = tmp / "data.img";
    // -F lets mke2fs work on a plain file, and the given size makes it create the 64 MiB image
    // itself.
    ASSERT_EQ(testing_support::run({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", disk.string(), "64M"}).status, 0);
    // The && chain writes "done" after the unmount has succeeded, so the file's data has left the
    // guest's file system by the time the test goes on.
    Guest g("mkdir -p /mnt/d\nmount -t ext4 /dev/vda /mnt/d && echo kept > /mnt/d/file && umount /mnt/d && "
            "echo done > /.vm/vsock/done\nsleep 1000\n");
    g.config.disk = disk;
    auto vm = Vm::start(g.config);
    ASSERT_TRUE(vm) << vm.error().message;
    EXPECT_EQ(guest_file(*vm, "done"), "done\n");
    EXPECT_THAT(vmm_test::loops_on(disk), testing::SizeIs(1));

    // The same config again while the first machine runs. The shared kernel and initramfs are no
    // obstacle; the disk is what can't be used twice.
    auto second = Vm::start(g.config);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "data disk " + disk.string() + " is in use by another VM");

    *vm = Vm();
    EXPECT_THAT(vmm_test::loops_on(disk), testing::IsEmpty());
    // Reads the image without mounting it. The guest mounted the disk at /mnt/d, so its
    // /mnt/d/file is /file here.
    auto cat = testing_support::run({"/usr/sbin/debugfs", "-R", "cat /file", disk.string()});
    EXPECT_EQ(cat.out, "kept\n");
}

}  // namespace
