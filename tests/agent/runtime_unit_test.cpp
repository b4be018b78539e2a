// The agent runtime's pieces that need no guest: names, tar unpacking, layers, OCI settings, the
// network commands.
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "runtime/confined.hpp"
#include "runtime/copyup.hpp"
#include "runtime/dns.hpp"
#include "runtime/ids.hpp"
#include "runtime/layers.hpp"
#include "runtime/link.hpp"
#include "runtime/net.hpp"
#include "runtime/oci.hpp"
#include "runtime/seccomp.hpp"
#include "runtime/untar.hpp"
#include "support/process.hpp"
#include "support/tar.hpp"
#include "util/command.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace agent::runtime;
using testing_support::TempDir;
namespace proto = zarv_proto;

using Entry = testing_support::TarEntry;
using testing_support::make_tar;

// Gives out the bytes in pieces as large as the reader's buffer allows, then 0 for the end. Only a
// reference to the string is kept, so the string must outlive the source: a temporary passed here
// is fine while the reading happens in the same full expression, but not if the source is stored.
// The position sits behind a shared pointer because a Source may be copied, and copies then go on
// from the same place.
untar::Source from(const std::string& bytes) {
    auto pos = std::make_shared<std::size_t>(0);
    return [&bytes, pos](std::span<char> buf) -> util::Result<std::size_t> {
        std::size_t n = std::min(buf.size(), bytes.size() - *pos);
        std::memcpy(buf.data(), bytes.data() + *pos, n);
        *pos += n;
        return n;
    };
}

// The digest in the form the layer store takes: the algorithm, a colon and 64 lower case hex
// digits. The "02" keeps a leading zero, so byte 0x0a becomes "0a" and the length stays fixed.
std::string sha256(const std::string& s) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    std::string hex = "sha256:";
    for (unsigned char c : d) hex += fmt::format("{:02x}", c);
    return hex;
}

TEST(Ids, TellGoodNamesFromBad) {
    // Both the full 64 digits and a 12 digit short form pass.
    EXPECT_TRUE(ids::valid_id(std::string(64, 'a')));
    EXPECT_TRUE(ids::valid_id("0123456789ab"));
    // Each bad name breaks one rule. 11 and 65 digits sit just outside the lengths accepted above,
    // while "../" with 61 letters is exactly 64 long, so that one can fail on its characters
    // alone. Upper case hex is refused too.
    for (std::string bad : std::vector<std::string>{"", "0123456789a", std::string(65, 'a'),
                                                    std::string("../") + std::string(61, 'a'), "0123456789AB",
                                                    "0123456789ab/"})
        EXPECT_FALSE(ids::valid_id(bad)) << bad;
    EXPECT_TRUE(ids::digest_hex("sha256:" + std::string(64, '0')));
    // 63 digits and a slash have the right length, so counting characters would not be enough to
    // refuse this.
    EXPECT_FALSE(ids::digest_hex("sha256:" + std::string(63, '0') + "/"));
    EXPECT_FALSE(ids::digest_hex("sha512:" + std::string(64, '0')));
    EXPECT_TRUE(ids::valid_volume_name("data_1.x-y"));
    for (std::string bad : std::vector<std::string>{"", ".hidden", "a/b", "..", "a b"}) EXPECT_FALSE(ids::valid_volume_name(bad)) << bad;
}

// A root folder one level below the temporary one, so that a path climbing out of the root lands
// in a place the test can look at. Extraction gets the root as a descriptor, with the destination
// counted from there.
class Untar : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root() const { return dir.path() / "root"; }
    int rootfd = -1;
    void SetUp() override {
        fs::create_directory(root());
        // O_PATH gives a handle that names the folder without opening it for reading, which is
        // enough as a starting point for the calls that take a directory descriptor.
        rootfd = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    void TearDown() override { ::close(rootfd); }
    // The source refers to the caller's string, which lives until extract returns, even when it is
    // a temporary made in the call.
    util::Result<untar::Stats> extract(const std::string& tar, const std::string& dest = "/", untar::Options o = {}) {
        return untar::extract(from(tar), rootfd, dest, o);
    }
};

TEST_F(Untar, UnpacksFilesFoldersAndLinks) {
    // The hard link names its target from the top of the archive, "a/f", not from its own folder.
    // Unpacked to /sub it has to reach sub/a/f, or the link count below would not be 2. The
    // symbolic link's text "f" must come through unchanged.
    auto tar = make_tar({{"a/", '5'}, {"a/f", '0', "hello"}, {"a/l", '2', "f"}, {"a/h", '1', "a/f"}});
    auto r = extract(tar, "/sub");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(testing_support::read_text(root() / "sub/a/f"), "hello");
    EXPECT_EQ(fs::read_symlink(root() / "sub/a/l"), "f");
    EXPECT_EQ(fs::hard_link_count(root() / "sub/a/f"), 2u);
    // Five is the length of "hello": neither of the two links adds to the count of file bytes.
    EXPECT_EQ(r->file_bytes, 5u);
}

