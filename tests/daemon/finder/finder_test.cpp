// The Finder share: the socket's folder and file, the peer check, and the mount's outcomes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/flavor.hpp"
#include "daemon/finder/finder.hpp"
#include "daemon/nfs/nfs_support.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace nfs = zarv::daemon::nfs;
using zarv::daemon::FinderConfig;
using zarv::daemon::start_finder;
using namespace nfs_test;
using testing_support::TempDir;

// Uses lstat, so a symbolic link is reported as a link and not as what it points to. The struct
// starts zeroed, so a failed call gives 0, which matches none of the modes the tests expect. The
// result holds the file type and the permission bits together; callers that want only the latter
// mask it with 07777.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

// True only for a full exchange: a null call (procedure 0) to the NFS program 100003, version 3,
// must come back accepted with status 0. No reply counts as false.
bool answers(const fs::path& socket) {
    RpcClient c = RpcClient::connect(socket);
    auto reply = c.roundtrip(call(3, 100003, 3, 0, ""));
    return reply && accepted(*reply).accept == 0;
}

// Each line of /proc/filesystems ends in a tab, the name and a newline. Searching with both ends
// included keeps names such as nfs4 or nfsd from matching. If the file cannot be read the string
// is empty and the answer is false.
bool kernel_has_nfs() {
    std::ifstream in("/proc/filesystems");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.find("\tnfs\n") != std::string::npos;
}

TEST(Finder, ServesWithoutMountingWhenTold) {
    TempDir home;
    auto out = start_finder(std::make_shared<FolderSource>(), FinderConfig{home.path(), true});
    ASSERT_TRUE(out.server) << out.server_error.value_or("");
    fs::path socket = nfs::socket_path(home.path());
    EXPECT_EQ(socket, home / std::string(zarv::flavor::STATE_DIR.get()) / "files" / "nfs.sock");
    EXPECT_EQ(out.server->path(), socket);
    // The whole mode is compared, so any extra permission bit fails the test, and so does a file
    // that is not a socket.
    EXPECT_EQ(mode_of(socket), S_IFSOCK | 0600);
    EXPECT_EQ(mode_of(socket.parent_path()), S_IFDIR | 0700);
    // Being told not to mount is not a failure: no error is set, and the mount point is not even
    // created.
    EXPECT_FALSE(out.mount_error);
    EXPECT_FALSE(out.mounted);
    EXPECT_FALSE(fs::exists(nfs::mount_point(home.path())));
    EXPECT_TRUE(answers(socket));
}

TEST(Finder, AFailedMountLeavesTheServerRunning) {
    // With an NFS client in the kernel the mount could get further than the error expected below.
    if (kernel_has_nfs()) GTEST_SKIP() << "this kernel has an NFS client";
    TempDir home;
    auto out = start_finder(std::make_shared<FolderSource>(), FinderConfig{home.path(), false});
    ASSERT_TRUE(out.server);
    EXPECT_FALSE(out.mounted);
    EXPECT_EQ(out.mount_error.value_or(""), "mount_nfs failed: this kernel has no NFS client");
    // The mount point is made before the mount is tried, and it stays behind when the mount fails.
    EXPECT_TRUE(fs::is_directory(nfs::mount_point(home.path())));
    EXPECT_EQ(nfs::mount_point(home.path()), home / std::string(zarv::flavor::DISPLAY.get()));
    EXPECT_TRUE(answers(nfs::socket_path(home.path())));
}

