// The agent's runtime over the guest link: the real agent in a process guest running crun
// containers from the busybox image, driven frame by frame as the engine drives it.
#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "guest/guest.hpp"
#include "proto/guest_abi.hpp"
#include "support/guest_setup.hpp"
#include "support/process.hpp"
#include "support/tar.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = zarv_proto;
using namespace testing_support;

// A tar archive's entries by name ("./" and a final "/" taken off): type letter and content
// (a link's target for a symbolic link).
std::map<std::string, std::pair<char, std::string>> entries_of(std::string_view tar) {
    // Entries land in a map, so a name that occurs twice in the archive keeps its last entry.
    std::map<std::string, std::pair<char, std::string>> out;
    struct archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    // The reader works straight from the caller's bytes, so the view must stay valid until the
    // archive is freed. A failed open is recorded with EXPECT because a function that returns a
    // value cannot use ASSERT.
    EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK) << archive_error_string(a);
    archive_entry* e = nullptr;
    // Declared outside the loop so the check after it can tell a proper end of archive
    // (ARCHIVE_EOF) from a header that could not be read.
    int r = ARCHIVE_OK;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname(e);
        // An entry "./etc/" becomes "etc", and the root entry "./" becomes the empty name. The
        // size test in the next step leaves a lone "/" as it is.
        if (name.starts_with("./")) name.erase(0, 2);
        while (name.size() > 1 && name.ends_with("/")) name.pop_back();
        char type = '0';
        std::string content;
        // Hard links are sorted out before the file type is looked at, and go in as '1' with the
        // target just as the archive spells it: unlike the entry's own name, the target is not
        // trimmed of "./".
        if (const char* link = archive_entry_hardlink(e)) {
            out[name] = {'1', link};
            continue;
        }
        switch (archive_entry_filetype(e)) {
            case AE_IFDIR: type = '5'; break;
            case AE_IFLNK: type = '2'; content = archive_entry_symlink(e); break;
            case AE_IFREG: {
                char buf[4096];
                // archive_read_data gives 0 at the end of the entry and a negative number on
                // error, and both end the loop. Longer files arrive in pieces of up to 4096 bytes
                // that are joined here.
                for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) content.append(buf, std::size_t(n));
                break;
            }
            // A FIFO or a device node still gets an entry, so a test can see that it is there, but
            // with no content.
            default: type = '?';
        }
        out[name] = {type, content};
    }
    EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_free(a);
    return out;
}

// What one process said and how it ended.
struct Ran {
    std::string out, err;
    // Empty until the process's exit has been recorded, which is what wait_exit loops on.
    std::optional<int> code;
};

// Boots a fresh guest for each test and speaks to it over one link that carries both replies and
// events. Whatever reads the link passes each frame to record(), which files output and exits
// under their process id in procs and leaves replies to the caller. Tests that expect a plain
// start use start(); those that expect a refusal encode the run themselves.
class GuestRuntime : public ::testing::Test {
protected:
    // Declared first because data_dir's initializer reads its path. Members go in reverse order,
    // so the guest and the environment setting are gone before the folder is.
    TempDir data;
    EnvGuard data_dir{"ZARV_DATA_DIR", data.path().string()};
    // Empty until SetUp has booted the guest, and empty again if booting failed, which TearDown
    // allows for.
    std::optional<zarv::guest::Guest> g;
    // The order matters to tests that add a layer of their own: they insert it at the front so
    // that its files hide those of the image.
    std::vector<std::string> layers;  // top first
    // Keyed by container id or exec id. An id that is started again needs its entry erased first:
    // otherwise wait_exit returns the earlier run's result at once, and the new exit is reported
    // as a second one.
    std::map<std::string, Ran> procs;

    void SetUp() override {
        // A fatal failure while loading or booting leaves SetUp early. GoogleTest then skips the
        // test body but still calls TearDown.
        LoadedBusybox image;
        ASSERT_NO_FATAL_FAILURE(load_busybox(data.path(), image));
        // ZARV_TEST_CONSOLE shows the guest's console, for a failure inside the agent.
        ASSERT_NO_FATAL_FAILURE(
            boot_with_layers(*image.store, image.layers, g, ::getenv("ZARV_TEST_CONSOLE") != nullptr));
        layers = top_first(image.layers);
    }
    void TearDown() override {
        if (g) {
            // Shutdown takes the guest by move, yet the optional still counts as full afterwards,
            // so it is reset by hand before the host is examined.
            auto down = std::move(*g).shutdown();
            EXPECT_TRUE(down) << down.error().text();
            g.reset();
        }
        // With the guest gone, the host must have no mount and no loop device left that names the
        // data folder. Either would mean that the guest's teardown left something behind.
        std::string mounts = read_text("/proc/self/mountinfo");
        EXPECT_EQ(mounts.find(data.path().string()), std::string::npos);
        Exit loops = run({"losetup", "-a"});
        EXPECT_EQ(loops.out.find(data.path().string()), std::string::npos) << loops.out;
    }