TEST_F(Untar, NothingLeavesTheRoot) {
    struct Case {
        std::vector<Entry> entries;
        bool refused;
    };
    const std::vector<Case> cases = {
        {{{"../escape", '0', "x"}}, true},
        {{{"a/../../escape", '0', "x"}}, true},
        {{{"h", '1', "../outside"}}, true},
        // Links that point out lead back into the root, as if it were "/".
        {{{"up", '2', "../../.."}, {"up/escape", '0', "x"}}, false},
        {{{"abs", '2', "/"}, {"abs/escape", '0', "x"}}, false},
    };
    // The hard link case needs a target that really exists. Without this file, linking to
    // "../outside" would fail anyway and the refusal would prove nothing about the path.
    std::ofstream(dir.path() / "outside") << "keep";
    // The cases share one root, so what an accepted case writes is still there for the next. The
    // last two both come out as root/escape, and the second has to replace the first one's file
    // without an error.
    for (const auto& c : cases) {
        auto r = extract(make_tar(c.entries));
        EXPECT_EQ(!r, c.refused) << c.entries[0].path << (r ? "" : " " + r.error().text());
        // With the root at dir/root, both "../escape" and "a/../../escape" would arrive here if
        // ".." were followed as it stands.
        EXPECT_FALSE(fs::exists(dir.path() / "escape")) << c.entries[0].path;
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape")) << c.entries[0].path;
    }
    EXPECT_EQ(testing_support::read_text(dir.path() / "outside"), "keep");
    // The accepted cases must have written their file, only inside the root. This tells leading a
    // link back apart from silently skipping the entry.
    EXPECT_TRUE(fs::exists(root() / "escape"));
}

