// Guest boot: the guest folder, the command line, the data disk and MAC files, the frame reader,
// and whole boots of the real agent in a process guest.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guest/guest.hpp"
#include "support/process.hpp"
#include "util/text.hpp"
#include "vmm/helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = zarv_proto;
using zarv::guest::Guest;
using testing_support::TempDir;

// Sets an environment variable for one test; each test runs in its own process under ctest.
struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n, const std::string& v) : name(std::move(n)) {
        if (const char* o = std::getenv(name.c_str())) old = o;
        ::setenv(name.c_str(), v.c_str(), 1);
    }
    // An empty old value means the variable was not set, which differs from being set to "". With
    // two of these on one name, the later is destroyed first and gives back the earlier one's
    // value.
    ~Env() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST(GuestDir, TheFirstRuleThatAppliesWins) {
    TempDir t;
    // A bundle: <app>/MacOS/zarv with <app>/Resources/guest/bzImage.
    fs::create_directories(t / "app/MacOS");
    fs::create_directories(t / "app/Resources/guest");
    vmm_test::write_file(t / "app/Resources/guest/bzImage", "k");
    // A build folder: <build>/CMakeCache.txt and <build>/guest, the program deeper down.
    fs::create_directories(t / "build/guest/out/x86_64");
    // No program file is made in any of these folders: guest_dir_from is handed a path and goes by
    // the folders and markers around it.
    fs::create_directories(t / "build/tests");
    vmm_test::write_file(t / "build/CMakeCache.txt", "");
    // A folder with "guest" but no marker, and one with the marker as a folder.
    fs::create_directories(t / "plain/guest");
    // A marker that is a folder does not count, so odd/zarv falls through to the last rule.
    fs::create_directories(t / "odd/CMakeCache.txt");
    fs::create_directories(t / "odd/guest");
    struct Case {
        std::optional<fs::path> exe;
        fs::path want;
    };
    // Paths are compared part by part, so the first case also fixes the ".." in the result:
    // app/Resources/guest would not be equal. The program in build/tests finds the marker one
    // folder further up.
    for (auto& c : std::vector<Case>{
             {t / "app/MacOS/zarv", t / "app/MacOS/../Resources/guest"},
             {t / "build/zarv", t / "build/guest/out/x86_64"},
             {t / "build/tests/test_guest", t / "build/guest/out/x86_64"},
             {t / "plain/zarv", "guest/out/x86_64"},
             {t / "odd/zarv", "guest/out/x86_64"},
             {std::nullopt, "guest/out/x86_64"},
         }) {
        EXPECT_EQ(zarv::guest::guest_dir_from(c.exe), c.want) << (c.exe ? c.exe->string() : "no exe");
    }
}

TEST(GuestDir, TheEnvironmentIsTakenUnchecked) {
    // The folder does not exist, yet guest_dir returns it; the fault shows only in boot, which
    // names the kernel file it misses.
    Env e("ZARV_GUEST_DIR", "/nope");
    EXPECT_EQ(zarv::guest::guest_dir(), fs::path("/nope"));
    auto g = Guest::boot({});
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, util::Kind::not_found);
    EXPECT_EQ(g.error().message, "/nope/bzImage not found");
}

// A daemon runs in "/": a relative setting, or the last rule's relative folder, is named whole.
TEST(GuestDir, IsAWholePath) {
    TempDir t;
    // The current folder belongs to the whole process, so it is put back before the first ASSERT
    // that could leave the test and before the temporary folder is removed.
    fs::path before = fs::current_path();
    fs::current_path(t.path());
    // Read back rather than taken from t, since the system resolves links on the way to the
    // temporary folder.
    fs::path here = fs::current_path();
    Env e("ZARV_GUEST_DIR", "guest/out/x86_64");
    EXPECT_EQ(zarv::guest::guest_dir(), here / "guest/out/x86_64");
    auto g = Guest::boot({});
    fs::current_path(before);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message, (here / "guest/out/x86_64/bzImage").string() + " not found");
}

TEST(GuestDir, ThisBuildsProgramsFindTheBuildsGuestFolder) {
    ::unsetenv("ZARV_GUEST_DIR");
    EXPECT_EQ(fs::weakly_canonical(zarv::guest::guest_dir()), fs::weakly_canonical(vmm_test::built_guest_dir()));
}