    // Reads until `done` holds, recording events; the first reply is returned when `reply`.
    proto::Msg next_reply() {
        // Output and exits of running processes can arrive ahead of the reply a test waits for.
        // They are recorded on the way, so a later wait_exit finds them even though the frames
        // have been read.
        for (;;) {
            auto m = g->read();
            EXPECT_TRUE(m) << m.error().text();
            // EXPECT lets the function go on, and there is no message to return once the link has
            // ended, so the exception is what stops the test.
            if (!m) throw std::runtime_error("link ended");
            if (record(*m)) continue;
            return *m;
        }
    }
    // True means the frame was an event and has been dealt with; false means it is a reply.
    // next_reply hands such a frame to its caller, while the loops that wait for output or an exit
    // count it as a failure, since they have no request open.
    bool record(const proto::Msg& m) {
        if (const auto* o = m.get<proto::Output>()) {
            // Indexing creates the entry at the first output, so nothing is lost when a process
            // speaks before the test asks about it. Pieces are appended, since one line of output
            // may come in several frames.
            auto& r = procs[std::string(o->id)];
            (o->stream == proto::Stream::Stdout ? r.out : r.err) += o->data;
            return true;
        }
        if (const auto* e = m.get<proto::Exited>()) {
            // A process may end once. The code is tested before it is set, so a second exit for
            // the same id shows up here rather than quietly replacing the first.
            EXPECT_FALSE(procs[std::string(e->id)].code) << "two exits for " << e->id;
            procs[std::string(e->id)].code = e->code;
            return true;
        }
        // Notices about consumed input count as events and are dropped without being stored.
        return m.get<proto::InputConsumed>() != nullptr;
    }
    Ran wait_exit(const std::string& id) {
        // The exit may already have been recorded by next_reply, as with a short command that ends
        // before a later request is answered. In that case nothing is read, which matters because
        // no further frame might come.
        while (!procs[id].code) {
            auto m = g->read();
            if (!m) throw std::runtime_error("link ended");
            EXPECT_TRUE(record(*m)) << proto::to_text(*m);
        }
        // Returns a copy; the entry itself stays in procs.
        return procs[id];
    }
    std::string start(const std::string& id, std::vector<std::string> argv, std::uint32_t flags = 0x2,
                      proto::NetFields net = {}) {
        proto::RunFields f;
        f.net = std::move(net);
        f.id = id;
        f.layers = layers;
        f.argv = std::move(argv);
        f.env = {"PATH=/bin"};
        // For A this gives a host name of twelve times the letter a.
        f.hostname = id.substr(0, 12);
        f.flags = flags;
        // encode_run adds to the end of the buffer it is given, so a buffer that is used again has
        // to be emptied or the previous request would be sent once more.
        g->write_buf.clear();
        EXPECT_TRUE(proto::encode_run(g->write_buf, f));
        EXPECT_TRUE(util::write_all(g->fd.get(), g->write_buf));
        // Waits for the answer to this run, so it must not be called while another request is
        // still unanswered: the reply would be taken for this one's.
        auto reply = next_reply();
        if (const auto* s = reply.get<proto::Started>()) return std::string(s->id);
        // Any reply but Started fails the test and is printed, and the caller gets an empty id.
        ADD_FAILURE() << proto::to_text(reply);
        return {};
    }
    void exec(const std::string& cid, const std::string& eid, std::vector<std::string> argv) {
        // Backing strings for the packed lists, declared ahead of the spec so that they outlive it
        // and are still there when the message is sent.
        std::string argv_s, env_s, opts_s;
        proto::ExecSpec spec{.container_id = cid, .exec_id = eid, .argv = proto::StrList::of(argv_s, argv),
                             .env = proto::StrList::of(env_s, std::vector<std::string>{"PATH=/bin"}),
                             .opts = proto::StrList::of(opts_s, std::vector<std::string>{})};
        // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
        // to its next line.
        ASSERT_TRUE(g->send(proto::Exec{.spec = spec}));
        auto reply = next_reply();
        ASSERT_TRUE(reply.get<proto::Started>()) << proto::to_text(reply);
    }
    template <class T>
    proto::Msg request(const T& msg) {
        // Meant for messages that are answered. Kill, Remove, RemoveBridge, Retain and
        // RetainLayers go out through send alone, because the tests expect no reply to them.
        EXPECT_TRUE(g->send(msg));
        return next_reply();
    }
    // One copy exchange on port 1028: the frames and bytes the guest answers.
    std::string copy(std::uint8_t op, const std::string& id, const std::string& path, const std::string& archive = {}) {
        // Each copy has a connection of its own, apart from the link, so its bytes do not mix with
        // replies and events there. Events that come meanwhile wait until the link is next read.
        auto conn = g->vm.connector().connect(1028);
        EXPECT_TRUE(conn) << conn.error().text();
        std::string storage, buf;
        proto::CopySpec spec{.op = op, .id = id, .path = path, .flags = op == 1 ? 4u : 0u,
                             .layers = proto::StrList::of(storage, layers)};
        EXPECT_TRUE(proto::Msg(proto::Copy{.spec = spec}).encode(buf));
        if (op == 1) {
            // The archive goes out in chunks of at most 262144 bytes, each behind its length. One
            // that holds a 4 MiB file needs at least 17: the file alone fills 16 and the tar
            // headers run over.
            for (std::size_t at = 0; at < archive.size(); at += 262144) {
                std::string_view chunk = std::string_view(archive).substr(at, 262144);
                proto::put_u32(buf, std::uint32_t(chunk.size()));
                buf += chunk;
            }
            // A length of zero ends the archive. The loop cannot produce one by itself, because it
            // stops as soon as all bytes are taken; an empty archive is just this zero.
            proto::put_u32(buf, 0);
        }
        EXPECT_TRUE(util::write_all(conn->fd(), buf));
        // The guest ends the exchange by closing its side, so reading to the end collects the
        // first frame together with any tar that follows it.
        auto all = util::read_to_end(conn->fd());
        // A failed read comes back as an empty string.
        return all ? *all : std::string();
    }
    static proto::Msg first_frame(const std::string& bytes) {
        // A frame is a four-byte length and then that many bytes, so a length of 10 takes the
        // first 14 bytes. The rest, such as the tar after a commit, is left out. The bytes must
        // hold at least the length itself.
        auto m = proto::decode(std::string_view(bytes).substr(0, 4 + proto::read_len(bytes.data())));
        EXPECT_TRUE(m);
        return *m;
    }
};

// Ids are 64 characters long, 60 times one letter and four digits. Those with the same letter
// differ only at the end, so a shortened id would not tell them apart.
const std::string A = std::string(60, 'a') + "0001";
const std::string E1 = std::string(60, 'e') + "0001";
const std::string E2 = std::string(60, 'e') + "0002";

TEST_F(GuestRuntime, RunsWrittenTogetherAreEachAnsweredByTheirId) {
    // Eight runs, a ping and a run that fails, all written before any answer is read: the runs go
    // on side by side and each is answered, by its id, once; the ping keeps its own answer.
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(std::string(60, 'b') + fmt::format("{:04}", i));
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        proto::RunFields f;
        f.id = ids[i];
        f.layers = layers;
        // The echo shows that the right command ran under the right id. With exec, sleep takes the
        // shell's place, so the container lives on as a single process until it is killed.
        f.argv = {"sh", "-c", fmt::format("echo {}; exec sleep 1000", i)};
        f.env = {"PATH=/bin"};
        f.hostname = ids[i].substr(0, 12);
        f.flags = 0x2;
        ASSERT_TRUE(proto::encode_run(out, f));
        // Puts the ping between the fourth and the fifth run in the byte stream, so it is read
        // while runs are under way.
        if (i == 3) {
            ASSERT_TRUE(proto::Msg(proto::Ping{.value = 77}).encode(out));
        }
    }
    // Its own id, ending in 9999, lets the failure be matched to this request and to none of the
    // eight good ones.
    proto::RunFields bad;
    bad.id = std::string(60, 'b') + "9999";
    bad.layers = layers;
    bad.argv = {"/no/such/program"};
    bad.hostname = "bad";
    ASSERT_TRUE(proto::encode_run(out, bad));
    // One write carries all ten requests, so no answer can have been read before the last of them
    // is sent.
    ASSERT_TRUE(util::write_all(g->fd.get(), out));
    std::map<std::string, int> started;
    int pongs = 0, failed = 0;
    // Ten replies are due: eight Started, one Pong and one StartFailed. They are counted by kind
    // because the order is left open.
    for (std::size_t i = 0; i < ids.size() + 2; ++i) {
        auto reply = next_reply();
        if (const auto* s = reply.get<proto::Started>()) {
            ++started[std::string(s->id)];
        } else if (const auto* p = reply.get<proto::Pong>()) {
            EXPECT_EQ(p->value, 77u);
            ++pongs;
        } else if (const auto* f = reply.get<proto::StartFailed>()) {
            EXPECT_EQ(f->id, bad.id);
            EXPECT_FALSE(std::string(f->message).empty());
            ++failed;
        } else {
            ADD_FAILURE() << i << ": " << proto::to_text(reply);
        }
    }
    EXPECT_EQ(pongs, 1);
    EXPECT_EQ(failed, 1);
    // Indexing gives 0 for an id that was not answered, so a missing answer fails here just as a
    // double one does.
    for (const auto& id : ids) EXPECT_EQ(started[id], 1) << id;
    // The kill must not come before the echo, or the output compared below could be missing.
    // Output that next_reply has already recorded ends the wait without a read.
    for (const auto& id : ids) {
        while (procs[id].out.empty()) {
            auto m = g->read();
            ASSERT_TRUE(m);
            EXPECT_TRUE(record(*m)) << proto::to_text(*m);
        }
    }
    // All eight kills are sent before any exit is awaited. Exits may then come in any order, since
    // each is filed under its own id while wait_exit looks for another.
    for (const auto& id : ids) ASSERT_TRUE(g->send(proto::Kill{.id = id, .signal = 9}));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto ran = wait_exit(ids[i]);
        EXPECT_EQ(ran.out, fmt::format("{}\n", i));
        // 128 plus signal 9.
        EXPECT_EQ(ran.code, 137);
        ASSERT_TRUE(g->send(proto::Remove{.id = ids[i]}));
    }
}