// Image layers mark deletions with file names: ".wh.gone" hides "gone", and ".wh..wh..opq" hides
// what lower layers have in its folder. Overlayfs instead expects a character device 0/0 in place
// of the hidden name, and an attribute on the folder.
TEST_F(Untar, WhiteoutsBecomeOverlayWhiteouts) {
    auto tar = make_tar({{"d/", '5'}, {"d/.wh..wh..opq", '0'}, {".wh.gone", '0'}});
    untar::Options o;
    o.overlay_whiteouts = true;
    auto r = extract(tar, "/", o);
    ASSERT_TRUE(r) << r.error().text();
    // lstat looks at the entry itself. The device has no driver to open, so the test reads only
    // its type and number.
    struct stat st{};
    ASSERT_EQ(::lstat((root() / "gone").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(0, 0));
    char v[4] = {};
    // The result is the value's length, one byte for "y". Attributes in the trusted namespace are
    // shown only to a process with CAP_SYS_ADMIN; without it the call gives -1, so this test has
    // to run with that capability.
    EXPECT_EQ(::getxattr((root() / "d").c_str(), "trusted.overlay.opaque", v, sizeof v), 1);
    EXPECT_EQ(v[0], 'y');
    EXPECT_FALSE(fs::exists(root() / "d/.wh..wh..opq"));
}

TEST_F(Untar, KeepsFoldersWhenAsked) {
    // The first archive leaves a folder at x, and the second brings a file of the same name. With
    // the option set the file must lose and the folder must still be there afterwards.
    ASSERT_TRUE(extract(make_tar({{"x/", '5'}})));
    untar::Options o;
    o.no_overwrite_dir_non_dir = true;
    auto r = extract(make_tar({{"x", '0', "file"}}), "/", o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("cannot overwrite directory with non-directory"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(root() / "x"));
}

TEST(Layers, KeepsOnlyLayersWhoseBytesMatchTheirDigest) {
    TempDir dir;
    layers::Store store(dir.path());
    std::string tar = make_tar({{"bin/", '5'}, {"bin/tool", '0', "#!/bin/sh\n"}});
    std::string good = sha256(tar);
    // A well formed digest of other bytes, so the refusal has to come from hashing what arrived
    // and not from the digest's shape.
    std::string wrong = sha256(tar + "x");

    auto bad = store.receive_from(from(tar), wrong, "application/vnd.oci.image.layer.v1.tar", tar.size());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("layer digest mismatch"), std::string::npos) << bad.error().text();
    EXPECT_FALSE(store.has(wrong));
    // A failed download may leave the store empty or with a single ".tmp" entry. The walk is
    // recursive, so unpacked files left inside that entry would be counted and fail the test as
    // well.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty() || (left.size() == 1 && left[0].ends_with(".tmp"))) << ::testing::PrintToString(left);

    auto ok = store.receive_from(from(tar), good, "application/vnd.oci.image.layer.v1.tar", tar.size());
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_TRUE(store.has(good));
    // The script "#!/bin/sh\n" is 10 bytes; the folder entry and the tar headers are not counted.
    EXPECT_EQ(ok->unpacked_bytes, 10u);
    EXPECT_EQ(testing_support::read_text(*store.dir(good) / "bin/tool"), "#!/bin/sh\n");

    // Same bytes and same digest as the layer just accepted, so the media type is the one thing
    // left to refuse. Having the layer already does not let an unknown type through.
    auto unknown = store.receive_from(from(tar), good, "application/x-rar", tar.size());
    EXPECT_FALSE(unknown);
    // The argument is the set of layers to keep, so an empty one drops whatever the store holds.
    store.retain({});
    EXPECT_FALSE(store.has(good));
}

TEST(Oci, ResolvesUsersAgainstTheContainersFiles) {
    // Root is listed in its own primary group, and web in two groups other than its primary one.
    // The cases can thus show both that a group is not repeated and that further ones are added.
    std::map<std::string, std::string> files = {
        {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nweb:x:100:101:web:/srv:/bin/sh\n"},
        {"/etc/group", "root:x:0:root\nwww:x:101:\nextra:x:200:web,root\nmore:x:201:web\n"},
    };
    // Looks the files up at the time of the call, so lines added to the map further down are seen
    // by the same reader. A path not in the map reads as a file the image lacks.
    auto read = [&](const std::string& p) -> std::optional<std::string> {
        auto it = files.find(p);
        return it == files.end() ? std::nullopt : std::optional(it->second);
    };
    struct Case {
        std::string spec;
        std::uint32_t uid, gid;
        std::string home;
        std::vector<std::uint32_t> groups;  // the primary group first, the listed ones only without a named group
    };
    // An empty spec means root: group 0 comes from passwd and 200 from the member list, with 0
    // given once though root is also listed there. "web" and "100" find the same line and agree. A
    // named or numbered group replaces the lists, so "web:root" has just {0}. A number without a
    // passwd line is still accepted, with home "/" and group 0 unless one is given.
    for (const auto& c : std::vector<Case>{{"", 0, 0, "/root", {0, 200}},
                                           {"web", 100, 101, "/srv", {101, 200, 201}},
                                           {"100", 100, 101, "/srv", {101, 200, 201}},
                                           {"web:root", 100, 0, "/srv", {0}},
                                           {"100:300", 100, 300, "/srv", {300}},
                                           {"1234:www", 1234, 101, "/", {101}},
                                           {"1234", 1234, 0, "/", {0}}}) {
        auto u = oci::resolve_user(c.spec, read);
        ASSERT_TRUE(u) << c.spec << " " << u.error().text();
        EXPECT_EQ(u->uid, c.uid) << c.spec;
        EXPECT_EQ(u->gid, c.gid) << c.spec;
        EXPECT_EQ(u->home, c.home) << c.spec;
        EXPECT_EQ(u->groups, c.groups) << c.spec;
    }
    // docker top's user names.
    EXPECT_EQ(oci::user_name("0", ""), "root");
    // 100 is web's uid, while 101 is only its gid: searching the wrong column would find a name
    // for 101 too. A name with a tab in it is not given out, and uid 0 is root even with an empty
    // passwd.
    EXPECT_EQ(oci::user_name("100", files["/etc/passwd"]), "web");
    EXPECT_EQ(oci::user_name("101", files["/etc/passwd"]), std::nullopt);
    EXPECT_EQ(oci::user_name("7", "bad\tname:x:7:7::/:/bin/sh\n"), std::nullopt);
    auto missing = oci::resolve_user("nobody", read);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "unable to find user nobody: no matching entries in passwd file");

    // 4294967295 is the runtime's "leave unchanged": as a uid or gid it would keep root, so no id
    // above 4294967294 resolves, given as a number or found in the image's files.
    files["/etc/passwd"] += "ghost:x:4294967295:0::/:/bin/sh\nbadgid:x:7:99999999999::/:/bin/sh\n";
    files["/etc/group"] += "wide:x:4294967295:\n";
    // The list covers a uid and a gid as numbers, the uid and gid columns of passwd, and the gid
    // column of group. 99999999999 does not fit in 32 bits: cut down, it would turn into
    // 1215752191, which looks like a valid id, so the check has to come before any narrowing.
    for (std::string spec : {"4294967295", "99999999999", "web:4294967295", "0:4294967295", "ghost", "badgid", "web:wide"}) {
        auto u = oci::resolve_user(spec, read);
        ASSERT_FALSE(u) << spec << " gave uid " << u->uid << " gid " << u->gid;
        EXPECT_NE(u.error().text().find("uids and gids must be in range 0-4294967294"), std::string::npos) << u.error().text();
    }
    // The highest id that is still accepted, one below the reserved value.
    EXPECT_EQ(oci::resolve_user("4294967294", read)->uid, 4294967294u);
}

TEST(Oci, ParsesMountLines) {
    // A line is tab separated: source, target and options, and for a volume with its own file
    // system also type, device, flags and data. The kind is compared only for lines that should
    // parse, so refused ones leave it at {}.
    struct Case {
        std::string line;
        bool ok;
        oci::Mount::Kind kind;
    };
    // The accepted lines have three or seven fields, and "/a\t/b" fails for having two. The bad
    // paths end in a tab, an empty options field, so that their count is right and the path itself
    // is what gets refused. A volume's source has to be the _data folder directly below one volume
    // name.
    for (const auto& c : std::vector<Case>{
             {"/mnt/mac/Users/a\t/data\tro", true, oci::Mount::Kind::bind},
             {"tmpfs\t/run\ttmpfs,noexec,nosuid,nodev,size=64m", true, oci::Mount::Kind::tmpfs},
             {"/var/lib/zarv/volumes/db/_data\t/db\tcreate,copyup", true, oci::Mount::Kind::volume},
             {"/var/lib/zarv/volumes/db/_data\t/db\tcreate\tnfs\t:/x\t0\taddr=1.2.3.4", true, oci::Mount::Kind::volume},
             {"/var/lib/zarv/volumes/../../etc/_data\t/db\t", false, {}},
             {"/var/lib/zarv/volumes/db/other\t/db\t", false, {}},
             {"relative\t/x\t", false, {}},
             {"/a/../etc\t/x\t", false, {}},
             {"/a\trelative\t", false, {}},
             {"/a\t/b", false, {}},
             // Lines of the wrong shape: control characters inside a field, a file system type or
             // flags that are no single word or number.
             {"/a\t/b\nx\tro", false, {}},
             {"/a\r\t/b\tro", false, {}},
             {"/var/lib/zarv/volumes/db/_data\t/db\tcreate\tnfs x\t:/x\t0\t", false, {}},
             {"/var/lib/zarv/volumes/db/_data\t/db\tcreate\tnfs\t:/x\t0x\t", false, {}},
             {"/var/lib/zarv/volumes/db/_data\t/db\tcreate\tnfs\t:/x\t\t", false, {}},
             {"/var/lib/zarv/volumes/db/_data\t/db\tcreate\tnfs\t:/x\t1000\tdata\x7f", false, {}},
         }) {
        auto m = oci::parse_mount(c.line);
        EXPECT_EQ(bool(m), c.ok) << c.line;
        if (m && c.ok) {
            EXPECT_EQ(m->kind, c.kind) << c.line;
        }
    }
}

// One question: id 0x1234, recursion desired.
std::string dns_query(const std::string& name, std::uint16_t type) {
    // The braces list single bytes, so the zeros are kept, where a C string literal would end at
    // the first. The twelve bytes are the id, the flags and four counts of two bytes each; the
    // first count says one question.
    std::string q = {'\x12', '\x34', '\x01', '\x00', 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t at = 0;
    // Writes each label with its length in front, "db.x" becoming 2 d b 1 x and then the closing
    // zero. When no dot is left, the end of the name stands in for one, and stepping past it ends
    // the loop.
    while (at <= name.size()) {
        auto dot = std::min(name.find('.', at), name.size());
        q += char(dot - at);
        q += name.substr(at, dot - at);
        at = dot + 1;
    }
    q += '\0';
    // High byte first, as DNS wants its numbers. The two bytes after the type are the class, 1 for
    // the internet.
    q += char(type >> 8);
    q += char(type & 0xff);
    q += std::string{0, 1};
    return q;
}

// A bind source below the host's share: links are followed inside it, and none leads out.
TEST(Confined, RealPathsStayBelowTheirRoot) {
    TempDir t;
    // Canonical, because the results are compared as text: if the temporary folder were itself
    // reached through a link, the expected prefix would not match the resolved one.
    fs::path root = fs::canonical(t.path());
    fs::create_directories(root / "etc");
    fs::create_directories(root / "srv" / "data");
    // The host has an /etc as well, so following this link the usual way would succeed and give
    // the wrong folder. Only the returned path shows whether the link was read from the root
    // given.
    fs::create_directory_symlink("/etc", root / "absolute");
    fs::create_directory_symlink("../../../../../../etc", root / "srv" / "climbs");
    fs::create_directory_symlink("data", root / "srv" / "relative");
    struct Case {
        std::string path, real;
    };
    // Both an absolute link and one with too many ".." stop at the root, as they do in a chroot.
    // From /srv the first ".." already reaches the top and the other five stay there. The root
    // itself comes back without a slash at its end.
    for (const auto& c : std::vector<Case>{
             {"/absolute", "/etc"},
             {"/srv/climbs", "/etc"},
             {"/srv/relative", "/srv/data"},
             {"/srv/../../../etc", "/etc"},
             {"/", ""},
         }) {
        SCOPED_TRACE(c.path);
        auto r = confined::real_path_below(root.string(), c.path);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, root.string() + c.real);
    }
    EXPECT_FALSE(confined::real_path_below(root.string(), "/srv/missing"));
}

TEST(Dns, AnswersTheNamesOfItsBridge) {
    // Knows its names in lower case only, so "WeB" can be answered only if the name is folded
    // before it gets here.
    auto lookup = [](const std::string& n) -> std::optional<zarv_proto::Ip4> {
        if (n == "web" || n == "db.x") return zarv_proto::Ip4{10, 89, 0, 2};
        return std::nullopt;
    };
    struct Case {
        std::string name;
        std::uint16_t type;
        bool answered;
        int answers;
    };
    // Types are 1 for A, 28 for AAAA and 255 for any. Asking for the AAAA of a known name gets a
    // reply with no answers, which says that the name exists without such a record. An unknown
    // name gives no value at all, which is different from both a reply and the empty string used
    // for packets to drop.
    for (const auto& c : std::vector<Case>{{"web", 1, true, 1}, {"WeB", 1, true, 1}, {"db.x", 255, true, 1},
                                           {"web", 28, true, 0}, {"other", 1, false, 0}}) {
        std::string q = dns_query(c.name, c.type);
        auto r = dns::reply(q, lookup);
        ASSERT_EQ(r.has_value(), c.answered) << c.name;
        if (!r) continue;
        ASSERT_GE(r->size(), q.size()) << c.name;
        // The id has to match, or the client cannot pair the reply with its question.
        EXPECT_EQ(r->substr(0, 2), q.substr(0, 2)) << c.name;
        EXPECT_EQ(std::uint8_t((*r)[2]) & 0x81, 0x81) << c.name;  // a reply, recursion desired kept
        EXPECT_EQ(std::uint8_t((*r)[3]) & 0x0f, 0) << c.name;
        EXPECT_EQ((*r)[7], char(c.answers)) << c.name;
        // The question is sent back byte for byte, so "WeB" keeps its spelling in the reply
        // although it was looked up in lower case.
        EXPECT_EQ(r->substr(12, q.size() - 12), q.substr(12)) << c.name;
        if (c.answers) {
            // A single address record ends with its four address bytes, so the end of the packet
            // is where to find them.
            EXPECT_EQ(r->substr(r->size() - 4), std::string({10, 89, 0, 2})) << c.name;
        }
    }
    // Replies and scraps are dropped; another operation is not implemented; two questions cannot be read.
    std::string reply_packet = dns_query("web", 1);
    reply_packet[2] = char(0x81);
    EXPECT_EQ(dns::reply(reply_packet, lookup), std::optional<std::string>(""));
    EXPECT_EQ(dns::reply("short", lookup), std::optional<std::string>(""));
    std::string update = dns_query("web", 1);
    // The operation sits in the four bits below the reply bit: 0x28 is operation 5, an update,
    // with the reply bit clear. The response code expected is 4, not implemented.
    update[2] = char(0x28);
    auto ni = dns::reply(update, lookup);
    ASSERT_TRUE(ni && ni->size() >= 12);
    EXPECT_EQ(std::uint8_t((*ni)[3]) & 0x0f, 4);
    std::string two = dns_query("web", 1);
    // Raises the count to two while the packet still holds one question. Code 1 is a format error.
    two[5] = 2;
    auto fe = dns::reply(two, lookup);
    ASSERT_TRUE(fe && fe->size() >= 12);
    EXPECT_EQ(std::uint8_t((*fe)[3]) & 0x0f, 1);
    auto fail = dns::failure(dns_query("other", 1), 2);
    EXPECT_EQ(std::uint8_t(fail[3]) & 0x0f, 2);
}

TEST(Oci, CapabilitySets) {
    EXPECT_EQ(oci::capabilities(0, false).size(), 14u);  // the default set
    // Zero already stands for the default set, so an empty set is written as bit 63 alone, a
    // number no capability has. The other bits follow the kernel's numbering, where 12 is
    // CAP_NET_ADMIN.
    EXPECT_TRUE(oci::capabilities(std::uint64_t(1) << 63, false).empty());
    EXPECT_EQ(oci::capabilities(1u << 12, false), std::vector<std::string>{"CAP_NET_ADMIN"});
    EXPECT_EQ(oci::capabilities(0, true).size(), 41u);
}

// The filter made from the packaged profile, as the default set and the default set with
// CAP_SYS_ADMIN get it: what each call meets first ("default" when no rule names it).
TEST(Seccomp, DockersRulesForTheCapabilitiesHeld) {
    std::ifstream in("/usr/share/containers/seccomp.json");
    ASSERT_TRUE(in) << "golang-github-containers-common is not installed";
    auto packaged = nlohmann::json::parse(in);
    auto profile = seccomp::compact(packaged, "amd64");
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_FALSE(seccomp::compact(packaged, "mips"));
    EXPECT_FALSE(seccomp::compact(nlohmann::json::object(), "amd64"));
    oci::Process plain;
    std::uint64_t base = oci::capability_set(plain);
    // Gives the first rule that names the call and stops there, so the order of the rules matters.
    // A rule without an errno of its own counts as 1, EPERM, and " if" marks one that also looks
    // at the arguments.
    auto verdict = [](const nlohmann::json& section, const std::string& call) -> std::string {
        for (const auto& r : section["syscalls"])
            for (const auto& n : r["names"])
                if (n == call) {
                    std::string v = r["action"] == "SCMP_ACT_ALLOW" ? "allow" : fmt::format("errno {}", r.value("errnoRet", 1));
                    return r.contains("args") ? v + " if" : v;
                }
        return "default";
    };
    auto plain_section = seccomp::section(*profile, base);
    // Bit 21 is CAP_SYS_ADMIN. Both sections come from the same compacted profile, so any
    // difference between them is due to that bit.
    auto admin_section = seccomp::section(*profile, base | (std::uint64_t(1) << 21));
    EXPECT_EQ(plain_section["defaultAction"], "SCMP_ACT_ERRNO");
    EXPECT_EQ(plain_section["defaultErrnoRet"], 1);
    EXPECT_EQ(plain_section["architectures"], nlohmann::json::array({"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"}));
    struct Case {
        std::string call, plain, admin;
    };
    // Without the capability, clone is allowed only for some arguments and clone3 answers 38,
    // ENOSYS. A filter cannot read clone3's flags, which lie behind a pointer, and ENOSYS makes
    // the C library fall back to clone, where they can be checked. EPERM would make starting a
    // thread fail instead.
    for (const auto& c : std::vector<Case>{{"read", "allow", "allow"},
                                          {"keyctl", "default", "default"},
                                          {"add_key", "default", "default"},
                                          {"unshare", "default", "allow"},
                                          {"setns", "default", "allow"},
                                          {"mount", "default", "allow"},
                                          {"clone", "allow if", "allow"},
                                          {"clone3", "errno 38", "allow"},
                                          {"perf_event_open", "default", "allow"},
                                          {"process_vm_readv", "default", "default"},
                                          {"pivot_root", "default", "default"},
                                          {"reboot", "default", "default"},
                                          {"personality", "allow if", "allow if"},
                                          {"vmsplice", "allow", "allow"},
                                          {"arch_prctl", "allow", "allow"},
                                          {"s390_runtime_instr", "default", "default"}}) {
        EXPECT_EQ(verdict(plain_section, c.call), c.plain) << c.call;
        EXPECT_EQ(verdict(admin_section, c.call), c.admin) << c.call << " with CAP_SYS_ADMIN";
    }
    // No rule repeats what the default answers.
    for (const auto& r : plain_section["syscalls"])
        EXPECT_FALSE(r["action"] == "SCMP_ACT_ERRNO" && r.value("errnoRet", 1) == 1) << r;
}

}  // namespace