TEST(CommandLine, QuietUnlessTheConsoleIsShown) {
    EXPECT_EQ(zarv::guest::command_line(false),
              "console=hvc0 rdinit=/init panic=-1 rcupdate.rcu_expedited=1 swiotlb=noforce quiet loglevel=0");
    EXPECT_EQ(zarv::guest::command_line(true), "console=hvc0 rdinit=/init panic=-1 rcupdate.rcu_expedited=1 swiotlb=noforce");
}

TEST(MacFile, KeptWhenItHoldsAnAddressElseReplaced) {
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> kept;  // the address when the file is kept
    };
    // Spaces and a line end around the address are allowed. One character too few (16) or too many
    // (18) is not, and neither is the right length without an address in it.
    for (auto& c : std::vector<Case>{
             {"02:aa:bb:cc:dd:ee\n", "02:aa:bb:cc:dd:ee"},
             {"  02:aa:bb:cc:dd:ee  ", "02:aa:bb:cc:dd:ee"},
             {"02:aa:bb:cc:dd:e", std::nullopt},
             {"02:aa:bb:cc:dd:eee", std::nullopt},
             {"not a mac address", std::nullopt},  // 17 characters, but no address
             {std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(c.file.value_or("<none>"));
        TempDir root;
        fs::path file = root / "vm/mac";
        if (c.file) {
            fs::create_directories(root / "vm");
            vmm_test::write_file(file, *c.file);
        }
        auto mac = zarv::guest::mac_address(root.path());
        ASSERT_TRUE(mac) << mac.error().message;
        if (c.kept) {
            EXPECT_EQ(*mac, *c.kept);
            EXPECT_EQ(testing_support::read_text(file), *c.file);  // not rewritten
            continue;
        }
        EXPECT_EQ(testing_support::read_text(file), *mac);  // 17 characters, no line end
        ASSERT_EQ(mac->size(), 17u);
        // The lowest bit marks a group address and the next one a locally given address: 0x02 and
        // 0x06 leave 2 under the mask, 0x03 leaves 3 and 0x00 leaves 0.
        unsigned first = std::stoul(mac->substr(0, 2), nullptr, 16);
        EXPECT_EQ(first & 3u, 2u);  // unicast, locally administered
        EXPECT_EQ(*mac, util::ascii_lower(*mac));
        EXPECT_EQ(zarv::guest::mac_address(root.path()).value(), *mac);  // and kept from now on
    }
}

TEST(DataDisk, MadeOnceFromTheTemplate) {
    TempDir guest, root;
    // A sparse template: its copy keeps the holes.
    {
        util::UniqueFd fd(::open((guest / "data.img").c_str(), O_WRONLY | O_CREAT, 0644));
        // The file is 64 MiB, 67,108,864 bytes, of which only four at each end are written; the
        // rest is a hole. The words at the ends show up a copy that is short or shifted.
        ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
        ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd.get(), "tail", 4, (64 << 20) - 4), 4);
    }
    auto disk = zarv::guest::prepare_data_disk(guest.path(), root.path());
    ASSERT_TRUE(disk) << disk.error().message;
    EXPECT_EQ(*disk, root / "vm/data.img");
    std::string text = testing_support::read_text(*disk);
    ASSERT_EQ(text.size(), std::size_t(64 << 20));
    EXPECT_EQ(text.substr(0, 4), "head");
    EXPECT_EQ(text.substr(text.size() - 4), "tail");
    struct stat st{};
    ::stat(disk->c_str(), &st);
    // st_blocks counts units of 512 bytes. Less than 1 MiB for a 64 MiB file means the holes
    // survived; a copy that wrote out the zeros would take all 67,108,864 bytes.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    EXPECT_FALSE(fs::exists(root / "vm/data.img.tmp"));

    // Kept from now on, whatever the template says.
    vmm_test::write_file(*disk, "used");
    // With the template gone, the second call can succeed only by not needing it.
    fs::remove(guest / "data.img");
    ASSERT_TRUE(zarv::guest::prepare_data_disk(guest.path(), root.path()));
    EXPECT_EQ(testing_support::read_text(*disk), "used");
}