TEST_F(GuestRuntime, ExecStatsFreezeKillRestartKeepsFiles) {
    start(A, {"sh", "-c", "echo ready; exec sleep 1000"});
    // Touches both streams and a code other than 0 at once, so output that went to the wrong
    // stream or a lost exit code would show. The file it writes is read again after the restart
    // below.
    exec(A, E1, {"sh", "-c", "echo 3 > /tmp/kept; cat /tmp/kept; echo err >&2; exit 4"});
    Ran e = wait_exit(E1);
    EXPECT_EQ(e.out, "3\n");
    EXPECT_EQ(e.err, "err\n");
    EXPECT_EQ(e.code, 4);

    auto st = request(proto::StatsQuery{.id = A});
    const auto* s = st.get<proto::ContainerStatsMsg>();
    ASSERT_TRUE(s) << proto::to_text(st);
    // The container's sleep is still running, so there must be at least one process and some
    // memory in use.
    EXPECT_GT(s->stats.pids, 0u);
    EXPECT_GT(s->stats.mem_current, 0u);
    EXPECT_GT(s->stats.system_ticks, 0u);

    auto top = request(proto::TopQuery{.id = A});
    ASSERT_TRUE(top.get<proto::Top>()) << proto::to_text(top);
    EXPECT_NE(proto::to_text(top).find("sleep 1000"), std::string::npos) << proto::to_text(top);

    // The thaw has to come second: the steps after it kill the container, and a process frozen by
    // this kind of cgroup does not act on the signal until it is thawed.
    for (bool frozen : {true, false}) {
        auto ack = request(proto::Freeze{.id = A, .frozen = frozen});
        EXPECT_TRUE(ack.get<proto::Ack>()) << proto::to_text(ack);
        // The state is read from the kernel's own file, reached from the host through the guest
        // process's root folder, so the Ack alone is not taken as proof.
        std::string state = read_text(fs::path("/proc") / std::to_string(g->vm.guest_pid()) / "root/sys/fs/cgroup/freezer/zarv" / A / "freezer.state");
        EXPECT_EQ(state, frozen ? "FROZEN\n" : "THAWED\n");
    }

    // 64 << 20 is 67108864 bytes, or 64 MiB. The test looks for the Ack and does not read the
    // limits back.
    auto upd = request(proto::Update{.id = A, .limits = {.memory_max = 64 << 20, .pids_max = 50}});
    EXPECT_TRUE(upd.get<proto::Ack>()) << proto::to_text(upd);

    ASSERT_TRUE(g->send(proto::Kill{.id = A, .signal = 9}));
    EXPECT_EQ(wait_exit(A).code, 137);
    EXPECT_EQ(procs[A].out, "ready\n");

    // Started again, the container still has what it wrote.
    procs.erase(A);
    // The same id is started without a Remove in between, which is what keeps its files. Its old
    // entry had to go first, or wait_exit would return the 137 and "ready" of the first run.
    start(A, {"cat", "/tmp/kept"});
    EXPECT_EQ(wait_exit(A).out, "3\n");

    ASSERT_TRUE(g->send(proto::Remove{.id = A}));
    // Remove has no reply of its own, so the error for this query is what shows that the container
    // is gone.
    auto gone = request(proto::StatsQuery{.id = A});
    EXPECT_TRUE(gone.get<proto::Error>()) << proto::to_text(gone);
}

TEST_F(GuestRuntime, CopyStaysInsideTheContainer) {
    start(A, {"sleep", "1000"});
    // A plain put lands where asked.
    std::string done = copy(1, A, "/tmp", make_tar({{"hello", '0', "hi"}}));
    EXPECT_TRUE(first_frame(done).get<proto::CopyDone>()) << proto::to_text(first_frame(done));
    // "../" in an entry is refused; a link that points out leads back inside.
    std::string dotdot = copy(1, A, "/tmp", make_tar({{"../../../../evil", '0', "x"}}));
    auto err = first_frame(dotdot);
    ASSERT_TRUE(err.get<proto::Error>()) << proto::to_text(err);
    // The first entry makes a link that climbs six levels up, and the second is written through
    // it. Resolved inside the container this ends at its own root, so the file must appear there
    // as /planted.
    std::string linked = copy(1, A, "/", make_tar({{"up", '2', "../../../../../.."}, {"up/planted", '0', "p"}}));
    EXPECT_TRUE(first_frame(linked).get<proto::CopyDone>()) << proto::to_text(first_frame(linked));

    // Prints "hi", a line break and "p". The last command adds nothing, because head -c 0 drops
    // whatever ls says.
    exec(A, E1, {"sh", "-c", "cat /tmp/hello; echo; cat /planted; ls /evil 2>&1 | head -c 0"});
    EXPECT_EQ(wait_exit(E1).out, "hi\np");
    // The guest's own root folder as the host sees it. A file that had got out of the container
    // would turn up here.
    std::string guest_root = fs::path("/proc") / std::to_string(g->vm.guest_pid()) / "root";
    EXPECT_FALSE(fs::exists(fs::path(guest_root) / "planted"));
    EXPECT_FALSE(fs::exists(fs::path(guest_root) / "evil"));

    // Out again: the stat frame, then a tar holding the file.
    std::string got = copy(2, A, "/tmp/hello");
    auto stat = first_frame(got);
    const auto* cs = stat.get<proto::CopyStat>();
    ASSERT_TRUE(cs) << proto::to_text(stat);
    EXPECT_EQ(cs->entry.name, "hello");
    // The file holds "hi", two bytes.
    EXPECT_EQ(cs->entry.size, 2u);
    EXPECT_NE(got.find("hello"), std::string::npos);
    std::string missing_bytes = copy(3, A, "/nope");
    auto missing = first_frame(missing_bytes);
    ASSERT_TRUE(missing.get<proto::Error>());
    EXPECT_TRUE(std::string(missing.get<proto::Error>()->message).starts_with("notfound: "))
        << missing.get<proto::Error>()->message;

    ASSERT_TRUE(g->send(proto::Kill{.id = A, .signal = 9}));
    wait_exit(A);
    ASSERT_TRUE(g->send(proto::Remove{.id = A}));
}