TEST(Finder, AHomeWithACommaCannotBeMounted) {
    TempDir tmp;
    // Mount options are separated by commas, so a comma inside the path would cut the port= value
    // in two.
    fs::path home = tmp / "a,b";
    fs::create_directories(home);
    auto out = start_finder(std::make_shared<FolderSource>(), FinderConfig{home, false});
    ASSERT_TRUE(out.server);
    EXPECT_EQ(out.mount_error.value_or(""), "the files socket's path cannot be passed to mount_nfs");
    // Only the mount depends on the path's spelling; the socket in the same folder still serves.
    EXPECT_TRUE(answers(nfs::socket_path(home)));
    // The one socket path fills both port and mountport, so NFS calls and mount calls go to the
    // same listener.
    EXPECT_EQ(nfs::mount_options("/h/.zarv/files/nfs.sock").value(),
              "vers=3,proto=ticotsord,port=/h/.zarv/files/nfs.sock,mountport=/h/.zarv/files/nfs.sock,"
              "rdonly,nolocks,soft,intr,timeo=10,retrans=2,noac");
    // The byte 0xff cannot occur in UTF-8, and such a path gives no options at all.
    EXPECT_FALSE(nfs::mount_options("/h/\xff/nfs.sock").has_value());
}

TEST(Finder, AStaleSocketFileIsReplaced) {
    TempDir home;
    fs::path socket = nfs::socket_path(home.path());
    {
        // The inner scope destroys the first server. Its socket file outlives it, and a plain bind
        // to an existing path fails with EADDRINUSE, so the next start has to clear the path
        // first.
        auto first = start_finder(std::make_shared<FolderSource>(), FinderConfig{home.path(), true});
        ASSERT_TRUE(first.server);
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));  // left behind, nobody listening
    auto again = start_finder(std::make_shared<FolderSource>(), FinderConfig{home.path(), true});
    ASSERT_TRUE(again.server) << again.server_error.value_or("");
    EXPECT_TRUE(answers(socket));

    // The server goes first, so that nothing holds the path when an ordinary file is put there.
    // The third start must replace that file just as it replaced the dead socket.
    again.server.reset();
    fs::remove(socket);
    std::ofstream(socket) << "not a socket";
    auto third = start_finder(std::make_shared<FolderSource>(), FinderConfig{home.path(), true});
    ASSERT_TRUE(third.server) << third.server_error.value_or("");
    EXPECT_TRUE(answers(socket));
}

TEST(Finder, SetUpFailuresTurnFilesOff) {
    TempDir home;
    // Without a home folder there is no place for the socket, so the server itself is refused, not
    // only the mount.
    auto out = start_finder(std::make_shared<FolderSource>(), FinderConfig{std::nullopt, false});
    EXPECT_FALSE(out.server);
    EXPECT_EQ(out.server_error.value_or(""), "HOME is not set");

    // A link in place of the folder: its target is left alone.
    TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0755);
    fs::path files = nfs::socket_path(home.path()).parent_path();
    fs::create_directories(files.parent_path());
    // The target was given 0755 above. The real folder would be set to 0700, so a start that
    // followed the link would show up as a changed mode or as a socket inside the target.
    fs::create_directory_symlink(elsewhere.path(), files);
    out = start_finder(std::make_shared<FolderSource>(), FinderConfig{home.path(), true});
    EXPECT_FALSE(out.server);
    EXPECT_EQ(out.server_error.value_or(""), files.string() + ": not a folder");
    EXPECT_EQ(mode_of(elsewhere.path()) & 07777, 0755u);
    EXPECT_FALSE(fs::exists(elsewhere / "nfs.sock"));
}

TEST(Finder, AFolderOfAnotherUserTurnsFilesOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to hand the folder to another user";
    TempDir home;
    fs::path files = nfs::socket_path(home.path()).parent_path();
    fs::create_directories(files);
    ::chmod(files.c_str(), 0755);
    // The test runs as user 0 here, so any other id makes the folder foreign. The check must come
    // before the mode is touched, which the last expectation confirms.
    ASSERT_EQ(::chown(files.c_str(), 65534, 65534), 0);
    auto out = start_finder(std::make_shared<FolderSource>(), FinderConfig{home.path(), true});
    EXPECT_FALSE(out.server);
    EXPECT_EQ(out.server_error.value_or(""), files.string() + " belongs to another user");
    EXPECT_EQ(mode_of(files) & 07777, 0755u) << "another user's folder keeps its mode";
}