TEST(DataDisk, FromTheArchiveWhenThereIsNoImage) {
    TempDir guest, root, src;
    vmm_test::write_file(src / "data.img", "disk");
    ASSERT_EQ(testing_support::run({"/usr/bin/tar", "-czf", (guest / "data.img.tgz").string(), "-C", src.path().string(),
                                    "data.img"})
                  .status,
              0);
    auto disk = zarv::guest::prepare_data_disk(guest.path(), root.path());
    ASSERT_TRUE(disk) << disk.error().message;
    EXPECT_EQ(testing_support::read_text(*disk), "disk");
    EXPECT_FALSE(fs::exists(root / "vm/unpack"));

    // A second root is needed: the first one has its disk already, so the broken archive would not
    // be opened.
    TempDir broken, root2;
    vmm_test::write_file(broken / "data.img.tgz", "not gzip");
    auto bad = zarv::guest::prepare_data_disk(broken.path(), root2.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "could not unpack the data disk template " + (broken / "data.img.tgz").string());
    // After a failed unpack nothing may stand at the disk's place, since the next call would take
    // it for a finished disk.
    EXPECT_FALSE(fs::exists(root2 / "vm/data.img"));

    // Something at the disk's place is used as it is, even a folder.
    TempDir root3;
    fs::create_directories(root3 / "vm/data.img");
    EXPECT_EQ(zarv::guest::prepare_data_disk(broken.path(), root3.path()).value(), root3 / "vm/data.img");
}

TEST(GuestRead, FrameLengthsOutOfRangeAndBadFramesAreInvalidData) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    auto le = [](std::uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
    // The first two send a length and nothing else, so the refusal has to come from the number
    // alone: 1 is too short, and 1048573 with its own four bytes is one over 1 MiB. In the others
    // 0x32 is kind 50, which is unknown, and kind 2 comes without its body. The explicit sizes
    // keep the zero bytes in the strings.
    for (auto& c : std::vector<Case>{{le(1), "TooLarge(1)"},
                                     {le(1048573), "TooLarge(1048573)"},
                                     {le(2) + std::string("\x32\x00", 2), "UnknownKind(50)"},
                                     {le(2) + std::string("\x02\x00", 2), "Truncated"}}) {
        int sp[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
        // The peer stays open while the guest reads, so a reader that wanted more bytes would hang
        // instead of meeting the end of the stream.
        util::UniqueFd peer(sp[1]);
        Guest g;
        g.fd = util::UniqueFd(sp[0]);
        ASSERT_TRUE(util::write_all(peer.get(), c.bytes));
        auto m = g.read();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind, util::Kind::invalid_data);
        EXPECT_EQ(m.error().message, c.text);
    }
}

// A whole boot of the real agent.
TEST(GuestBoot, TheAgentGreetsAnswersAndPowersOff) {
    ::unsetenv("ZARV_GUEST_DIR");
    auto g = Guest::boot({.memory_mib = 512, .cpus = 1});
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->hello.protocol, 3);
    EXPECT_EQ(g->hello.mem_total_kib, 512u * 1024);  // the machine's size, not the host's
    EXPECT_LE(g->hello.mem_available_kib, g->hello.mem_total_kib);
    EXPECT_GT(g->hello.mem_available_kib, 0u);
    EXPECT_LE(g->started, g->ready);
    EXPECT_EQ(g->seq, 0u);
    // Both are taken now because shutdown consumes the guest, and they are needed afterwards to
    // look for what it left behind.
    int pid = g->vm.guest_pid();
    auto run_dir = g->vm.run_dir();

    // The last value has all 64 bits set and so shows any loss of width on the way there or back.
    for (std::uint64_t v : {1ull, 2ull, 0xffffffffffffffffull}) {
        // One read follows each send: an answer left unread would be taken for the next request's.
        ASSERT_TRUE(g->send(proto::Ping{.value = v}));
        auto m = g->read();
        ASSERT_TRUE(m) << m.error().message;
        ASSERT_NE(m->get<proto::Pong>(), nullptr) << proto::to_text(*m);
        EXPECT_EQ(m->get<proto::Pong>()->value, v);
    }
    ASSERT_TRUE(g->send(proto::StatsRequest{}));
    auto s = g->read();
    ASSERT_TRUE(s);
    auto* stats = s->get<proto::Stats>();
    ASSERT_NE(stats, nullptr) << proto::to_text(*s);
    EXPECT_EQ(stats->mem_total_kib, 512u * 1024);
    EXPECT_GT(stats->agent_rss_kib, 0u);
    // The three figures come from one message, so they must agree exactly although free memory
    // keeps changing.
    EXPECT_EQ(stats->mem_used_kib, stats->mem_total_kib - stats->mem_available_kib);
    // A request the agent refuses gets an Error in place of its reply, and the link goes on.
    ASSERT_TRUE(g->send(proto::StatsQuery{.id = "../not-an-id"}));
    auto e = g->read();
    ASSERT_TRUE(e);
    EXPECT_NE(e->get<proto::Error>(), nullptr) << proto::to_text(*e);

    auto stopped = std::move(*g).shutdown();
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_FALSE(fs::exists(run_dir));
    EXPECT_FALSE(vmm_test::process_exists(pid));
    // The run folder is gone by now; its path alone still gives the machine's id for the search.
    EXPECT_THAT(vmm_test::cgroups_left(vmm_test::machine_id(run_dir)), testing::IsEmpty());
}

