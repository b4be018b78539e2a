// The server end to end through Debian's libnfs tools over a loopback bridge.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/finder/finder.hpp"
#include "daemon/nfs/nfs_support.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace nfs = zarv::daemon::nfs;
using namespace nfs_test;
using testing_support::run;
using testing_support::TempDir;

// Runs the nfs-ls, nfs-cat and nfs-cp command line clients against a listener and checks their
// exit status, output and error text. A test builds a Served, writes folders below its temporary
// directory and registers them with the FolderSource it shares with the listener; the registered
// name, not the folder's name on disk, then appears at the top of the export. The clients are
// separate processes that come in through the TCP bridge, so a URL can be formed only after the
// bridge exists.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Members are destroyed in reverse order: the bridge goes first, then the listener, and the
// directory that holds the socket goes last. Keep that order when adding a member.
struct Served {
    TempDir dir;
    std::shared_ptr<FolderSource> files = std::make_shared<FolderSource>();
    std::unique_ptr<nfs::Listener> server;
    std::unique_ptr<TcpBridge> bridge;

    Served() {
        // The listener shares ownership of the same source the tests hold, which is why folders
        // added after the start are still served.
        auto l = nfs::Listener::start(dir / "nfs.sock", files, std::make_shared<nfs::Handles>());
        // An ASSERT cannot be used in a constructor, so a failed start is recorded here, server
        // stays null and the test body goes on.
        EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().text());
        if (l) server = std::move(*l);
        bridge = std::make_unique<TcpBridge>(dir / "nfs.sock");
    }
    // Builds the path without creating it; a test has to make the folder itself before it
    // registers it.
    fs::path root(const std::string& name) { return dir / "roots" / name; }
    std::string url(const std::string& path) { return nfs_url(bridge->port(), path); }
};

// The names nfs-ls prints, one per line ("-rw-r--r-- 1 0 0 5 name").
std::vector<std::string> listed_names(const std::string& out) {
    std::vector<std::string> names;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Whatever follows the last space is taken as the name, so test files need names without
        // spaces: "my file" would come back as "file".
        auto sp = line.rfind(' ');
        if (sp != std::string::npos) names.push_back(line.substr(sp + 1));
    }
    return names;
}

TEST(NfsTools, ListsRunningContainersAndTheirFiles) {
    Served s;
    write_file(s.root("c1") / "etc" / "hostname", "web-1\n");
    write_file(s.root("c1") / "readme.txt", "hello");
    fs::create_directories(s.root("c2"));
    fs::create_directories(s.root("c3"));
    s.files->add("c1aaaa", "web", s.root("c1"));
    s.files->add("c2bbbb", "db", s.root("c2"));
    // The false marks this container as not running: it must be absent from the root listing, and
    // asking for its path must fail.
    s.files->add("c3cccc", "stopped", s.root("c3"), false);

    auto root = run({"/usr/bin/nfs-ls", s.url("/")});
    ASSERT_EQ(root.status, 0) << root.err;
    auto names = listed_names(root.out);
    // Sorting keeps the check independent of the order in which the server returns entries.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"db", "web"})) << root.out;

    auto web = run({"/usr/bin/nfs-ls", s.url("/web")});
    ASSERT_EQ(web.status, 0) << web.err;
    names = listed_names(web.out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"etc", "readme.txt"})) << web.out;
    // Read-only whatever the file's own mode.
    EXPECT_NE(web.out.find("-r--r--r--"), std::string::npos) << web.out;
    EXPECT_NE(web.out.find("dr-xr-xr-x"), std::string::npos) << web.out;

    auto missing = run({"/usr/bin/nfs-ls", s.url("/stopped")});
    EXPECT_NE(missing.status, 0) << missing.out;
}

TEST(NfsTools, CatReadsFilesBelowContainers) {
    Served s;
    std::string big(1500000, '\0');
    // The text repeats every 26 bytes (a, h, o, v, c, ...). No power of two is a multiple of 26,
    // so a block delivered at an offset wrong by 4096, say, would not match.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
    write_file(s.root("c1") / "etc" / "hostname", "web-1\n");
    write_file(s.root("c1") / "big.bin", big);
    write_file(s.root("c1") / "empty", "");
    s.files->add("c1aaaa", "web", s.root("c1"));

    struct Case {
        std::string path;
        std::string want;
    };
    // The empty file must succeed with no output; the status is what tells it apart from a failed
    // read.
    for (const Case& c : {Case{"/web/etc/hostname", "web-1\n"}, Case{"/web/big.bin", big}, Case{"/web/empty", ""}}) {
        auto r = run({"/usr/bin/nfs-cat", s.url(c.path)});
        EXPECT_EQ(r.status, 0) << c.path << ": " << r.err;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing 1.5 MB of text; the size is
        // reported instead.
        EXPECT_TRUE(r.out == c.want) << c.path << ": got " << r.out.size() << " bytes";
    }
    auto missing = run({"/usr/bin/nfs-cat", s.url("/web/etc/nothing")});
    EXPECT_NE(missing.status, 0);
}

