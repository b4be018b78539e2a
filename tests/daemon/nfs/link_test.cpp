// The file requests over a real guest link to a stand-in agent, and the server on top of them
// as the engine will build it, read with the libnfs tools.
#include <sys/socket.h>

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/finder/finder.hpp"
#include "daemon/nfs/link.hpp"
#include "daemon/nfs/nfs_support.hpp"
#include "proto/proto.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace nfs = zarv::daemon::nfs;
namespace vl = zarv::daemon::vmlink;
namespace zp = zarv_proto;
using namespace nfs_test;
using testing_support::TempDir;

// Stands in for a machine without having one: it reports itself present and running, while
// stopping, listening and setting memory have no effect. The link's traffic goes over the socket
// pair made in Linked instead.
struct NoMachine : vl::Machine {
    bool has_machine() const override { return true; }
    bool is_running() const override { return true; }
    void force_stop() override {}
    std::optional<std::uint64_t> set_memory_target(std::uint64_t) override { return std::nullopt; }
    util::Result<void> listen(std::uint32_t, zarv_vmm::apple::Handler) override { return {}; }
    zarv_vmm::apple::Connector connector() const override { return {}; }
};

zp::FsEntry entry_of(const vl::FileInfo& i) { return zp::FsEntry{i.name, i.mode, i.size, i.mtime, i.mtime_nsec, 7}; }

// Answers the link's file requests from folders, the way the agent answers from container roots.
struct Agent {
    // Linked sets the descriptor and the files before it starts the thread, because run reads both
    // without a lock.
    util::UniqueFd fd;
    std::shared_ptr<FolderSource> files;
    // Atomic because the test switches it on while the agent thread is already serving.
    std::atomic<bool> mismatch{false};  // answer Ack to everything
    std::thread thread;

    // Handles one frame at a time, so answers leave in the order the requests came. The loop ends
    // when no further frame can be read, when a frame does not decode or when a write fails;
    // closing the link's end is how Linked stops it.
    void run() {
        std::string frame;
        while (zp::read_frame(fd.get(), frame)) {
            auto msg = zp::decode(frame);
            if (!msg) return;
            std::string out;
            // Only the error's text is sent, not its kind, so the far side has to work from the
            // words alone.
            auto error = [&](const util::Error& e) { (void)zp::Msg{zp::Error{e.text()}}.encode(out); };
            if (mismatch) {
                (void)zp::Msg{zp::Ack{}}.encode(out);
            } else if (auto* st = msg->get<zp::FsStatRequest>()) {
                auto r = files->stat(st->id, st->path);
                if (r) (void)zp::Msg{zp::FsStat{entry_of(*r)}}.encode(out);
                else error(r.error());
            } else if (auto* ls = msg->get<zp::FsListRequest>()) {
                auto r = files->list(ls->id, ls->path);
                if (r) {
                    std::string raw;
                    // Entries are packed one after another into a single string, and their count
                    // travels beside it.
                    for (const auto& e : *r) zp::put_entry(raw, entry_of(e));
                    (void)zp::Msg{zp::FsList{static_cast<std::uint32_t>(r->size()), raw}}.encode(out);
                } else {
                    error(r.error());
                }
            } else if (auto* rd = msg->get<zp::FsRead>()) {
                auto r = files->read(rd->id, rd->path, rd->offset, rd->len);
                if (r) (void)zp::Msg{zp::FsData{*r}}.encode(out);
                else error(r.error());
            } else {
                // A message that is not a file request gets no answer; out is still empty here, so
                // there is nothing to write.
                continue;
            }
            if (!util::write_all(fd.get(), out)) return;
        }
    }
};

// A file source as the engine's: a container table of its own and the link's file requests.
struct LinkSource : nfs::FileSource {
    // Linked points this at the same folders the agent serves. Names are looked up here directly,
    // while stat, list and read travel over the link and reach those folders through the agent.
    std::shared_ptr<FolderSource> table;
    std::shared_ptr<vl::VmLink> link;
    std::vector<nfs::Container> containers() override { return table->containers(); }
    util::Result<nfs::Container> resolve(std::string_view text) override { return table->resolve(text); }
    util::Result<vl::FileInfo> stat(std::string_view id, std::string_view path) override {
        return nfs::link_stat(*link, id, path);
    }
    util::Result<std::vector<vl::FileInfo>> list(std::string_view id, std::string_view path) override {
        return nfs::link_list(*link, id, path);
    }
    util::Result<std::string> read(std::string_view id, std::string_view path, std::uint64_t offset,
                                   std::uint32_t count) override {
        return nfs::link_read(*link, id, path, offset, count);
    }
};