namespace {

// What a volume takes from the image: everything under the folder as it is, with links copied as
// links and the folder found inside the root however its path or links point; nothing else.
TEST(Copyup, AnEmptyVolumeTakesTheImagesFolderOnce) {
    TempDir t;
    fs::path root = t / "root", data = t / "data";
    fs::create_directories(root / "app/m/sub");
    fs::create_directories(data);
    fs::create_directories(t / "outside");
    std::ofstream(t / "outside/secret") << "host\n";
    std::ofstream(root / "app/m/a") << "one\n";
    std::ofstream(root / "app/m/sub/f") << "deep\n";
    // The owner is set before the mode because Linux clears the setuid bit of an executable when
    // its owner changes. A copy has to keep the same order, or the 04750 checked below would come
    // out as 0750. Giving files to other ids needs root.
    ASSERT_EQ(::chown((root / "app/m/a").c_str(), 1000, 50), 0);
    ASSERT_EQ(::chmod((root / "app/m/a").c_str(), 04750), 0);
    ASSERT_EQ(::setxattr((root / "app/m/a").c_str(), "user.note", "kept", 4, 0), 0);
    ASSERT_EQ(::link((root / "app/m/a").c_str(), (root / "app/m/hard").c_str()), 0);
    fs::create_symlink("/etc/passwd", root / "app/m/abs");
    fs::create_symlink((t / "outside").string(), root / "app/m/out");
    // Copying this by opening it to read would block until a writer came, so it has to be made
    // anew as a fifo.
    ASSERT_EQ(::mkfifo((root / "app/m/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((root / "app/m/sub").c_str(), 01777), 0);
    ASSERT_EQ(::chown((root / "app/m").c_str(), 7, 8), 0);
    // Links that point above the root and out of it: inside the root they lead to /app/m.
    fs::create_symlink("../../../../../../../../app/m", root / "up");
    fs::create_symlink("/app/m", root / "abs_up");

    // Run on each filled folder. It is a lambda so that a failed ASSERT leaves only this check,
    // and the test goes on with the next folder.
    auto check = [&](const fs::path& d) {
        struct stat a{}, h{}, m{};
        ASSERT_EQ(::lstat((d / "a").c_str(), &a), 0);
        ASSERT_EQ(::lstat((d / "hard").c_str(), &h), 0);
        EXPECT_EQ(a.st_mode & 07777, 04750u);
        EXPECT_EQ(a.st_uid, 1000u);
        EXPECT_EQ(a.st_gid, 50u);
        EXPECT_EQ(a.st_ino, h.st_ino) << "a hard link stays one";
        // The value is stored as four bytes without a terminator; the zeros already in the buffer
        // let it be compared as a string.
        char v[8] = {};
        EXPECT_EQ(::getxattr((d / "a").c_str(), "user.note", v, sizeof v), 4);
        EXPECT_STREQ(v, "kept");
        EXPECT_EQ(testing_support::read_text(d / "sub/f"), "deep\n");
        EXPECT_EQ(fs::status(d / "sub").permissions(), fs::perms(01777));
        EXPECT_EQ(fs::read_symlink(d / "abs"), "/etc/passwd");
        EXPECT_EQ(fs::read_symlink(d / "out"), t / "outside");
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(d / "fifo")));
        // The link "out" has to be copied and not followed, so nothing from the folder it names
        // may turn up here.
        EXPECT_FALSE(fs::exists(d / "secret"));
        // The volume's own folder takes the owner of the image's folder, 7:8, which lets a service
        // that owns the folder in the image write to its volume.
        ASSERT_EQ(::stat(d.c_str(), &m), 0);
        EXPECT_EQ(m.st_uid, 7u);
        EXPECT_EQ(m.st_gid, 8u);
    };
    ASSERT_TRUE(copyup::fill(root.string(), "/app/m", data.string()));
    check(data);
    for (const char* target : {"/up", "/abs_up", "/app/../../../app/m/"}) {
        // target[1] is a character and is printed as its number: "via117" for /up and "via97" for
        // the two that begin with "a". Those two share a name, so the folder has to be removed at
        // the end of each pass for the next one to start empty.
        fs::path d = t / ("via" + std::to_string(target[1]));
        fs::create_directories(d);
        auto r = copyup::fill(root.string(), target, d.string());
        ASSERT_TRUE(r) << target << ": " << r.error().text();
        check(d);
        fs::remove_all(d);
    }

    // Filled once: what the volume holds is never touched again.
    fs::remove(data / "a");
    std::ofstream(data / "new") << "two\n";
    ASSERT_TRUE(copyup::fill(root.string(), "/app/m", data.string()));
    EXPECT_FALSE(fs::exists(data / "a"));
    EXPECT_TRUE(fs::exists(data / "new"));
    // Paths the image does not have as folders leave the volume empty.
    for (const char* target : {"/nothing", "/app/m/a", "/app/m/out"}) {
        fs::path d = t / "empty";
        fs::create_directories(d);
        EXPECT_TRUE(copyup::fill(root.string(), target, d.string())) << target;
        EXPECT_TRUE(fs::is_empty(d)) << target;
        fs::remove_all(d);
    }
}

TEST(Net, PlugPlansForANewContainerAndAnAttach) {
    using Mac = std::array<std::uint8_t, 6>;
    // The address ends in 5 but the requested hardware address in 0f, so the test can tell the
    // requested one from the one that would be derived, 02:42:ac:11:00:05.
    net::Attachment a{.bridge = "zbr0", .ip = {172, 17, 0, 5}, .gateway = {172, 17, 0, 1}, .prefix = 16,
                      .opts = {"mac=02:42:ac:11:00:0f", "ip6=fd00::5/64", "gw6=fd00::1"}};
    auto b = net::plug_plan({.host_end = "zvabc", .ifname = "eth0"}, a);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->bridge, "zbr0");
    // The gateway serves twice: as the bridge's own address and as the container's default route.
    EXPECT_EQ(b->bridge_address, (zarv_proto::Ip4{172, 17, 0, 1}));
    EXPECT_EQ(b->prefix, 16);
    EXPECT_EQ(b->mac, (Mac{0x02, 0x42, 0xac, 0x11, 0x00, 0x0f}));
    EXPECT_EQ(b->ip, (zarv_proto::Ip4{172, 17, 0, 5}));
    EXPECT_TRUE(b->loopback);
    EXPECT_EQ(b->route_via, (zarv_proto::Ip4{172, 17, 0, 1}));
    EXPECT_EQ(b->ip6, (net::Ip6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(b->ip6_prefix, 64);
    EXPECT_EQ(b->route6_via, (net::Ip6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

    // Without one asked for, the hardware address follows from the IPv4 address.
    net::Attachment plain{.bridge = "zbr2", .ip = {10, 88, 0, 254}, .gateway = {10, 88, 0, 1}, .prefix = 24};
    auto d = net::plug_plan({.host_end = "zvdef", .ifname = "eth0"}, plain);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->mac, (Mac{0x02, 0x42, 10, 88, 0, 254}));
    EXPECT_EQ(d->route_via, (zarv_proto::Ip4{10, 88, 0, 1}));
    EXPECT_FALSE(d->ip6);
    EXPECT_FALSE(d->route6_via);

    // A second network of a running container: no loopback and no default routes; an internal
    // network without IPv4 gets no address and no hardware address of its own.
    net::Attachment internal{.bridge = "zbr1", .ip = {10, 0, 0, 2}, .prefix = 24,
                             .opts = {"internal=1", "noipv4=1", "gw6=fd00::1"}};
    // The process id marks an attach to a running container. The IPv6 gateway is among the options
    // here, and still no IPv6 route may come of it.
    auto c = net::plug_plan({.host_end = "zvabcx1", .ifname = "eth1", .attach_pid = 42}, internal);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->plug.attach_pid, 42);
    EXPECT_FALSE(c->bridge_address);
    EXPECT_FALSE(c->mac);
    EXPECT_FALSE(c->ip);
    EXPECT_FALSE(c->loopback);
    EXPECT_FALSE(c->route_via);
    EXPECT_FALSE(c->route6_via);
}

TEST(Net, RefusesBadNamesAndAddresses) {
    // The defaults are valid, so each case spoils one value and the error can be about that value
    // alone.
    struct Case {
        std::string bridge = "zbr0", host_end = "zvabc", ifname = "eth0";
        std::vector<std::string> opts;
        std::string error;
    };
    // Errors quote the refused value with newlines and quotes escaped, so a message stays on one
    // line. Values have to match to their last character: a good address with more text behind it
    // is refused. An IPv6 address needs its prefix length, at most 128, while a gateway takes
    // none. Interface names end at 15 characters, the kernel's limit.
    const std::vector<Case> cases = {
        {.opts = {"mac=02:42:ac:11:00:05\nlink delete zbr0"}, .error = "invalid MAC address \"02:42:ac:11:00:05\\nlink delete zbr0\""},
        {.opts = {"mac=02:42:ac:11:00:5"}, .error = "invalid MAC address \"02:42:ac:11:00:5\""},
        {.opts = {"mac=02:42:ac:11:00:0g"}, .error = "invalid MAC address \"02:42:ac:11:00:0g\""},
        {.opts = {"mac=02-42-ac-11-00-05"}, .error = "invalid MAC address \"02-42-ac-11-00-05\""},
        {.opts = {"ip6=fd00::5/64 dev lo"}, .error = "invalid IPv6 address \"fd00::5/64 dev lo\""},
        {.opts = {"ip6=fd00::5"}, .error = "invalid IPv6 address \"fd00::5\""},
        {.opts = {"ip6=fd00::5/129"}, .error = "invalid IPv6 address \"fd00::5/129\""},
        {.opts = {"ip6=fd00::zz/64"}, .error = "invalid IPv6 address \"fd00::zz/64\""},
        {.opts = {"gw6=fd00::1#"}, .error = "invalid IPv6 gateway \"fd00::1#\""},
        {.opts = {"gw6=10.0.0.1"}, .error = "invalid IPv6 gateway \"10.0.0.1\""},
        {.bridge = "br0 up\nnetns", .error = "invalid bridge name \"br0 up\\nnetns\""},
        {.bridge = "", .error = "invalid bridge name \"\""},
        {.host_end = "zv\"x", .error = "invalid interface name \"zv\\\"x\""},
        {.ifname = "a-name-longer-than-15", .error = "invalid interface name \"a-name-longer-than-15\""},
    };
    for (const auto& c : cases) {
        net::Attachment a{.bridge = c.bridge, .ip = {10, 0, 0, 2}, .gateway = {10, 0, 0, 1}, .prefix = 24, .opts = c.opts};
        auto b = net::plug_plan({.host_end = c.host_end, .ifname = c.ifname}, a);
        ASSERT_FALSE(b) << c.error;
        EXPECT_EQ(b.error().text(), c.error);
    }
}

}  // namespace

namespace {

// Started by hand on a host, the agent would mount over its /proc, /run and /tmp and rename it.
TEST(ReplyOrder, RepliesLeaveInTheOrderOfTheRequestsWhoeverFinishesFirst) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The link writes to the guest end and the test reads from the host end. Nothing is read until
    // the threads are done, so the 19 small frames have to fit in the socket's buffer; many more
    // jobs could make a send block.
    util::UniqueFd host(sv[0]), guest(sv[1]);
    link::set_fd(guest.get());
    // Places in request order: 0 is answered on the main thread, 1..8 on threads of their own that
    // finish in reverse, 9 gives its place up without a reply, 10 is answered last; events
    // (frames sent with no place held) go out at once.
    constexpr std::uint32_t jobs = 8;
    std::vector<std::thread> threads;
    std::atomic<std::uint32_t> turn{jobs};  // the thread whose turn it is to finish
    {
        ASSERT_TRUE(link::send(proto::InputConsumed{.id = "x", .bytes = 100}));
        link::Place first = link::Place::next();
        // The main thread holds the first place but sends its reply only after joining the others.
        // Their sends must therefore return while place 0 is still open, with the replies kept
        // back; a send that waited for its turn would hang the test at the join.
        first.hold();
        std::vector<link::Place> places;
        for (std::uint32_t i = 1; i <= jobs; ++i) places.push_back(link::Place::next());
        link::Place skipped = link::Place::next();
        link::Place last = link::Place::next();
        for (std::uint32_t i = 1; i <= jobs; ++i) {
            threads.emplace_back([i, &turn, place = std::move(places[i - 1])]() mutable {
                // Thread 8 goes first and each one hands over to the number below. wait returns
                // once the value differs from the one last seen, which may be another thread's
                // turn, so the loop looks again.
                for (auto now = turn.load(); now != i; now = turn.load()) turn.wait(now);
                place.hold();
                EXPECT_TRUE(link::send(proto::Pong{.value = i}));
                // A second frame on the same thread is an event, not a reply.
                EXPECT_TRUE(link::send(proto::InputConsumed{.id = "x", .bytes = i}));
                turn = i - 1;
                // Wakes all the waiting threads, because waking just one could pick a thread whose
                // turn it is not and leave the right one asleep.
                turn.notify_all();
            });
        }
        // Without this the last reply would wait behind a place that never gets one.
        skipped.end();
        for (auto& t : threads) t.join();
        ASSERT_TRUE(link::send(proto::Pong{.value = 0}));
        last.hold();
        ASSERT_TRUE(link::send(proto::Pong{.value = jobs + 1}));
    }
    // The link's descriptor is shared by the whole process, so it is taken back before the socket
    // closes. Closing the guest end is what gives the reading loop below its end of stream.
    link::set_fd(-1);
    guest.reset();
    std::vector<std::uint64_t> pongs, consumed;
    std::string frame;
    while (proto::read_frame(host.get(), frame)) {
        auto m = proto::decode(frame);
        ASSERT_TRUE(m);
        if (auto* p = std::get_if<proto::Pong>(&static_cast<const proto::MsgVariant&>(*m))) pongs.push_back(p->value);
        if (auto* c = std::get_if<proto::InputConsumed>(&static_cast<const proto::MsgVariant&>(*m)))
            consumed.push_back(c->bytes);
    }
    std::vector<std::uint64_t> want;
    // Values 0 to 9 in order, although the threads finished from 8 down to 1. The last reply has
    // value 9 but held place 10, as the place before it was given up.
    for (std::uint32_t i = 0; i <= jobs + 1; ++i) want.push_back(i);
    EXPECT_EQ(pongs, want);
    // The events went out as they were sent: the main thread's first, then one per thread as it
    // finished.
    std::vector<std::uint64_t> sent{100};
    // Each thread sends its event before passing the turn on, so the order is certain: 100, then 8
    // down to 1.
    for (std::uint32_t i = jobs; i >= 1; --i) sent.push_back(i);
    EXPECT_EQ(consumed, sent);
}

// The child starts in the test's own mount namespace, so a mount made by it would show up in this
// process's mountinfo. Comparing the list before and after shows that the refusal comes ahead of
// any mounting, which the exit status alone would not.
TEST(AgentProgram, RefusesToRunAsAnythingButTheGuestsInit) {
    std::string before = util::read_file("/proc/self/mountinfo").value_or("");
    auto r = util::run_capture({ZARV_BINARY_DIR "/zarv-agent"}, false, true, true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(WIFEXITED(r->wait_status) && WEXITSTATUS(r->wait_status) == 2) << r->wait_status;
    EXPECT_NE(r->err.find("runs only as the guest's init"), std::string::npos) << r->err;
    EXPECT_EQ(util::read_file("/proc/self/mountinfo").value_or(""), before);
}

}  // namespace