TEST_F(GuestRuntime, ContainersOnOneBridgeReachEachOther) {
    const std::string B = std::string(60, 'b') + "0002";
    // Both containers share one bridge and subnet; the second is a copy of the first with its own
    // address. Its extra hosts line gives the name "first" to the first container's address, so
    // the ping below tests the name and the path together.
    proto::NetFields one{.bridge = "zbr-test", .ip = {10, 88, 0, 2}, .prefix = 24, .gateway = {10, 88, 0, 1}};
    proto::NetFields two = one;
    two.ip = {10, 88, 0, 3};
    two.extra_hosts = {"10.88.0.2\tfirst"};
    start(A, {"sleep", "1000"}, 0, one);
    start(B, {"sh", "-c", "ping -c1 -W5 first >/dev/null && echo reached; ip -4 addr show eth0 | grep -o 10.88.0.3; "
                          "cat /sys/class/net/eth0/address /sys/class/net/eth0/operstate"}, 0, two);
    Ran b = wait_exit(B);
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(b.out, "reached\n10.88.0.3\n02:42:0a:58:00:03\nup\n") << b.err;
    // A running container's namespace is held by its processes, not by a mount of the guest's
    // (the host's own, seen through its share, aside).
    std::istringstream mounts(testing_support::read_text(fs::path("/proc") / std::to_string(g->vm.guest_pid()) / "mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string skip, point;
        // The mount point is the fifth field of a mountinfo line, so four are skipped. The file
        // system type comes after the " - " separator, which is what the search for nsfs relies
        // on.
        fields >> skip >> skip >> skip >> skip >> point;
        if (line.find(" - nsfs ") != std::string::npos)
            EXPECT_TRUE(point.starts_with(zarv_proto::guest_abi::host_root)) << line;
    }
    ASSERT_TRUE(g->send(proto::Kill{.id = A, .signal = 9}));
    EXPECT_EQ(wait_exit(A).code, 137);
    ASSERT_TRUE(g->send(proto::Remove{.id = A}));
    ASSERT_TRUE(g->send(proto::Remove{.id = B}));
    // Sent once both containers on the bridge have been removed.
    ASSERT_TRUE(g->send(proto::RemoveBridge{.bridge = "zbr-test"}));

    // The bridge made again under its name for another subnet: its gateway is the new one.
    const std::string C = std::string(60, 'c') + "0003";
    proto::NetFields three{.bridge = "zbr-test", .ip = {10, 87, 0, 2}, .prefix = 24, .gateway = {10, 87, 0, 1}};
    start(C, {"sh", "-c", "ping -c1 -W5 10.87.0.1 >/dev/null && echo gateway"}, 0, three);
    Ran c = wait_exit(C);
    EXPECT_EQ(c.out, "gateway\n") << c.err;
    ASSERT_TRUE(g->send(proto::Remove{.id = C}));
    ASSERT_TRUE(g->send(proto::RemoveBridge{.bridge = "zbr-test"}));
    // Remove and RemoveBridge are not answered. The test relies on this pong coming after they
    // have taken effect, so the interfaces can be listed next.
    auto pong = request(proto::Ping{.value = 7});
    ASSERT_TRUE(pong.get<proto::Pong>());
    std::string net = fs::path("/proc") / std::to_string(g->vm.guest_pid()) / "root/sys/class/net";
    // Lists the interfaces from inside the guest's network namespace, one per line. Neither the
    // bridge nor a name with "zv" in it may be left.
    Exit links = run({"nsenter", "-t", std::to_string(g->vm.guest_pid()), "-n", "ip", "-o", "link"});
    EXPECT_EQ(links.out.find("zbr-test"), std::string::npos) << links.out;
    EXPECT_EQ(links.out.find("zv"), std::string::npos) << links.out;
}

TEST_F(GuestRuntime, ListsLargeFoldersWholeOrNotAtAll) {
    // 20,000 short names fit one frame; 30,000 names of 44 bytes do not.
    start(A, {"sh", "-c", "mkdir /many /big && cd /many && seq 20000 | xargs touch && cd /big && "
                          "seq 30000 | sed 's/$/-0123456789012345678901234567890123456789/' | xargs touch"});
    // Both folders are complete once the command has ended with 0. The listings below therefore
    // work on a container that is no longer running.
    Ran made = wait_exit(A);
    ASSERT_EQ(made.code, 0) << made.err;

    auto many = request(proto::FsListRequest{.id = A, .path = "/many"});
    const auto* list = many.get<proto::FsList>();
    // A list of this size would flood the log, so a failure prints the first 200 characters only.
    ASSERT_TRUE(list) << proto::to_text(many).substr(0, 200);
    EXPECT_EQ(list->count, 20000u);
    // The set drops repeated names. A size of 20000 next to a count of 20000 means that no name
    // came twice, and "1" and "20000" are the two ends of the sequence.
    std::set<std::string> names;
    for (const auto& e : list->each()) names.insert(std::string(e.name));
    EXPECT_EQ(names.size(), 20000u);
    EXPECT_TRUE(names.count("1") && names.count("20000"));

    auto big = request(proto::FsListRequest{.id = A, .path = "/big"});
    // A folder that does not fit must give an error. A list cut short would look complete to the
    // caller.
    ASSERT_TRUE(big.get<proto::Error>()) << proto::to_text(big).substr(0, 200);
    EXPECT_EQ(std::string(big.get<proto::Error>()->message), "/big: too many entries to list");
    ASSERT_TRUE(g->send(proto::Remove{.id = A}));
}

TEST_F(GuestRuntime, RefusesMalformedLayerDigests) {
    // Each entry breaks one rule: no text, no digits, 63 or 65 digits, a slash among 64
    // characters, capitals, another algorithm, a path, no prefix. The path has the right length,
    // 12 characters of "../" and 52 letters, so a check of the length alone would let it through.
    const std::vector<std::string> bad = {
        "",
        "sha256:",
        "sha256:" + std::string(63, 'a'),
        "sha256:" + std::string(65, 'a'),
        "sha256:" + std::string(63, 'a') + "/",
        "sha256:" + std::string(64, 'A'),
        "sha512:" + std::string(64, 'a'),
        "sha256:../../../../" + std::string(52, 'a'),
        std::string(64, 'a'),
    };
    for (const auto& d : bad) {
        auto q = request(proto::LayerQuery{.digest = d});
        EXPECT_TRUE(q.get<proto::Error>()) << d << ": " << proto::to_text(q);

        // The announced bytes are read all the same, so the link stays in step.
        const std::string blob = make_tar({{"f", '0', "x"}});
        // The layer's bytes follow this frame on the link with no framing of their own, so the
        // announced size is all that tells the agent where the next frame begins. If the bytes
        // were left unread, the replies of the next round would go wrong.
        ASSERT_TRUE(g->send(proto::LayerBegin{.digest = d, .media_type = "application/vnd.oci.image.layer.v1.tar",
                                              .size = blob.size()}));
        ASSERT_TRUE(util::write_all(g->fd.get(), blob));
        auto b = next_reply();
        ASSERT_TRUE(b.get<proto::Error>()) << d << ": " << proto::to_text(b);
        EXPECT_NE(std::string(b.get<proto::Error>()->message).find("invalid layer digest"), std::string::npos)
            << b.get<proto::Error>()->message;
    }
    // A keep list with a malformed digest removes nothing.
    std::string storage;
    // bad[4] is the digest with a slash in it. None of the real layers is in the list, so if the
    // agent merely skipped the bad entry and went on, it would remove them all; finding each one
    // still present shows that the whole list was refused.
    ASSERT_TRUE(g->send(proto::RetainLayers{.digests = proto::StrList::of(storage, std::vector<std::string>{bad[4]})}));
    for (const auto& l : layers) {
        auto q = request(proto::LayerQuery{.digest = l});
        const auto* st = q.get<proto::LayerStatus>();
        ASSERT_TRUE(st) << proto::to_text(q);
        EXPECT_TRUE(st->present) << l;
    }
    std::string guest_root = fs::path("/proc") / std::to_string(g->vm.guest_pid()) / "root";
    // The refused archives held a file "f", which must not have been unpacked at the guest's root.
    EXPECT_FALSE(fs::exists(fs::path(guest_root) / "f"));
}

TEST_F(GuestRuntime, InitRunsTheCommandAsItsChildAndPassesItsExitOn) {
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::string out;
        // Added to the init flag, which every case carries.
        std::uint32_t flags = 0;
    };
    // The command's parent is process 1, named zarv-init, and a command killed by signal 9 is
    // passed on as 128 + 9 = 137. A command that does not exist still gets a Started reply,
    // because init itself did start; the failure then comes as exit code 127. In the terminal case
    // line ends turn into "\r\n", and fields 5 and 8 of the stat line, the process group and the
    // terminal's foreground group, must be equal.
    const std::vector<Case> cases = {
        {{"sh", "-c", "cat /proc/1/comm; echo $PPID; [ $$ != 1 ] && echo child; exit 7"}, 7, "zarv-init\n1\nchild\n"},
        {{"sh", "-c", "kill -9 $$"}, 137, ""},
        {{"sh", "-c", "exit 0"}, 0, ""},
        {{"no-such-command"}, 127, ""},
        {{"sh", "-c", "cat /proc/1/comm; touch /x 2>/dev/null || echo read-only"}, 0, "zarv-init\nread-only\n",
         proto::run_flag::readonly_rootfs},
        // With a terminal the command is in its foreground.
        {{"sh", "-c", "cat /proc/1/comm; set -- $(cat /proc/$$/stat); [ \"$5\" = \"$8\" ] && echo foreground"}, 0,
         "zarv-init\r\nforeground\r\n", proto::run_flag::tty},
    };
    for (const auto& c : cases) {
        // The cases share one id, so each begins with a clean record and ends by removing its
        // container.
        procs.erase(A);
        start(A, c.argv, proto::run_flag::init | c.flags);
        Ran r = wait_exit(A);
        EXPECT_EQ(r.code, c.code) << c.argv.back() << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.argv.back();
        ASSERT_TRUE(g->send(proto::Remove{.id = A}));
    }
}