TEST(NfsTools, WritingFailsAsReadOnly) {
    Served s;
    write_file(s.root("c1") / "existing", "keep me");
    s.files->add("c1aaaa", "web", s.root("c1"));
    TempDir local;
    write_file(local / "new.txt", "new content");

    // One destination would create a file and the other would overwrite one, so both ways of
    // writing are covered.
    for (const char* dest : {"/web/new.txt", "/web/existing"}) {
        auto r = run({"/usr/bin/nfs-cp", (local / "new.txt").string(), s.url(dest)}, {}, {}, std::chrono::seconds(30));
        EXPECT_NE(r.status, 0) << dest;
        // A nonzero status alone could come from a wrong path or a lost connection; the error name
        // pins the reason.
        EXPECT_NE(r.err.find("NFS3ERR_ROFS"), std::string::npos) << dest << ": " << r.err;
    }
    // Looks at the disk itself, to show that the refused copies neither created the new file nor
    // truncated the old one.
    EXPECT_FALSE(fs::exists(s.root("c1") / "new.txt"));
    std::ifstream in(s.root("c1") / "existing");
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "keep me");
}

TEST(NfsTools, ListsAFolderOfTwentyThousandFiles) {
    Served s;
    fs::path many = s.root("c1") / "many";
    fs::create_directories(many);
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i) {
        auto p = many / fmt::format("file-with-a-longish-name-{:05}", i);
        ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    s.files->add("c1aaaa", "web", s.root("c1"));

    auto r = run({"/usr/bin/nfs-ls", s.url("/web/many")}, {}, {}, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.err;
    auto names = listed_names(r.out);
    // Must stop the test on a mismatch, because front() and back() below are undefined on an empty
    // list.
    ASSERT_EQ(names.size(), static_cast<std::size_t>(count));
    std::sort(names.begin(), names.end());
    // Duplicates are neighbours once sorted. Together with the count this shows 20000 distinct
    // names, and the five-digit padding makes text order equal number order for the two checks
    // that follow.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name came twice";
    EXPECT_EQ(names.front(), "file-with-a-longish-name-00000");
    EXPECT_EQ(names.back(), "file-with-a-longish-name-19999");
    // One fetch from the source per directory walk.
    EXPECT_LE(s.files->list_calls(), 2);
}

}  // namespace

namespace {

TEST(NfsTools, ClientsAtTheSameTime) {
    Served s;
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 50; ++i)
            write_file(s.root(fmt::format("c{}", c)) / "d" / fmt::format("f{}", i), fmt::format("{}:{}", c, i));
        s.files->add(fmt::format("id{}", c), fmt::format("box{}", c), s.root(fmt::format("c{}", c)));
    }
    std::vector<std::thread> clients;
    // One slot per thread, sized before the threads start, so they write without a lock. The main
    // thread reads the slots after the joins.
    std::vector<std::string> problems(12);
    for (int t = 0; t < 12; ++t) {
        clients.emplace_back([&, t] {
            // Four clients share a container: client 7 gets c = 1, lists /box1/d and expects "1:7"
            // from f7. Client numbers stay below 50, so the file exists.
            int c = t % 3;
            auto ls = run({"/usr/bin/nfs-ls", s.url(fmt::format("/box{}/d", c))});
            if (ls.status != 0 || listed_names(ls.out).size() != 50) problems[t] += "ls: " + ls.err;
            auto cat = run({"/usr/bin/nfs-cat", s.url(fmt::format("/box{}/d/f{}", c, t))});
            if (cat.out != fmt::format("{}:{}", c, t)) problems[t] += "cat: " + cat.out + cat.err;
        });
    }
    for (auto& t : clients) t.join();
    for (int t = 0; t < 12; ++t) EXPECT_EQ(problems[t], "") << "client " << t;
}

}  // namespace