// Wires both ends together: one socket of the pair goes to the agent's thread, the other to a
// VmLink that the source uses for its file requests. Tests add folders after construction, which
// works because FolderSource locks its table.
struct Linked {
    TempDir dir;
    std::shared_ptr<FolderSource> folders = std::make_shared<FolderSource>();
    Agent agent;
    std::shared_ptr<LinkSource> source = std::make_shared<LinkSource>();

    Linked() {
        int fds[2];
        // EXPECT and not ASSERT, since gtest's fatal checks return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        agent.fd.reset(fds[0]);
        agent.files = folders;
        agent.thread = std::thread([this] { agent.run(); });
        auto link = vl::VmLink::create(std::make_unique<NoMachine>(), util::UniqueFd(fds[1]), [](const vl::LinkEvent&) {});
        EXPECT_TRUE(link.has_value());
        source->table = folders;
        if (link) source->link = std::move(*link);
    }
    ~Linked() {
        // The link has to go before the join: dropping it closes its socket, which ends the
        // agent's wait in read_frame. Joining first would block for good.
        source->link.reset();
        agent.thread.join();
    }
};

TEST(NfsLink, FileRequestsAndTheirFailures) {
    Linked l;
    fs::create_directories(l.dir / "c1" / "etc");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the first request.
    std::ofstream(l.dir / "c1" / "etc" / "hostname") << "web-1\n";
    l.folders->add("c1aaaa", "web", l.dir / "c1");
    auto& link = *l.source->link;

    auto st = nfs::link_stat(link, "c1aaaa", "/etc/hostname");
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(st->name, "hostname");
    EXPECT_EQ(st->size, 6u);
    auto ls = nfs::link_list(link, "c1aaaa", "/etc");
    ASSERT_TRUE(ls.has_value());
    ASSERT_EQ(ls->size(), 1u);
    EXPECT_EQ(ls->at(0).name, "hostname");
    // Offset 3 of the 6 bytes "web-1\n" leaves 3, so a request for 100 returns just "-1\n" and
    // does not fail.
    auto rd = nfs::link_read(link, "c1aaaa", "/etc/hostname", 3, 100);
    ASSERT_TRUE(rd.has_value());
    EXPECT_EQ(*rd, "-1\n");
    EXPECT_LE(nfs::link_read(link, "c1aaaa", "/etc/hostname", 0, 0xFFFFFFFF).value().size(), zp::max_fs_read);
    // The file is far too short to show a cap by its result, so this checks the count that arrived
    // at the folders: it must have been cut down on the way.
    EXPECT_LE(l.folders->last_read_count(), zp::max_fs_read);

    auto missing = nfs::link_stat(link, "c1aaaa", "/nothing");
    ASSERT_FALSE(missing.has_value());
    // The kernel's error becomes text in the agent and crosses the link that way, and must still
    // map to the NFS status for a missing file.
    EXPECT_EQ(nfs::status_of(missing.error()), nfs::Status::noent) << missing.error().text();

    // From here on each request gets an Ack, a valid message of the wrong type, and the error has
    // to name both types.
    l.agent.mismatch = true;
    EXPECT_EQ(nfs::link_stat(link, "c1aaaa", "/").error().text(), "expected FsStat, got Ack");
    EXPECT_EQ(nfs::link_list(link, "c1aaaa", "/").error().text(), "expected FsList, got Ack");
    EXPECT_EQ(nfs::link_read(link, "c1aaaa", "/etc/hostname", 0, 1).error().text(), "expected FsData, got Ack");
}

TEST(NfsLink, ToolsReadThroughTheLink) {
    Linked l;
    fs::create_directories(l.dir / "c1" / "etc");
    // More than one pass of the bridge: its 65536-byte buffer needs at least 11 reads for 700000
    // bytes.
    std::string big(700000, 'b');
    std::ofstream(l.dir / "c1" / "etc" / "hostname") << "web-1\n";
    std::ofstream(l.dir / "c1" / "big") << big;
    l.folders->add("c1aaaa", "web", l.dir / "c1");

    auto server = nfs::Listener::start(l.dir / "nfs.sock", l.source, std::make_shared<nfs::Handles>());
    ASSERT_TRUE(server.has_value());
    // Declared last so that it is destroyed first: the bridge stops before the server, and the
    // server before the link it reads through.
    TcpBridge bridge(l.dir / "nfs.sock");

    auto ls = testing_support::run({"/usr/bin/nfs-ls", nfs_url(bridge.port(), "/web/etc")});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("hostname"), std::string::npos) << ls.out;
    auto cat = testing_support::run({"/usr/bin/nfs-cat", nfs_url(bridge.port(), "/web/etc/hostname")});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "web-1\n");
    auto cat_big = testing_support::run({"/usr/bin/nfs-cat", nfs_url(bridge.port(), "/web/big")});
    EXPECT_EQ(cat_big.status, 0) << cat_big.err;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 700000 characters.
    EXPECT_TRUE(cat_big.out == big) << cat_big.out.size();
}

}  // namespace