TEST_F(GuestRuntime, InitForwardsSignalsAndReapsOrphans) {
    // The orphan's parent ends at once, so init inherits it and must reap it.
    start(A, {"sh", "-c",
              "trap 'echo got TERM; exit 5' TERM; sh -c 'sleep 0.1 & echo $! > /tmp/orphan'; "
              "i=0; while [ -e /proc/$(cat /tmp/orphan) ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; "
              "[ -e /proc/$(cat /tmp/orphan) ] || echo reaped; echo ready; while :; do sleep 1; done"},
          proto::run_flag::init);
    // The signal has to wait for "ready", or it could cut in before the check for the orphan is
    // done. The script tries 300 times with a pause of 0.1 seconds, about 30 seconds, and an early
    // exit ends this loop too, so a failing script does not leave the test waiting.
    while (procs[A].out.find("ready\n") == std::string::npos && !procs[A].code) {
        auto m = g->read();
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_TRUE(record(*m)) << proto::to_text(*m);
    }
    // The trap belongs to the shell, which runs as init's child, so its message shows that the
    // signal was passed on. The shell may first finish its current one-second sleep. Without the
    // trap the code would be 128 + 15 = 143, not 5.
    ASSERT_TRUE(g->send(proto::Kill{.id = A, .signal = 15}));
    Ran r = wait_exit(A);
    EXPECT_EQ(r.out, "reaped\nready\ngot TERM\n") << r.err;
    EXPECT_EQ(r.code, 5) << r.err;
    ASSERT_TRUE(g->send(proto::Remove{.id = A}));
}

