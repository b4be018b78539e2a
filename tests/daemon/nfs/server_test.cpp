// The server's answers call by call, through its RPC entry and its record loop.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "daemon/nfs/nfs_support.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace nfs = zarv::daemon::nfs;
using namespace nfs_test;
using testing_support::TempDir;

// The RPC program numbers of the two protocols. The server speaks version 3 of both.
constexpr std::uint32_t NFS = 100003;
constexpr std::uint32_t MOUNT = 100005;

// A handle as it travels: a four-byte length, then the bytes. A 16-byte handle becomes 20 bytes,
// which is why tests take substr(4, 16) to get the bare handle back.
std::string fh(std::string_view h) { return xdr_opaque(h); }
std::string root_fh() { return fh(nfs::bytes_of(nfs::root_handle())); }

void write_file(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    // The mode is set afterwards by chmod, because the one a new file gets from the stream is cut
    // by the umask and can't carry the set-user-id bit.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

// Calls the server directly with encoded records, without a socket. The server is built from files
// and handles, so those two must stay declared above it. Tests keep using files to start, stop or
// break containers while the server holds the same object.
struct Fixture {
    TempDir dir;
    std::shared_ptr<FolderSource> files = std::make_shared<FolderSource>();
    std::shared_ptr<nfs::Handles> handles = std::make_shared<nfs::Handles>();
    nfs::Server server{files, handles};
    // Raised before each call, so ok() can tell that a reply belongs to the call just made.
    std::uint32_t xid = 100;

    fs::path root(const std::string& name) { return dir / name; }

    // Gives the whole reply, or nothing when the server leaves the call unanswered.
    std::optional<std::string> raw(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc, std::string_view args) {
        return server.call(call(++xid, prog, vers, proc, args));
    }
    // The result of an accepted, successful call.
    std::string ok(std::uint32_t prog, std::uint32_t proc, std::string_view args) {
        auto reply = raw(prog, 3, proc, args);
        EXPECT_TRUE(reply.has_value());
        if (!reply) return {};
        auto a = accepted(*reply);
        EXPECT_EQ(a.xid, xid);
        EXPECT_EQ(a.accept, 0u);
        return a.result;
    }
    std::string mnt(const std::string& path) { return ok(MOUNT, 1, xdr_opaque(path)); }
    // The handle a LOOKUP gives, or the status.
    std::pair<std::uint32_t, std::string> lookup(const std::string& dir_fh, const std::string& name) {
        // The folder handle goes in with its length in front, but the handle comes back bare.
        // Callers wrap it in fh() before using it in another call. The attributes after it in the
        // reply are left unread.
        std::string res = ok(NFS, 3, dir_fh + xdr_opaque(name));
        Reader r{res};
        std::uint32_t status = r.u32();
        return {status, status == 0 ? r.opaque() : std::string()};
    }
    // A failed lookup isn't reported here; it gives an encoded empty handle, which makes the calls
    // that use it fail.
    std::string container_fh(const std::string& name) { return fh(lookup(root_fh(), name).second); }
};

// fattr3 read back.
struct Fattr {
    // Grouped by width, not in the order of the wire; read_fattr() holds that order.
    std::uint32_t type, mode, nlink, uid, gid;
    std::uint64_t size, used, fsid, fileid;
    std::uint32_t rdev1, rdev2, atime, atime_ns, mtime, mtime_ns, ctime, ctime_ns;
};
// Takes exactly 84 bytes from the reader, in wire order: the two device numbers come before fsid.
// Many callers drop the result and use this just to step over the attributes to the field behind
// them.
Fattr read_fattr(Reader& r) {
    Fattr f{};
    f.type = r.u32();
    f.mode = r.u32();
    f.nlink = r.u32();
    f.uid = r.u32();
    f.gid = r.u32();
    f.size = r.u64();
    f.used = r.u64();
    f.rdev1 = r.u32();
    f.rdev2 = r.u32();
    f.fsid = r.u64();
    f.fileid = r.u64();
    f.atime = r.u32();
    f.atime_ns = r.u32();
    f.mtime = r.u32();
    f.mtime_ns = r.u32();
    f.ctime = r.u32();
    f.ctime_ns = r.u32();
    return f;
}

TEST(NfsRpc, CallsThatAreNotAnswered) {
    Fixture f;
    // The layout in bytes: transaction id 0 to 3, message type 4 to 7, RPC version 8 to 11,
    // program 12 to 15, version and procedure up to 23, then credential and verifier, each a
    // flavour and a length.
    std::string good = call(7, NFS, 3, 0, "");
    struct Case {
        const char* what;
        std::string record;
    };
    std::string reply_type = good;
    // The last byte of the big-endian message type; 1 makes the record a reply.
    reply_type[7] = 1;
    // None of these records has a complete call header, so the server stays silent rather than
    // sending an error. Cutting at 14 ends inside the program number, at 30 inside the
    // credential's length, and two bytes before the end inside the verifier's length.
    for (const Case& c : {Case{"empty", ""}, Case{"seven bytes", good.substr(0, 7)}, Case{"a reply, not a call", reply_type},
                          Case{"no RPC version", good.substr(0, 8)}, Case{"cut in the program", good.substr(0, 14)},
                          Case{"cut in the credential", good.substr(0, 30)},
                          Case{"cut in the verifier", good.substr(0, good.size() - 2)}}) {
        EXPECT_FALSE(f.server.call(c.record).has_value()) << c.what;
    }
}

TEST(NfsRpc, RejectionsAtTheRpcLevel) {
    Fixture f;
    struct Case {
        const char* what;
        std::string record;
        std::string want;  // the whole reply after the transaction id
    };
    // Reply, accepted, and an empty verifier of flavour 0. The next word is the accept status: 1
    // for an unknown program, 2 for a wrong version, 3 for an unknown procedure, 4 for arguments
    // that can't be decoded.
    std::string accepted_head = be32(1) + be32(0) + be32(0) + be32(0);
    // A wrong RPC version is denied before the program is looked at and names 2 as both lowest and
    // highest version. A wrong program version is accepted as RPC and answered with status 2 and
    // the range 3 to 3. The handle of 65 bytes breaks the protocol's limit of 64 and so fails
    // decoding; a shorter wrong one gets an NFS status instead, as BadAndStaleHandles shows.
    for (const Case& c : {
             Case{"RPC version 3", call(9, NFS, 3, 0, "", 3), be32(1) + be32(1) + be32(0) + be32(2) + be32(2)},
             Case{"another program", call(9, 100000, 2, 0, ""), accepted_head + be32(1)},
             Case{"NFS version 2", call(9, NFS, 2, 0, ""), accepted_head + be32(2) + be32(3) + be32(3)},
             Case{"NFS version 4", call(9, NFS, 4, 0, ""), accepted_head + be32(2) + be32(3) + be32(3)},
             Case{"MOUNT version 1", call(9, MOUNT, 1, 0, ""), accepted_head + be32(2) + be32(3) + be32(3)},
             Case{"NFS procedure 22", call(9, NFS, 3, 22, ""), accepted_head + be32(3)},
             Case{"MOUNT DUMP", call(9, MOUNT, 3, 2, ""), accepted_head + be32(3)},
             Case{"MOUNT procedure 6", call(9, MOUNT, 3, 6, ""), accepted_head + be32(3)},
             Case{"GETATTR without a handle", call(9, NFS, 3, 1, ""), accepted_head + be32(4)},
             Case{"READ cut short", call(9, NFS, 3, 6, root_fh() + be32(0)), accepted_head + be32(4)},
             Case{"LOOKUP of a name that is not UTF-8", call(9, NFS, 3, 3, root_fh() + xdr_opaque("\xff\xfe")),
                  accepted_head + be32(4)},
             Case{"MNT of a path that is not UTF-8", call(9, MOUNT, 3, 1, xdr_opaque("/\xc3")), accepted_head + be32(4)},
             Case{"a handle longer than 64 bytes", call(9, NFS, 3, 1, fh(std::string(65, 'x'))), accepted_head + be32(4)},
         }) {
        auto reply = f.server.call(c.record);
        ASSERT_TRUE(reply.has_value()) << c.what;
        // Compares the whole reply, so extra bytes after the status would fail too.
        EXPECT_EQ(*reply, be32(9) + c.want) << c.what;
    }
    EXPECT_EQ(nfs::garbage(9), be32(9) + accepted_head + be32(4));
    // 4 bytes of transaction id, 16 of reply head and 4 of status.
    EXPECT_EQ(nfs::garbage(9).size(), 24u);
}

TEST(NfsRpc, AnyCredentialIsAccepted) {
    Fixture f;
    for (std::uint32_t flavour : {0u, 1u, 6u, 390003u}) {
        // Built by hand because the credential varies. The text "whatever" isn't a well-formed
        // body for flavour 1, so an accepted call shows that the body is stepped over by its
        // length and not parsed.
        std::string rec = be32(5) + be32(0) + be32(2) + be32(NFS) + be32(3) + be32(0) + be32(flavour) +
                          xdr_opaque("whatever") + be32(flavour) + xdr_opaque("v");
        auto reply = f.server.call(rec);
        ASSERT_TRUE(reply.has_value()) << flavour;
        EXPECT_EQ(accepted(*reply).accept, 0u);
    }
}

TEST(NfsMount, ProceduresAndPaths) {
    Fixture f;
    write_file(f.root("c1") / "etc" / "hostname", "h");
    f.files->add("c1aaaa", "web", f.root("c1"));
    // Uses the same folder as "web", so the running flag alone explains why its mount is refused.
    f.files->add("c2bbbb", "off", f.root("c1"), false);

    // The null call and the two unmount calls succeed with an empty result.
    for (std::uint32_t proc : {0u, 3u, 4u}) EXPECT_EQ(f.ok(MOUNT, proc, ""), "") << proc;
    // One export, "/", with an empty group list and then the end of the export list.
    EXPECT_EQ(f.ok(MOUNT, 5, ""), be32(1) + xdr_opaque("/") + be32(0) + be32(0));

    // A mount result: status 0, the root's handle, then a list of one accepted flavour, number 1.
    // The empty path and repeated slashes mean the root as well.
    std::string root = be32(0) + fh(nfs::bytes_of(nfs::root_handle())) + be32(1) + be32(1);
    EXPECT_EQ(f.mnt("/"), root);
    EXPECT_EQ(f.mnt(""), root);
    EXPECT_EQ(f.mnt("//"), root);

    // A folder below the root gives that folder, as LOOKUP finds it.
    std::string web = f.container_fh("web");
    EXPECT_EQ(f.mnt("/web"), be32(0) + web + be32(1) + be32(1));
    auto etc = f.lookup(web, "etc");
    EXPECT_EQ(f.mnt("/web/etc/"), be32(0) + fh(etc.second) + be32(1) + be32(1));

    struct Case {
        std::string path;
        std::uint32_t status;
    };
    // A stopped container looks just like one that doesn't exist, status 2, while a path that ends
    // at a file gives 20. ".." isn't followed in a mount path, even where it would lead back to
    // "/web".
    for (const Case& c : {Case{"/nothing", 2}, Case{"/off", 2}, Case{"/web/nothing", 2}, Case{"/web/etc/hostname", 20},
                          Case{"/web/../web", 2}}) {
        // A refused mount has its status and nothing after it.
        EXPECT_EQ(f.mnt(c.path), be32(c.status)) << c.path;
    }
}

TEST(NfsAttr, RootAttributesFollowTheRunningSet) {
    Fixture f;
    fs::create_directories(f.root("c1"));
    std::string res = f.ok(NFS, 1, root_fh());
    Reader r{res};
    ASSERT_EQ(r.u32(), 0u);
    Fattr a = read_fattr(r);
    EXPECT_EQ(a.type, 2u);
    EXPECT_EQ(a.mode, 0555u);
    EXPECT_EQ(a.nlink, 2u);
    EXPECT_EQ(a.uid, ::geteuid());
    EXPECT_EQ(a.gid, ::getegid());
    EXPECT_EQ(a.size, 4096u);
    EXPECT_EQ(a.used, 4096u);
    EXPECT_EQ(a.fsid, 0x5A415256u);
    EXPECT_EQ(a.fileid, 1u);
    // The time for an empty set of running containers. It is a fixed figure, not the clock, so it
    // can be compared exactly.
    EXPECT_EQ(a.mtime, 1700656037u);
    EXPECT_EQ(a.mtime_ns, 179671618u);
    EXPECT_EQ(a.atime, a.mtime);
    EXPECT_EQ(a.ctime_ns, a.mtime_ns);

    f.files->add("c1aaaa", "web", f.root("c1"), false);
    Reader again{f.ok(NFS, 1, root_fh())};
    again.u32();
    EXPECT_EQ(read_fattr(again).mtime, 1700656037u) << "a stopped container does not count";

    // Clients judge by a folder's times whether their cached listing still holds, so a container
    // that starts must change the root's time.
    f.files->set_running("c1aaaa", true);
    Reader started{f.ok(NFS, 1, root_fh())};
    started.u32();
    Fattr b = read_fattr(started);
    // Seconds and nanoseconds are compared together, since two sets could share the seconds.
    EXPECT_NE(std::pair(b.mtime, b.mtime_ns), std::pair(a.mtime, a.mtime_ns));
    // Whatever the set, the seconds stay inside this window of a million, which again shows that
    // the time comes from the ids and not from the moment of the call.
    EXPECT_GE(b.mtime, 1700000000u);
    EXPECT_LT(b.mtime, 1701000000u);
    // The order the engine lists them in does not matter.
    EXPECT_EQ(nfs::root_mtime({"b", "a"}), nfs::root_mtime({"a", "b"}));
    // The ids count as one joined text without a mark between them, so "ab" gives the same time as
    // "a" and "b".
    EXPECT_EQ(nfs::root_mtime({"ab"}), nfs::root_mtime({"a", "b"}));
}

TEST(NfsAttr, FileAttributesAreReadOnly) {
    Fixture f;
    // 5000 bytes take two blocks of 4096, so the space used is 8192; the page below fits one block
    // exactly and must not be rounded up to a second.
    write_file(f.root("c1") / "tool", std::string(5000, 'x'), 04777);
    write_file(f.root("c1") / "page", std::string(4096, 'x'), 0666);
    fs::create_directories(f.root("c1") / "dir");
    ::chmod((f.root("c1") / "dir").c_str(), 01777);
    fs::create_symlink("tool", f.root("c1") / "link");
    ::mkfifo((f.root("c1") / "fifo").c_str(), 0600);
    f.files->add("c1aaaa", "web", f.root("c1"));
    std::string web = f.container_fh("web");

    struct Case {
        std::string name;
        std::uint32_t type, mode, nlink;
        std::uint64_t used;
    };
    // Write bits are removed and read bits granted to everybody: 04777 becomes 04555 with the
    // set-user-id bit kept, and the fifo made with 0600 shows 0444. The link's four bytes of
    // target round up to one block, while the empty fifo uses none.
    for (const Case& c : {Case{"tool", 1, 04555, 1, 8192}, Case{"page", 1, 0444, 1, 4096}, Case{"dir", 2, 01555, 2, 0},
                          Case{"link", 5, 0555, 1, 4096}, Case{"fifo", 7, 0444, 1, 0}}) {
        auto [status, handle] = f.lookup(web, c.name);
        ASSERT_EQ(status, 0u) << c.name;
        Reader r{f.ok(NFS, 1, fh(handle))};
        ASSERT_EQ(r.u32(), 0u);
        Fattr a = read_fattr(r);
        EXPECT_EQ(a.type, c.type) << c.name;
        EXPECT_EQ(a.mode, c.mode) << c.name;
        EXPECT_EQ(a.nlink, c.nlink) << c.name;
        // A folder's own size depends on the file system below the temporary folder, so its space
        // isn't compared.
        if (c.type != 2) {
            EXPECT_EQ(a.used, c.used) << c.name;
        }
        EXPECT_EQ(a.mode & 0222, 0u) << c.name;
        // The last 8 of the handle's 16 bytes are the node's id, big-endian; the first 8 are the
        // epoch. The file id is one more than the node id, which leaves 1 to the root as long as
        // node ids start at 1.
        std::uint64_t id = 0;
        for (int i = 8; i < 16; ++i) id = (id << 8) | static_cast<unsigned char>(handle[i]);
        EXPECT_EQ(a.fileid, id + 1) << c.name;
    }

    // ACCESS grants read, lookup and execute at most.
    auto [st, tool] = f.lookup(web, "tool");
    Reader r{f.ok(NFS, 4, fh(tool) + be32(0x3F))};
    ASSERT_EQ(r.u32(), 0u);
    ASSERT_EQ(r.u32(), 1u);
    read_fattr(r);
    // Of the six rights asked for with 0x3F, read (1), lookup (2) and execute (0x20) remain,
    // together 0x23. Modify, extend and delete are left out.
    EXPECT_EQ(r.u32(), 0x23u);
}

TEST(NfsWrite, EveryWritingProcedureIsReadOnly) {
    Fixture f;
    struct Case {
        std::uint32_t proc;
        std::string result;
    };
    // The protocol's status for a read-only file system.
    std::string rofs = be32(30);
    std::vector<Case> cases;
    // After the status come two zero words, saying that no attributes from before or after the
    // operation follow. Clients decode these words even on failure, so they can't be left out.
    for (std::uint32_t p : {2u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 21u}) cases.push_back({p, rofs + be32(0) + be32(0)});
    // A rename reports on two folders and so has four zero words. The hard link in the next case
    // has one for the file and two for the folder.
    cases.push_back({14, rofs + be32(0) + be32(0) + be32(0) + be32(0)});
    cases.push_back({15, rofs + be32(0) + be32(0) + be32(0)});
    // Reading a link's target isn't a write and gets a different answer, 10004 for "not
    // supported", with one word for the absent attributes.
    cases.push_back({5, be32(10004) + be32(0)});
    // Only a handle is sent, less than most of these procedures take, so the refusal comes before
    // the other arguments are decoded.
    for (const auto& c : cases) EXPECT_EQ(f.ok(NFS, c.proc, root_fh()), c.result) << "procedure " << c.proc;
}

TEST(NfsLookup, NamesInTheRootAndInContainers) {
    Fixture f;
    write_file(f.root("c1") / "etc" / "hostname", "h");
    fs::create_directories(f.root("c2"));
    f.files->add("c1aaaa", "web", f.root("c1"));
    f.files->add("c2bbbb", "off", f.root("c2"), false);
    std::string web = f.container_fh("web");
    auto etc = f.lookup(web, "etc");
    ASSERT_EQ(etc.first, 0u);

    struct Case {
        const char* what;
        std::string dir, name;
        std::uint32_t status;
        std::string handle;  // when found
    };
    // ".." stops at the container's own root and gives that root again; it doesn't lead up to the
    // list of containers. At the server's root "." works but ".." is refused. A name with a slash
    // is one unknown name, not a path, although etc/hostname exists.
    for (const Case& c : {
             Case{"a stopped container", root_fh(), "off", 2, ""},
             Case{"no such container", root_fh(), "nothing", 2, ""},
             Case{".. at the root", root_fh(), "..", 2, ""},
             Case{". at the root", root_fh(), ".", 0, std::string(nfs::bytes_of(nfs::root_handle()))},
             Case{".. at a container's root", web, "..", 0, web.substr(4, 16)},
             Case{". in a container", web, ".", 0, web.substr(4, 16)},
             Case{".. below", fh(etc.second), "..", 0, web.substr(4, 16)},
             Case{"a name with a slash", web, "etc/hostname", 2, ""},
             Case{"an empty name", web, "", 2, ""},
             Case{"a missing file", web, "nothing", 2, ""},
             Case{"in a file", fh(f.lookup(fh(etc.second), "hostname").second), "x", 20, ""},
         }) {
        auto [status, handle] = f.lookup(c.dir, c.name);
        EXPECT_EQ(status, c.status) << c.what;
        // Cases that expect an error leave the handle empty, and it isn't compared.
        if (!c.handle.empty()) {
            EXPECT_EQ(handle, c.handle) << c.what;
        }
    }
    // The same node always gets the same handle.
    EXPECT_EQ(f.lookup(web, "etc").second, etc.second);
}

TEST(NfsLookup, HandlesIntoAStoppedContainerAreStale) {
    Fixture f;
    write_file(f.root("c1") / "etc" / "hostname", "hello");
    f.files->add("c1aaaa", "web", f.root("c1"));
    std::string web = f.container_fh("web");
    std::string etc = fh(f.lookup(web, "etc").second);
    std::string file = fh(f.lookup(etc, "hostname").second);
    // The handles were given out while the container ran; from here on the same handles must be
    // refused.
    f.files->set_running("c1aaaa", false);

    // Status 70 means a stale handle. GETATTR has nothing after the status, while the calls below
    // add a zero word for the absent attributes.
    EXPECT_EQ(f.ok(NFS, 1, file), be32(70));
    EXPECT_EQ(f.ok(NFS, 3, etc + xdr_opaque("hostname")), be32(70) + be32(0));
    EXPECT_EQ(f.ok(NFS, 16, etc + be64(0) + be64(0) + be32(4096)), be32(70) + be32(0));
    EXPECT_EQ(f.ok(NFS, 6, file + be64(0) + be32(10)), be32(70) + be32(0));
    // The root no longer lists it.
    Reader r{f.ok(NFS, 16, root_fh() + be64(0) + be64(0) + be32(4096))};
    ASSERT_EQ(r.u32(), 0u);
    ASSERT_EQ(r.u32(), 1u);
    read_fattr(r);
    // The cookie verifier, whose value doesn't matter here.
    r.u64();
    EXPECT_EQ(r.u32(), 0u) << "no entry";
    EXPECT_EQ(r.u32(), 1u) << "end of directory";
}

TEST(NfsHandles, BadAndStaleHandles) {
    Fixture f;
    struct Case {
        const char* what;
        std::string handle;
        std::uint32_t getattr, readdir;
    };
    std::string unknown = be64(0) + be64(999);
    // GETATTR tells a handle of the wrong length (10001) from one of 16 bytes that names no known
    // node (70). The two folder listings answer 70 to both kinds. The last handle carries an epoch
    // that the table hasn't reached.
    for (const Case& c : {Case{"too short", "abc", 10001, 70}, Case{"17 bytes", std::string(17, 'a'), 10001, 70},
                          Case{"empty", "", 10001, 70}, Case{"id 0", be64(0) + be64(0), 70, 70},
                          Case{"unknown id", unknown, 70, 70}, Case{"another epoch", be64(5) + be64(1), 70, 70}}) {
        EXPECT_EQ(f.ok(NFS, 1, fh(c.handle)), be32(c.getattr)) << c.what;
        EXPECT_EQ(f.ok(NFS, 16, fh(c.handle) + be64(0) + be64(0) + be32(4096)), be32(c.readdir) + be32(0)) << c.what;
        // READDIRPLUS takes two size limits where READDIR takes one, hence the extra word.
        EXPECT_EQ(f.ok(NFS, 17, fh(c.handle) + be64(0) + be64(0) + be32(4096) + be32(4096)), be32(c.readdir) + be32(0))
            << c.what;
    }
}

TEST(NfsHandles, TheTableStartsAnewAfterFiftyThousandNodes) {
    nfs::Handles h;
    auto node = [](std::size_t i) { return nfs::Node{false, "c", fmt::format("/f{}", i)}; };
    nfs::Handle first = h.handle(node(0));
    EXPECT_EQ(h.node(nfs::bytes_of(first)).value(), node(0));
    // Together with node 0 this fills the table to exactly its capacity, which must not yet start
    // a new one.
    for (std::size_t i = 1; i < nfs::Handles::capacity; ++i) h.handle(node(i));
    EXPECT_EQ(h.size(), nfs::Handles::capacity);
    EXPECT_EQ(h.handle(node(7)), h.handle(node(7))) << "a known node adds nothing";
    EXPECT_EQ(h.epoch(), 0u);

    // One node too many empties the table and raises the epoch, so this node is the only one in
    // it.
    nfs::Handle next = h.handle(node(nfs::Handles::capacity));
    EXPECT_EQ(h.epoch(), 1u);
    EXPECT_EQ(h.size(), 1u);
    // The epoch inside the old handle no longer matches. Without it, the old handle with id 1
    // would now lead to the new node, since ids begin again at 1.
    EXPECT_EQ(h.node(nfs::bytes_of(first)).error(), nfs::Status::stale);
    EXPECT_EQ(std::string(nfs::bytes_of(next)), be64(1) + be64(1));
    // The root's handle isn't part of the table and outlives the change of epoch.
    EXPECT_EQ(h.node(nfs::bytes_of(nfs::root_handle())).value(), nfs::Node::server_root());
}

// Every entry of a READDIR or READDIRPLUS walk with the given size limit.
struct Walk {
    std::vector<std::string> names;
    // This and with_attrs are filled by READDIRPLUS alone, one item per name in the same order.
    std::vector<std::string> handles;
    std::vector<bool> with_attrs;
    int calls = 0;
};
// Works as a client does: starts at cookie 0 and asks again with the cookie of the last entry
// received, until the server reports the end of the folder.
Walk walk(Fixture& f, const std::string& dir, std::uint32_t limit, bool plus) {
    Walk w;
    std::uint64_t cookie = 0;
    for (;;) {
        ++w.calls;
        // The folder, the cookie, a zero verifier and the size limit. READDIRPLUS has a limit for
        // the names and one for the whole reply; both get the same value.
        std::string args = dir + be64(cookie) + be64(0) + be32(limit) + (plus ? be32(limit) : "");
        std::string res = f.ok(NFS, plus ? 17 : 16, args);
        Reader r{res};
        EXPECT_EQ(r.u32(), 0u);
        if (r.u32()) read_fattr(r);
        r.u64();
        std::size_t before = w.names.size();
        // A 1 stands before each entry and a 0 ends the list. The word after that 0 tells whether
        // the folder is finished or just this page.
        while (r.u32() == 1) {
            r.u64();  // fileid
            w.names.push_back(r.opaque());
            cookie = r.u64();
            if (plus) {
                bool attrs = r.u32() == 1;
                w.with_attrs.push_back(attrs);
                if (attrs) read_fattr(r);
                EXPECT_EQ(r.u32(), 1u) << "a handle follows";
                w.handles.push_back(r.opaque());
            }
        }
        bool eof = r.u32() == 1;
        EXPECT_EQ(r.left(), 0u);
        if (eof) return w;
        // A page without entries that isn't the last would leave the cookie where it was and
        // repeat forever, so the walk fails here instead of hanging.
        if (w.names.size() == before || w.calls > 100000) {
            ADD_FAILURE() << "no progress";
            return w;
        }
    }
}

TEST(NfsReaddir, TheRootListsRunningContainersByName) {
    Fixture f;
    for (auto n : {"zeta", "alpha", "mid"}) fs::create_directories(f.root(n));
    f.files->add("id-z", "zeta", f.root("zeta"));
    f.files->add("id-a", "alpha", f.root("alpha"));
    f.files->add("id-m", "mid", f.root("mid"), false);
    Walk w = walk(f, root_fh(), 4096, true);
    EXPECT_EQ(w.names, (std::vector<std::string>{"alpha", "zeta"}));
    // The containers come without attributes but with a handle, and a client has to ask for the
    // attributes separately.
    EXPECT_EQ(w.with_attrs, (std::vector<bool>{false, false}));
    EXPECT_EQ(w.handles.at(0), f.lookup(root_fh(), "alpha").second);
}

TEST(NfsReaddir, PagesThroughALargeFolderOnceEach) {
    Fixture f;
    fs::path many = f.root("c1") / "many";
    fs::create_directories(many);
    constexpr int count = 3000;
    // The files stay empty; the names are what the walk is about.
    for (int i = 0; i < count; ++i) ::close(::open((many / fmt::format("n{}", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    f.files->add("c1aaaa", "web", f.root("c1"));
    std::string dir = fh(f.lookup(f.container_fh("web"), "many").second);

    for (bool plus : {false, true}) {
        // Even the largest limit needs more than one page: a READDIR entry takes 28 bytes for n0
        // to n999 and 32 for the longer names, 92,000 bytes in all, against 65,536.
        for (std::uint32_t limit : {512u, 8192u, 65536u}) {
            int before = f.files->list_calls();
            Walk w = walk(f, dir, limit, plus);
            std::set<std::string> unique(w.names.begin(), w.names.end());
            EXPECT_EQ(w.names.size(), static_cast<std::size_t>(count)) << limit;
            EXPECT_EQ(unique.size(), static_cast<std::size_t>(count)) << limit;
            EXPECT_GT(w.calls, 1) << limit;
            // The first call of a walk, with cookie 0, fetches the listing and the later pages are
            // cut from it. A fetch per page would cost a request each time and could shift the
            // entries between pages.
            EXPECT_EQ(f.files->list_calls() - before, 1) << "one fetch per walk, limit " << limit;
        }
    }
    // The reply fits the size limit the client asked for.
    auto reply = f.raw(NFS, 3, 17, dir + be64(0) + be64(0) + be32(4096) + be32(4096));
    // Measured on the whole reply with its RPC header, not on the entries alone.
    EXPECT_LE(reply->size(), 4096u);
}

TEST(NfsReaddir, CookiesAndLimits) {
    Fixture f;
    for (auto n : {"a", "b", "c"}) write_file(f.root("c1") / n, "x");
    f.files->add("c1aaaa", "web", f.root("c1"));
    std::string web = f.container_fh("web");
    // Asks for one page and returns how many entries it had and whether the end of the folder was
    // reported.
    auto page = [&](std::uint64_t cookie, std::uint32_t limit) {
        Reader r{f.ok(NFS, 16, web + be64(cookie) + be64(0) + be32(limit))};
        EXPECT_EQ(r.u32(), 0u);
        if (r.u32()) read_fattr(r);
        r.u64();
        int entries = 0;
        while (r.u32() == 1) {
            r.u64();
            r.opaque();
            r.u64();
            ++entries;
        }
        return std::pair(entries, r.u32() == 1);
    };
    int before = f.files->list_calls();
    // Cookies count positions: the three entries have 1, 2 and 3, and a cookie names the last
    // entry already seen. Cookie 1 therefore leaves two entries, and 3 or anything above leaves
    // none, which is reported as the end and not as an error.
    EXPECT_EQ(page(0, 4096), std::pair(3, true));
    EXPECT_EQ(page(3, 4096), std::pair(0, true)) << "a cookie at the end";
    EXPECT_EQ(page(99, 4096), std::pair(0, true)) << "a cookie beyond the end";
    EXPECT_EQ(page(1, 4096), std::pair(2, true));
    EXPECT_EQ(f.files->list_calls() - before, 1) << "non-zero cookies use the cached listing";
    // Such a limit has no room for an entry, so the page is empty without claiming to be the end.
    EXPECT_EQ(page(0, 100), std::pair(0, false)) << "a limit below 128";
    EXPECT_EQ(f.files->list_calls() - before, 2) << "cookie 0 fetches again";
    // A file added since shows after the next walk from 0.
    write_file(f.root("c1") / "d", "x");
    // The cached listing was fetched before "d" existed, so a walk already under way doesn't see
    // it.
    EXPECT_EQ(page(1, 4096), std::pair(2, true));
    EXPECT_EQ(page(0, 4096), std::pair(4, true));
}

TEST(NfsRead, ReadsAndTheirLimits) {
    Fixture f;
    // Larger than the million bytes asked for below, so what shortens that read is the server's
    // limit and not the end of the file.
    std::string big(1200000, 'q');
    write_file(f.root("c1") / "big", big);
    write_file(f.root("c1") / "small", "hello");
    f.files->add("c1aaaa", "web", f.root("c1"));
    std::string web = f.container_fh("web");
    std::string bigh = fh(f.lookup(web, "big").second);
    std::string smallh = fh(f.lookup(web, "small").second);

    auto read = [&](const std::string& h, std::uint64_t offset, std::uint32_t count) {
        return f.ok(NFS, 6, h + be64(offset) + be32(count));
    };
    Reader r{read(bigh, 0, 1000000)};
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u32(), 0u) << "no attributes";
    EXPECT_EQ(r.u32(), nfs::max_read);
    EXPECT_EQ(r.u32(), 0u) << "not the end";
    EXPECT_EQ(r.opaque().size(), nfs::max_read);
    // The limit is applied before the source is asked, so the extra bytes aren't fetched and
    // thrown away.
    EXPECT_EQ(f.files->last_read_count(), nfs::max_read);

    // After the status and the absent attributes come the byte count, the end mark and the data.
    // The end is reported when fewer bytes came than were asked for: 4 of 100 here.
    EXPECT_EQ(read(smallh, 1, 100), be32(0) + be32(0) + be32(4) + be32(1) + xdr_opaque("ello"));
    EXPECT_EQ(read(smallh, 5, 10), be32(0) + be32(0) + be32(0) + be32(1) + xdr_opaque(""));
    // Five bytes asked for and five received, so the end isn't reported although the file is
    // finished. A client learns it from the next read, which is empty as in the line above.
    EXPECT_EQ(read(smallh, 0, 5), be32(0) + be32(0) + be32(5) + be32(0) + xdr_opaque("hello"));
    // The root is a folder, which gives 21, and a handle of the wrong length gives 10001.
    EXPECT_EQ(read(root_fh(), 0, 10), be32(21) + be32(0));
    EXPECT_EQ(read(fh("short"), 0, 10), be32(10001) + be32(0));
}

TEST(NfsErrors, AgentErrorsBecomeStatuses) {
    struct Case {
        std::string text;
        nfs::Status status;
    };
    // The errors share one kind, so the wording alone decides the status. A text that matches no
    // known phrase becomes an I/O error, as the last two show.
    for (const Case& c : {Case{"open /x: No such file or directory", nfs::Status::noent},
                          Case{"container not found", nfs::Status::noent},
                          Case{"Permission denied", nfs::Status::acces}, Case{"Not a directory", nfs::Status::notdir},
                          Case{"container abc is not running", nfs::Status::stale},
                          Case{"notfound: Could not find the file /x in container abc", nfs::Status::noent},
                          Case{"notdir: /x is not a directory", nfs::Status::notdir},
                          Case{"the VM stopped", nfs::Status::io}, Case{"expected FsList, got Ack", nfs::Status::io}}) {
        EXPECT_EQ(nfs::status_of(util::Error{util::Kind::other, 0, c.text}), c.status) << c.text;
    }
    Fixture f;
    write_file(f.root("c1") / "f", "x");
    f.files->add("c1aaaa", "web", f.root("c1"));
    std::string web = f.container_fh("web");
    // Makes the source's next request fail with this text, which has to come through the server as
    // status 13.
    f.files->fail_next("read /f: Permission denied");
    EXPECT_EQ(f.lookup(web, "f").first, 13u);
    f.files->fail_next("the VM stopped");
    EXPECT_EQ(f.ok(NFS, 1, web), be32(5));
}

TEST(NfsFsinfo, FileSystemFigures) {
    Fixture f;
    // Steps over the start these three replies share: status 0, a 1 for attributes that follow,
    // and the attributes.
    auto skip_head = [](Reader& r) {
        EXPECT_EQ(r.u32(), 0u);
        EXPECT_EQ(r.u32(), 1u);
        read_fattr(r);
    };
    Reader st{f.ok(NFS, 18, root_fh())};
    skip_head(st);
    // One tebibyte in total with nothing free or available, as suits a file system that can't be
    // written to.
    EXPECT_EQ(st.u64(), 1099511627776u);
    EXPECT_EQ(st.u64(), 0u);
    EXPECT_EQ(st.u64(), 0u);
    EXPECT_EQ(st.u64(), 1048576u);
    st.u64();
    st.u64();
    EXPECT_EQ(st.u32(), 0u);
    EXPECT_EQ(st.left(), 0u);

    Reader info{f.ok(NFS, 19, root_fh())};
    skip_head(info);
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 7; ++i) words.push_back(info.u32());
    // Largest, preferred and unit size for reading, the same three for writing, and the preferred
    // size for listing a folder.
    EXPECT_EQ(words, (std::vector<std::uint32_t>{524288, 524288, 4096, nfs::max_write, nfs::max_write, 4096, 65536}));
    // The largest file size, the highest signed 64-bit number. The time step after it is 0 seconds
    // and 1 nanosecond.
    EXPECT_EQ(info.u64(), 9223372036854775807u);
    EXPECT_EQ(info.u32(), 0u);
    EXPECT_EQ(info.u32(), 1u);
    // The properties: 8 says that the path limits are the same throughout the file system. The
    // bits for hard links, symbolic links and setting times are off, in line with the refusals in
    // EveryWritingProcedureIsReadOnly.
    EXPECT_EQ(info.u32(), 8u);
    EXPECT_EQ(info.left(), 0u);

    Reader pc{f.ok(NFS, 20, root_fh())};
    skip_head(pc);
    std::vector<std::uint32_t> p;
    for (int i = 0; i < 6; ++i) p.push_back(pc.u32());
    // At most one link per file and names of up to 255 bytes; longer names are refused rather than
    // cut, changing owners is restricted, and case is both told apart and kept.
    EXPECT_EQ(p, (std::vector<std::uint32_t>{1, 255, 1, 1, 0, 1}));

    for (std::uint32_t proc : {18u, 19u, 20u}) EXPECT_EQ(f.ok(NFS, proc, fh("bad")), be32(10001) + be32(0));
}

// The record loop over a connected pair of sockets.
struct Loop {
    Fixture f;
    util::UniqueFd client;
    std::thread thread;
    // Written by the server thread, so it may be read only after the join.
    util::Result<void> result;

    Loop() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client.reset(fds[0]);
        // The second descriptor passes to the server thread, which owns it from here and closes it
        // when the loop ends.
        thread = std::thread([this, fd = fds[1]] { result = nfs::serve(util::UniqueFd(fd), f.files, f.handles); });
    }
    // Closing the client's end lets the loop see the end of the stream. The join must come before
    // the members go, since the thread uses them and destroying a joinable thread ends the
    // program.
    ~Loop() {
        client.reset();
        if (thread.joinable()) thread.join();
    }
    // Ends the stream through shutdown rather than close: a test may hold a duplicate of the
    // descriptor, and the stream would stay open until that is closed too.
    void end() {
        ::shutdown(client.get(), SHUT_WR);
        thread.join();
    }
};

TEST(NfsRecords, FragmentsIgnoredCallsAndTheEnd) {
    Loop l;
    // Works on a duplicate, as RpcClient takes ownership of the descriptor it gets and Loop still
    // needs its own for end().
    RpcClient c(util::UniqueFd(::dup(l.client.get())));
    // A call in two fragments.
    std::string rec = call(41, NFS, 3, 0, "");
    // A length word stands before each fragment and its top bit marks the last one. The cut after
    // 10 bytes falls inside the RPC version, so the server has to join the fragments before it
    // decodes anything.
    std::string two = be32(10) + rec.substr(0, 10) + be32(static_cast<std::uint32_t>(rec.size() - 10) | 0x80000000U) +
                      rec.substr(10);
    ASSERT_TRUE(util::write_all(c.fd(), two));
    auto reply = c.recv_record();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(accepted(*reply).xid, 41u);
    // A call too short to answer gets nothing, and the connection goes on.
    ASSERT_TRUE(c.send_record("short"));
    // If the short record had been answered after all, that answer would arrive here in place of
    // the reply to call 42.
    reply = c.roundtrip(call(42, NFS, 3, 0, ""));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(accepted(*reply).xid, 42u);
    l.end();
    // A stream that ends between two records is a normal end, not an error.
    EXPECT_TRUE(l.result.has_value());
}

TEST(NfsRecords, ARecordAboveTheLimitEndsTheConnection) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> fragments;  // lengths; the last one is marked last
        bool ends;
    };
    // The limit of 65536 holds for the record as a whole: 40000 and 30000 pass one by one but make
    // 70000. The last case announces the greatest length that fits beside the top bit.
    for (const Case& c : {Case{"one at the limit", {65536}, false}, Case{"one above", {65537}, true},
                          Case{"fragments adding up to above", {40000, 30000}, true},
                          Case{"a huge announced length", {0x7FFFFFFF}, true}}) {
        Loop l;
        std::string bytes;
        for (std::size_t i = 0; i < c.fragments.size(); ++i) {
            bool last = i + 1 == c.fragments.size();
            bytes += be32(c.fragments[i] | (last ? 0x80000000U : 0));
            // Fragments above the limit are announced but not sent, so the server has to refuse
            // them on the length word alone, without waiting for the data.
            if (c.fragments[i] <= 65536) bytes += std::string(c.fragments[i], 'z');
        }
        (void)util::write_all(l.client.get(), bytes);
        if (c.ends) {
            // The loop must end without the client closing its side; if it went on reading, this
            // join would hang.
            l.thread.join();
            ASSERT_FALSE(l.result.has_value()) << c.what;
            EXPECT_EQ(l.result.error().text(), "RPC record too large") << c.what;
            char b;
            // Either the end of the stream or an error will do, since closing a socket with unread
            // data may reset the connection.
            EXPECT_LE(::read(l.client.get(), &b, 1), 0) << "closed: " << c.what;
        } else {
            RpcClient rc(util::UniqueFd(::dup(l.client.get())));
            // The record of 65536 letters isn't a call and gets no answer, so the first reply to
            // arrive belongs to this one and shows that the connection is still in use.
            auto reply = rc.roundtrip(call(1, NFS, 3, 0, ""));
            EXPECT_TRUE(reply.has_value()) << c.what;
        }
    }
}

}  // namespace