TEST(Finder, OnlyTheUserAndTheSuperuserAreServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to connect as another user";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::path socket = dir / "nfs.sock";
    // The listener is started directly, without start_finder, so the folder keeps its 0755 and
    // another user can reach the socket through it.
    auto server = nfs::Listener::start(socket, std::make_shared<FolderSource>(), std::make_shared<nfs::Handles>());
    ASSERT_TRUE(server.has_value());
    // Open to everyone at the file level, so that only the peer check stands in the way.
    ::chmod(socket.c_str(), 0666);
    EXPECT_TRUE(answers(socket));

    std::string rec = call(8, 100003, 3, 0, "");
    // Over a stream each RPC record is preceded by four big-endian bytes: the top bit marks the
    // last fragment, the other 31 bits give its length.
    std::string frame = be32(0x80000000U | static_cast<std::uint32_t>(rec.size())) + rec;
    // The child gives up its rights for good, so the parent stays the superuser for the checks
    // that follow.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to change first: once the user is no longer the superuser, setgid would be
        // refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        timeval limit{30, 0};  // a served call is answered at once; never hang the test
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The server may close a refused peer before the call is written: no SIGPIPE for that.
        (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        // Only received bytes count as an answer. A closed connection, a reset or a timeout all
        // make read return 0 or less, and the child exits with 0.
        char b[64];
        ::_exit(::read(fd, b, sizeof b) > 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 3, 4: the test could not connect as another user";
    EXPECT_TRUE(answers(socket)) << "the server goes on";

    // Both ends of the pair belong to this process, so the peer's user is the test's own and has
    // to be allowed.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    util::UniqueFd a(pair[0]), b(pair[1]);
    EXPECT_TRUE(nfs::peer_allowed(a.get()));
}

// The daemon's entry, in a child so that its server lives and dies with it; the outcome is in
// the child's log.
std::string finder_log(const fs::path& home, std::optional<std::string> no_finder) {
    // HOME and ZARV_NO_FINDER are changed in the child only, so the parent's environment stays as
    // it was for other tests.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        // An empty string still sets the variable, while nullopt removes it. The difference
        // decides whether the mount is skipped.
        if (no_finder) ::setenv("ZARV_NO_FINDER", no_finder->c_str(), 1);
        else ::unsetenv("ZARV_NO_FINDER");
        zarv::daemon::finder(std::make_shared<FolderSource>());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A log that was never written reads as an empty string, which then fails the caller's search
    // for a message.
    std::ifstream in(home / std::string(zarv::flavor::STATE_DIR.get()) / "logs" / "cli.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Finder, TheDaemonEntryLogsItsOutcome) {
    TempDir a;
    std::string skipped = finder_log(a.path(), "");
    EXPECT_NE(skipped.find(R"("msg":"container files over NFS","fields":{"at":)"), std::string::npos) << skipped;
    EXPECT_EQ(skipped.find("Finder"), std::string::npos) << "an empty ZARV_NO_FINDER still skips the mount";

    if (kernel_has_nfs()) return;
    TempDir b;
    std::string failed = finder_log(b.path(), std::nullopt);
    EXPECT_NE(failed.find(R"("level":"warn")"), std::string::npos) << failed;
    EXPECT_NE(failed.find(R"("msg":"Finder mount failed","fields":{"error":"mount_nfs failed: this kernel has no NFS client","nfs":)"),
              std::string::npos)
        << failed;

    TempDir c;
    // An ordinary file takes the name of the socket's folder, so the set-up fails before any
    // server exists and the log must say that files are off.
    fs::path files = nfs::socket_path(c.path()).parent_path();
    fs::create_directories(files.parent_path());
    std::ofstream(files) << "a file where the folder goes";
    std::string off = finder_log(c.path(), "1");
    EXPECT_NE(off.find(R"("msg":"container files off","fields":{"error":)"), std::string::npos) << off;
}

}  // namespace