TEST_F(GuestRuntime, CommitAndExportArchives) {
    start(A, {"sh", "-c",
              "rm /etc/group /bin/yes && mkdir /made && echo x > /made/f && ln -s f /made/l && ln /made/f /made/g && "
              "echo more >> /etc/passwd && rm -r /tmp && mkdir /tmp && touch /tmp/in"});
    // The commit and the export below are taken from a container that has ended.
    Ran made = wait_exit(A);
    ASSERT_EQ(made.code, 0) << made.err;

    // Commit: the container's own layer, deletions as whiteouts, nothing it left alone.
    std::string commit = copy(proto::copy_op::commit, A, "/");
    auto done = first_frame(commit);
    ASSERT_TRUE(done.get<proto::CopyDone>()) << proto::to_text(done);
    // Steps over the first frame, its four length bytes and its body; what remains is the tar.
    auto layer = entries_of(std::string_view(commit).substr(4 + proto::read_len(commit.data())));
    // A deleted etc/group is recorded as the empty file etc/.wh.group. /tmp was deleted and made
    // again, so it carries the marker .wh..wh..opq, which hides what lower layers have in that
    // folder. etc/passwd appears whole, not as the added line, because a layer replaces files
    // rather than parts of them.
    const std::map<std::string, std::pair<char, std::string>> in_layer = {
        {"etc/.wh.group", {'0', ""}},
        {"bin/.wh.yes", {'0', ""}},
        {"made", {'5', ""}},
        {"made/f", {'0', "x\n"}},
        {"made/l", {'2', "f"}},
        {"made/g", {'1', "made/f"}},
        {"etc/passwd", {'0', "root:x:0:0:root:/root:/bin/sh\nmore\n"}},
        {"tmp/.wh..wh..opq", {'0', ""}},
        {"tmp/in", {'0', ""}},
    };
    for (const auto& [name, want] : in_layer) {
        // Looked up with find, since indexing would add an empty entry for a missing name and hide
        // that it was missing.
        auto it = layer.find(name);
        ASSERT_NE(it, layer.end()) << name << " not in " << ::testing::PrintToString(layer);
        EXPECT_EQ(it->second, want) << name;
    }
    // The first two are files of the image that the container did not touch; the other two were
    // deleted, so the layer may hold their whiteouts but not the files.
    for (const char* absent : {"bin/busybox", "bin/sh", "etc/group", "bin/yes"})
        EXPECT_EQ(layer.count(absent), 0u) << absent;

    // Export: the merged file system as the container sees it, with no whiteouts.
    std::string exported = copy(proto::copy_op::export_fs, A, "/");
    ASSERT_TRUE(first_frame(exported).get<proto::CopyDone>()) << proto::to_text(first_frame(exported));
    auto all = entries_of(std::string_view(exported).substr(4 + proto::read_len(exported.data())));
    for (const char* present : {"bin/busybox", "bin/sh", "made/f", "made/l", "tmp/in", "etc/passwd"})
        EXPECT_EQ(all.count(present), 1u) << present;
    for (const char* absent : {"etc/group", "bin/yes"}) EXPECT_EQ(all.count(absent), 0u) << absent;
    // The export is complete in itself with no layer below it to hide, so a deletion shows as a
    // missing name and a whiteout would be a stray file.
    for (const auto& [name, e] : all) EXPECT_EQ(name.find(".wh."), std::string::npos) << name;
    EXPECT_EQ(all["etc/passwd"].second, "root:x:0:0:root:/root:/bin/sh\nmore\n");
    EXPECT_EQ(all["bin/sh"], (std::pair<char, std::string>{'2', "busybox"}));
    EXPECT_EQ(all["made/g"], (std::pair<char, std::string>{'1', "made/f"}));
    ASSERT_TRUE(g->send(proto::Remove{.id = A}));
}

TEST_F(GuestRuntime, ContainersOnAUserBridgeFindEachOtherByName) {
    const std::string B = std::string(60, 'b') + "0002";
    const auto user = proto::run_flag::user_bridge;
    // The alias is given as "Alias1" and asked for as "alias1", and "web" is also asked for as
    // "WEB", so names must match whatever their case.
    proto::NetFields one{.bridge = "zbr-dns", .ip = {10, 89, 0, 2}, .prefix = 24, .gateway = {10, 89, 0, 1},
                         .dns_names = {"web", "Alias1"}};
    proto::NetFields two = one;
    two.ip = {10, 89, 0, 3};
    // The copy also took over the first container's names, so they are replaced here; otherwise
    // both containers would claim "web".
    two.dns_names = {"client"};
    start(A, {"sleep", "1000"}, user, one);
    start(B, {"sh", "-c",
              "for n in web alias1 WEB client; do nslookup $n 2>&1 | grep -q '10\\.89\\.0\\.[23]$' && echo $n; done; "
              "nslookup nosuch >/dev/null 2>&1 || echo no-nosuch; ping -c1 -W5 web >/dev/null && echo reached; "
              "grep nameserver /etc/resolv.conf"},
          user, two);
    // The loop prints a name only if the lookup ends in one of the two addresses, .2 or .3, and
    // "client" is the asking container itself. The name server in resolv.conf is the bridge's
    // gateway, 10.89.0.1.
    Ran b = wait_exit(B);
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(b.out, "web\nalias1\nWEB\nclient\nno-nosuch\nreached\nnameserver 10.89.0.1\n") << b.err;

    // Gone with its container: the name no longer answers.
    ASSERT_TRUE(g->send(proto::Kill{.id = A, .signal = 9}));
    // The container has ended but is not removed until later, so the lookup below shows that the
    // name goes with the exit and does not wait for the Remove.
    EXPECT_EQ(wait_exit(A).code, 137);
    procs.erase(B);
    start(B, {"sh", "-c", "nslookup web >/dev/null 2>&1 || echo gone"}, user, two);
    EXPECT_EQ(wait_exit(B).out, "gone\n");
    ASSERT_TRUE(g->send(proto::Remove{.id = A}));
    ASSERT_TRUE(g->send(proto::Remove{.id = B}));
    ASSERT_TRUE(g->send(proto::RemoveBridge{.bridge = "zbr-dns"}));
    auto pong = request(proto::Ping{.value = 7});
    ASSERT_TRUE(pong.get<proto::Pong>());
}

TEST_F(GuestRuntime, TheAgentsTableOfOpenFilesIsGrownBeforeItsFirstStart) {
    // Grown while starts run side by side, the table held every one of them up for an RCU grace
    // period at each doubling.
    std::string status = read_text(fs::path("/proc") / std::to_string(g->vm.guest_pid()) / "status");
    auto at = status.find("FDSize:");
    ASSERT_NE(at, std::string::npos) << status;
    // FDSize is the number of slots the kernel has set aside for the process's open files. The
    // label is 7 characters long, and stoul skips the blank before the number. The test starts no
    // container before this reading.
    EXPECT_GE(std::stoul(status.substr(at + 7)), 8192u) << status.substr(at, 20);
}

TEST_F(GuestRuntime, RefusesBadIds) {
    proto::RunFields f;
    // Used as a folder name, this id would climb two levels up, so it must be refused before any
    // path is made from it.
    f.id = "../../etc";
    f.layers = layers;
    f.argv = {"true"};
    g->write_buf.clear();
    ASSERT_TRUE(proto::encode_run(g->write_buf, f));
    ASSERT_TRUE(util::write_all(g->fd.get(), g->write_buf));
    auto reply = next_reply();
    ASSERT_TRUE(reply.get<proto::StartFailed>()) << proto::to_text(reply);
    // The id comes back just as it was sent, so the caller can match the failure to its request.
    EXPECT_EQ(reply.get<proto::StartFailed>()->id, "../../etc");
    EXPECT_EQ(std::string(reply.get<proto::StartFailed>()->message), "invalid id \"../../etc\"");
}

}  // namespace