TEST(GuestBoot, DevicesBringTheDataDiskTheShareAndTheNetwork) {
    TempDir data;
    // Set before boot, so that the disk and the address are made in the temporary folder and not
    // in the user's own data.
    Env d("ZARV_DATA_DIR", data.path().string());
    ::unsetenv("ZARV_GUEST_DIR");
    auto g = Guest::boot({.memory_mib = 256, .cpus = 1, .devices = true});
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_TRUE(fs::exists(data / "vm/data.img"));
    EXPECT_EQ(testing_support::read_text(data / "vm/mac").size(), 17u);
    EXPECT_THAT(vmm_test::loops_on(data / "vm/data.img"), testing::SizeIs(1));
    // The same disk cannot serve a second guest at once.
    auto second = Guest::boot({.memory_mib = 256, .cpus = 1, .devices = true});
    // The first guest is still running, and its hold on the disk is what refuses the second.
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().message, testing::HasSubstr("is in use by another VM"));
    ASSERT_TRUE(std::move(*g).shutdown());
    EXPECT_THAT(vmm_test::loops_on(data / "vm/data.img"), testing::IsEmpty());
}

TEST(GuestBoot, AnAgentOfAnotherProtocolIsRefused) {
    // The real agent, told by its command line to greet with protocol 2.
    TempDir dir;
    fs::path built = vmm_test::built_guest_dir();
    // One byte takes the kernel's place: boot reports a folder without bzImage as an error, and
    // the process guest runs the init below instead.
    vmm_test::write_file(dir / "bzImage", "k");
    // The shell reads the old line before the redirection empties the file, so the new line is the
    // old one plus one setting. exec then runs the agent in the script's own process, so that it
    // stays the guest's init.
    vmm_test::write_file(dir / "init", "#!/bin/sh\necho \"$(cat /.vm/cmdline) zarv.agent_protocol=2\" > /.vm/cmdline\n"
                                       "exec /usr/bin/zarv-agent\n");
    ::chmod((dir / "init").c_str(), 0755);
    auto made = testing_support::run({(fs::path(ZARV_BINARY_DIR) / "agent" / "zarv-mkcpio").string(),
                                      (dir / "initramfs.cpio").string(), "--file", "init", (dir / "init").string(),
                                      "--busybox", "/usr/bin/busybox", "--exe", "usr/bin/zarv-agent",
                                      (fs::path(ZARV_BINARY_DIR) / "zarv-agent").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    Env e("ZARV_GUEST_DIR", dir.path().string());
    auto g = Guest::boot({.memory_mib = 256, .cpus = 1});
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message, "the VM agent speaks protocol 2, this Zarv speaks 3: quit Zarv and open it again");
}

TEST(GuestBoot, AGuestThatStopsBeforeConnectingSaysHow) {
    TempDir dir;
    // This init ends at once and connects to nothing, so boot has to notice the end instead of
    // waiting on for a greeting.
    vmm_test::make_guest_dir(dir.path(), vmm_test::script_root("exit 0\n"));
    Env e("ZARV_GUEST_DIR", dir.path().string());
    auto g = Guest::boot({.memory_mib = 256, .cpus = 1});
    ASSERT_FALSE(g);
    // An exit with 0 carries no reason, so the text ends in None; the status 4 below is put into
    // words.
    EXPECT_EQ(g.error().message, "guest stopped before connecting: None");

    TempDir dir2;
    vmm_test::make_guest_dir(dir2.path(), vmm_test::script_root("exit 4\n"));
    Env e2("ZARV_GUEST_DIR", dir2.path().string());
    auto g2 = Guest::boot({.memory_mib = 256, .cpus = 1});
    ASSERT_FALSE(g2);
    EXPECT_EQ(g2.error().message, "guest stopped before connecting: Some(\"the guest's init exited with status 4\")");
}

}  // namespace