namespace {

// The mode, owner and content of a host file, to tell whether anything touched it.
std::string host_file_state(const fs::path& p) {
    struct stat st{};
    // stat follows links, so this describes the file at the end of a link, not the link.
    if (::stat(p.c_str(), &st) != 0) return "missing";
    // The mask keeps the set-user-id, set-group-id and sticky bits along with the permissions. A
    // file with mode 0600 that belongs to root and holds "keep" gives "600 0:0 keep", and a change
    // to any of the three parts changes the text.
    return fmt::format("{:o} {}:{} {}", st.st_mode & 07777, st.st_uid, st.st_gid, read_text(p));
}

}  // namespace

TEST_F(GuestRuntime, CopyIntoARunningContainerNeverTouchesWhatItsLinksLeadTo) {
    // A host file the guest sees through its share of the host's root.
    TempDir host;
    fs::path secret = host.path() / "secret";
    {
        // The stream is a temporary that closes at the end of the statement, so the content has
        // been written out before the file is read.
        std::ofstream(secret) << "keep";
    }
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(host.path().c_str(), 0755), 0);
    // Taken after both chmod calls, because the mode is part of what is compared.
    const std::string before = host_file_state(secret);
    const std::string target = zarv_proto::guest_abi::host_root + secret.string();
    // Checks that the path leads to the file from inside the guest; if it did not, the links below
    // would point at nothing and the test would pass without proving anything. substr(1) takes off
    // the leading slash, since joining an absolute path would throw away the /proc part before it.
    ASSERT_EQ(read_text(fs::path("/proc") / std::to_string(g->vm.guest_pid()) / "root" / target.substr(1)), "keep");

    // The container swaps each thing the copy makes for a link to that file, as fast as it can.
    start(A, {"sh", "-c",
              "mkdir -p /tmp/t; cd /tmp/t; echo ready; while :; do for n in f d p; do "
              "ln -s " + target + " l.$n 2>/dev/null; mv -f l.$n $n 2>/dev/null || { rm -rf $n; mv -f l.$n $n; }; "
              "done; done"});
    // The copies start after the script has reported in, and an early exit ends the wait as well.
    while (procs[A].out.find("ready\n") == std::string::npos && !procs[A].code) {
        auto m = g->read();
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_TRUE(record(*m)) << proto::to_text(*m);
    }
    // A file, a folder and a FIFO, each with a mode and owner unlike the host file's. Whether a
    // write, a chmod or a chown went through a link, the recorded state would change. The 4 MiB of
    // content make the file take longer to write, which leaves more time for a swap.
    const std::string archive = make_tar({{"t/f", '0', std::string(4 << 20, 'x'), 04777, 1234, 1234},
                                          {"t/d", '5', "", 07777, 1234, 1234},
                                          {"t/p", '6', "", 04777, 1234, 1234}});
    // Whether a swap hits the right moment is a matter of timing, hence many rounds. A round may
    // succeed or be refused; what counts is that the guest answers and that the host file is
    // unchanged, checked each time so that a failure names its round.
    for (int round = 0; round < 150; ++round) {
        std::string reply = copy(1, A, "/tmp", archive);
        ASSERT_FALSE(reply.empty()) << "round " << round;
        ASSERT_EQ(host_file_state(secret), before) << "round " << round;
    }
    ASSERT_TRUE(g->send(proto::Kill{.id = A, .signal = 9}));
    wait_exit(A);
    ASSERT_TRUE(g->send(proto::Remove{.id = A}));
    auto pong = request(proto::Ping{.value = 1});
    EXPECT_TRUE(pong.get<proto::Pong>()) << proto::to_text(pong);
}

TEST_F(GuestRuntime, PasswdThatIsAFifoOrADeviceNeverHangsTheGuest) {
    struct Case {
        TarEntry passwd;
        std::string id;
    };
    // Type '6' is a FIFO, which blocks whoever opens it for reading until a writer comes, and '3'
    // is a character device, here with numbers 1 and 5. Each case has its own id because its
    // container is used again after its run.
    const std::vector<Case> cases = {
        {{"etc/passwd", '6'}, std::string(60, 'f') + "0001"},
        {{"etc/passwd", '3', "", 0666, 0, 0, 1, 5}, std::string(60, 'f') + "0002"},  // /dev/zero: endless
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passwd.type);
        const std::string blob = make_tar({{"etc", '5'}, c.passwd});
        // Computed from the very bytes that are sent, so the digest fits the content and the layer
        // is stored.
        const std::string digest = zarv_image::store::sha256_digest(blob);
        ASSERT_TRUE(g->send(proto::LayerBegin{.digest = digest, .media_type = "application/vnd.oci.image.layer.v1.tar",
                                              .size = blob.size()}));
        ASSERT_TRUE(util::write_all(g->fd.get(), blob));
        auto stored = next_reply();
        ASSERT_TRUE(stored.get<proto::LayerStored>()) << proto::to_text(stored);

        // Returns the reply whatever it is, since one call below must start and the other must be
        // refused.
        auto run_as = [&](const std::string& id, const std::string& user) {
            proto::RunFields f;
            f.id = id;
            f.layers = layers;
            // Goes to the front, the top, so that this passwd hides the image's own.
            f.layers.insert(f.layers.begin(), digest);
            f.argv = {"grep", "^Uid:", "/proc/self/status"};  // not id, which would read the FIFO
            f.env = {"PATH=/bin"};
            f.user = user;
            f.flags = 0x2;
            g->write_buf.clear();
            EXPECT_TRUE(proto::encode_run(g->write_buf, f));
            EXPECT_TRUE(util::write_all(g->fd.get(), g->write_buf));
            return next_reply();
        };
        // A number needs no lookup: the run goes ahead.
        auto started = run_as(c.id, "1000");
        ASSERT_TRUE(started.get<proto::Started>()) << proto::to_text(started);
        Ran r = wait_exit(c.id);
        // The four numbers are the real, effective, saved and file system user ids.
        EXPECT_EQ(r.out, "Uid:\t1000\t1000\t1000\t1000\n") << r.err;
        // A name cannot be found in it: a clear error.
        auto refused = run_as(std::string(60, 'c') + "0001", "someone");
        ASSERT_TRUE(refused.get<proto::StartFailed>()) << proto::to_text(refused);
        EXPECT_EQ(std::string(refused.get<proto::StartFailed>()->message),
                  "unable to find user someone: no matching entries in passwd file");

        // The files reader and a copy out refuse it too, and the guest goes on answering.
        auto read = request(proto::FsRead{.id = c.id, .path = "/etc/passwd", .offset = 0, .len = 4096});
        ASSERT_TRUE(read.get<proto::Error>()) << proto::to_text(read);
        EXPECT_EQ(std::string(read.get<proto::Error>()->message), "/etc/passwd is not a regular file");
        const std::string out_bytes = copy(proto::copy_op::get, c.id, "/etc/passwd");
        auto out = first_frame(out_bytes);
        ASSERT_TRUE(out.get<proto::Error>()) << proto::to_text(out);
        EXPECT_EQ(std::string(out.get<proto::Error>()->message), "/etc/passwd is not a regular file");
        auto pong = request(proto::Ping{.value = 3});
        EXPECT_TRUE(pong.get<proto::Pong>()) << proto::to_text(pong);
        ASSERT_TRUE(g->send(proto::Remove{.id = c.id}));
    }
}

TEST_F(GuestRuntime, MalformedRunRequestsGetAnErrorAndTheAgentLivesOn) {
    // A rule has four fields after its name: type, major, minor and access. The cases are a major
    // that is no number, a minor too large for 64 bits (the limit is 18446744073709551615), an
    // unknown type, an unknown access letter, no access at all and a negative major.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"devrule\tc\tx\t1\trwm"}, {"true"}},
        {{"devrule\tc\t1\t99999999999999999999\trwm"}, {"true"}},
        {{"devrule\tq\t1\t2\trwm"}, {"true"}},
        {{"devrule\tc\t1\t2\trwx"}, {"true"}},
        {{"devrule\tc\t1\t2\t"}, {"true"}},
        {{"devrule\tc\t-1\t2\tr"}, {"true"}},
    };
    const std::string guest_containers =
        fs::path("/proc") / std::to_string(g->vm.guest_pid()) / "root/var/lib/zarv/containers";
    for (const auto& [opts, argv] : cases) {
        proto::RunFields f;
        f.id = A;
        f.layers = layers;
        f.argv = argv;
        f.env = {"PATH=/bin"};
        f.opts = opts;
        f.flags = 0x2;
        g->write_buf.clear();
        ASSERT_TRUE(proto::encode_run(g->write_buf, f));
        ASSERT_TRUE(util::write_all(g->fd.get(), g->write_buf));
        auto reply = next_reply();
        ASSERT_TRUE(reply.get<proto::StartFailed>()) << (opts.empty() ? argv.back() : opts[0]) << ": " << proto::to_text(reply);
        // An answer after each refusal shows that the bad request did not bring the agent down or
        // leave the link out of step.
        auto pong = request(proto::Ping{.value = 5});
        ASSERT_TRUE(pong.get<proto::Pong>()) << proto::to_text(pong);
        // What the failed run made went with it.
        EXPECT_FALSE(fs::exists(fs::path(guest_containers) / A)) << (opts.empty() ? argv.back() : opts[0]);
    }
    // An image's passwd that gives a home that is not UTF-8, which no JSON can carry to crun.
    const std::string blob = make_tar({{"etc", '5'}, {"etc/passwd", '0', "u:x:1000:1000::/home/\xff:/bin/sh\n"}});
    const std::string digest = zarv_image::store::sha256_digest(blob);
    ASSERT_TRUE(g->send(proto::LayerBegin{.digest = digest, .media_type = "application/vnd.oci.image.layer.v1.tar",
                                          .size = blob.size()}));
    ASSERT_TRUE(util::write_all(g->fd.get(), blob));
    ASSERT_TRUE(next_reply().get<proto::LayerStored>());
    {
        proto::RunFields f;
        f.id = A;
        f.layers = layers;
        // On top, so that the user "u" is looked up in this passwd and the bad home folder is
        // picked up.
        f.layers.insert(f.layers.begin(), digest);
        f.argv = {"true"};
        f.user = "u";
        f.flags = 0x2;
        g->write_buf.clear();
        ASSERT_TRUE(proto::encode_run(g->write_buf, f));
        ASSERT_TRUE(util::write_all(g->fd.get(), g->write_buf));
        auto reply = next_reply();
        ASSERT_TRUE(reply.get<proto::StartFailed>()) << proto::to_text(reply);
        ASSERT_TRUE(request(proto::Ping{.value = 6}).get<proto::Pong>());
    }
    // A well-formed rule still runs.
    proto::RunFields f;
    f.id = A;
    f.layers = layers;
    f.argv = {"true"};
    f.env = {"PATH=/bin"};
    // A star stands in for a number, and the type may be "a". The id is the one all the refused
    // runs used, so this also shows that they left nothing in its way.
    f.opts = {"devrule\tc\t1\t*\trw", "devrule\ta\t*\t*\tm"};
    f.flags = 0x2;
    g->write_buf.clear();
    ASSERT_TRUE(proto::encode_run(g->write_buf, f));
    ASSERT_TRUE(util::write_all(g->fd.get(), g->write_buf));
    auto reply = next_reply();
    ASSERT_TRUE(reply.get<proto::Started>()) << proto::to_text(reply);
    EXPECT_EQ(wait_exit(A).code, 0);
    ASSERT_TRUE(g->send(proto::Remove{.id = A}));
}

TEST_F(GuestRuntime, AFailedRunLeavesNoFolderAndKeepsOneThatWasThere) {
    const std::string guest_containers =
        fs::path("/proc") / std::to_string(g->vm.guest_pid()) / "root/var/lib/zarv/containers";
    auto run_as = [&](const std::string& id, const std::string& user, std::uint32_t flags) {
        proto::RunFields f;
        f.id = id;
        f.layers = layers;
        // Writes a file that the checks below can look for from the host, in the container's upper
        // folder.
        f.argv = {"sh", "-c", "echo kept > /kept"};
        f.env = {"PATH=/bin"};
        f.user = user;
        f.flags = flags;
        g->write_buf.clear();
        EXPECT_TRUE(proto::encode_run(g->write_buf, f));
        EXPECT_TRUE(util::write_all(g->fd.get(), g->write_buf));
        return next_reply();
    };
    // --rm or not, a run that fails before its process leaves nothing.
    for (std::uint32_t flags : {0x2u, 0x3u}) {
        // The second round uses the same id again, with the lowest flag bit set as well.
        auto r = run_as(A, "nosuchuser", flags);
        ASSERT_TRUE(r.get<proto::StartFailed>()) << proto::to_text(r);
        EXPECT_FALSE(fs::exists(fs::path(guest_containers) / A)) << flags;
    }
    // A container that ran before keeps its files when a later run fails.
    ASSERT_TRUE(run_as(A, "", 0x2).get<proto::Started>());
    EXPECT_EQ(wait_exit(A).code, 0);
    procs.erase(A);
    // A failed run may clear away only what it made itself. This folder dates from the earlier
    // run, which was not removed, so it has to stay.
    ASSERT_TRUE(run_as(A, "nosuchuser", 0x2).get<proto::StartFailed>());
    EXPECT_EQ(read_text(fs::path(guest_containers) / A / "upper/kept"), "kept\n");
    std::string storage;
    // An empty list keeps no container, so the one left above must go. This differs from a list
    // with a malformed entry, which removes nothing.
    ASSERT_TRUE(g->send(proto::Retain{.ids = proto::StrList::of(storage, std::vector<std::string>{})}));
    // Retain has no reply of its own, so the test waits for this pong before it looks for the
    // folder.
    auto pong = request(proto::Ping{.value = 5});
    ASSERT_TRUE(pong.get<proto::Pong>());
    EXPECT_FALSE(fs::exists(fs::path(guest_containers) / A));
}
