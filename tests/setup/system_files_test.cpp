// The resolver file, the /var/run/docker.sock link with its boot hook, and the Testcontainers file,
// under a temporary system root, HOME and TMPDIR.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/flavor.hpp"
#include "net/dns.hpp"
#include "platform/launchctl.hpp"
#include "setup/admin.hpp"
#include "setup/command.hpp"
#include "setup/system_files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace setup = zarv::setup;
using setup::SockOwner;
using setup::Wish;
using testing_support::EnvGuard;
using testing_support::TempDir;
using testing_support::write_file;

// An unreadable or missing file gives nullopt, while an empty file gives an empty string. The
// tables below rely on that difference to say "no file is left" in the same comparison that checks
// a file's text.
std::optional<std::string> text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at the entry itself through symlink_status, so a dangling link counts as present. Plain
// fs::exists would follow the link and report the engine's link as absent, because these tests
// create no file at the engine path.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Gives the link's stored text without resolving it. A missing entry or one that is no link gives
// an empty path, so a comparison with the engine path then fails instead of throwing.
std::string link_of(const fs::path& p) {
    std::error_code ec;
    return fs::read_symlink(p, ec).string();
}

// The mode of the entry itself, so that a link in place of a file shows.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    // The mask drops the file type and keeps the permission, set-id and sticky bits. A missing
    // entry gives 0, which cannot pass for the 0644 the tests expect.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A unix socket bound and listening at `p`: its descriptor, or -1.
int listen_at(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= because sun_path must also hold the closing NUL: on Linux it has 108
    // bytes, so a path of 107 still fits and one of 108 is refused.
    if (fd < 0 || p.string().size() >= sizeof addr.sun_path) return -1;
    // copy_n writes no terminator; the zeroed addr supplies it, which holds because the length was
    // checked first.
    std::copy_n(p.c_str(), p.string().size(), addr.sun_path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    // The socket answers just as long as this descriptor is open, so the caller keeps it through
    // the check and closes it afterwards.
    return fd;
}

// The resolver file byte for byte. It serves both as the expected result of an install and as the
// starting file that counts as already in place, so a change of the installed text has to be made
// here too.
const std::string RESOLVER_TEXT =
    "# Zarv: container names (zarv setup --uninstall removes this)\nnameserver 127.0.0.1\nport 53535\n";
// What domains() prints on success, whether it installed something or found the resolver file in
// place.
const std::string NAMES_LINE = "containers answer at http://<name>.zarv.internal\n";

// Names with a space and a single quote, so that every path in a script must be quoted.
class SystemFiles : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it in declaration order, and the
    // guards, declared last, are destroyed before it.
    TempDir tmp;
    fs::path root = tmp / "sys root's";
    fs::path home = tmp / "home";
    fs::path tmpdir = tmp / "tmp";
    // The socket path Zarv is told to use. Its folder is made in SetUp but the socket is not, so a
    // link to it dangles and must still be recognised as ours.
    fs::path engine = tmp / "it's zarv/run/docker.sock";
    fs::path sock = root / "var/run/docker.sock";
    fs::path plist = root / "Library/LaunchDaemons/dev.zarv.docker-socket.plist";
    fs::path resolver = root / "etc/resolver/zarv.internal";
    fs::path tc = home / ".testcontainers.properties";
    // The guards are built before SetUp runs, so the code under test sees the temporary tree from
    // its first call and not the machine's own files.
    EnvGuard root_guard{"ZARV_SYSROOT", root.string()};
    EnvGuard home_guard{"HOME", home.string()};
    EnvGuard tmp_guard{"TMPDIR", tmpdir.string()};
    EnvGuard sock_guard{"ZARV_SOCKET", engine.string()};
    // Unset by default, so a value inherited from the caller's shell cannot decide a test. Tests
    // that want a refusal put a second guard with "cancel" over this one.
    EnvGuard prompt_guard{"ZARV_ADMIN_PROMPT", std::nullopt};

    void SetUp() override {
        // etc/resolver and Library/LaunchDaemons are left out on purpose of this list: the install
        // has to cope with a system root that lacks them.
        for (const auto& d : {root / "var/run", home, tmpdir, engine.parent_path()}) fs::create_directories(d);
    }
    // A Testcontainers file in the form Zarv writes: the marker line, then one docker.host line.
    // The engine is a parameter so that a test can start from a stale address.
    std::string ours_tc(const fs::path& e) const {
        return std::string(setup::TESTCONTAINERS_MARKER) + "\ndocker.host=unix://" + e.string() + "\n";
    }
    // TMPDIR points at this folder, so a temporary copy left behind by a successful, failed or
    // cancelled run shows up here.
    bool tmp_empty() const { return fs::is_empty(tmpdir); }
};

// Ownership is judged by where a link points, then by whether its target exists. A link to the
// engine is ours even when written with a doubled slash; a dangling link elsewhere leaves the path
// free, except one into Docker's folder while Docker's app is installed, since its engine may
// merely be stopped.
TEST_F(SystemFiles, SockOwnerOfThePath) {
    // No case creates this target, so the links to it dangle and the installed app alone decides
    // the answer.
    const fs::path docker_target = home / ".docker/run/docker.sock";
    const fs::path elsewhere = tmp / "elsewhere.sock";
    // Declared outside the table because the descriptor has to outlive the lambda that opens it;
    // closed earlier, the path would no longer have a listener when it is examined.
    int listening = -1;
    struct Case {
        const char* what;
        std::function<void()> make;
        // The second field names who holds the path: the link's target, or /var/run/docker.sock
        // itself when something other than a link is there. It is empty for Free and Ours.
        SockOwner want;
    } cases[] = {
        {"nothing", [] {}, {SockOwner::Free, ""}},
        {"link to the engine", [&] { fs::create_symlink(engine, sock); }, {SockOwner::Ours, ""}},
        {"link to the engine, other spelling",
         [&] { fs::create_symlink(engine.parent_path().string() + "//docker.sock", sock); }, {SockOwner::Ours, ""}},
        {"link to something that exists",
         [&] {
             // The target has to exist here. Without it this would be the dangling case that
             // follows, which counts as free.
             write_file(elsewhere, "");
             fs::create_symlink(elsewhere, sock);
         },
         {SockOwner::Other, elsewhere.string()}},
        {"dangling link elsewhere", [&] { fs::create_symlink(elsewhere, sock); }, {SockOwner::Free, ""}},
        {"dangling into Docker's folder with its app",
         [&] {
             fs::create_directories(root / "Applications/Docker.app");
             fs::create_symlink(docker_target, sock);
         },
         {SockOwner::Other, docker_target.string()}},
        {"dangling into Docker's folder without its app", [&] { fs::create_symlink(docker_target, sock); },
         {SockOwner::Free, ""}},
        {"dangling into Docker's folder with another engine's app",
         [&] {
             fs::create_directories(root / "Applications/OrbStack.app");
             fs::create_symlink(docker_target, sock);
         },
         {SockOwner::Free, ""}},
        {"a regular file", [&] { write_file(sock, "x"); }, {SockOwner::Other, "/var/run/docker.sock"}},
        {"a listening socket", [&] { listening = listen_at(sock); }, {SockOwner::Other, "/var/run/docker.sock"}},
    };
    for (const auto& c : cases) {
        // fs::remove takes away the link and not its target, and a missing path is no error, so
        // the same reset works after each kind of entry.
        fs::remove(sock);
        // Left over from the earlier case, this file would turn the dangling link into one that
        // resolves, and Other would be reported where Free is expected.
        fs::remove(elsewhere);
        fs::remove_all(root / "Applications");
        c.make();
        EXPECT_EQ(setup::docker_sock(engine), c.want) << c.what;
    }
    // Shows that the last case really had a listener. Had bind failed with nothing at the path,
    // the mismatch above would look like a fault in docker_sock rather than in the setup.
    ASSERT_GE(listening, 0);
    ::close(listening);
}

// The file counts as Zarv's when it holds the marker, docker.host and otherwise just comments or
// blank lines; one further property makes it the user's, and then neither wish touches it. The
// returned flag tells whether Zarv's file is in place afterwards, so a removal gives false, also
// when there was nothing to remove.
TEST_F(SystemFiles, TestcontainersFileRules) {
    // Differs from the fixture's engine, so that a write which kept the old address would be
    // noticed.
    const fs::path old_engine = tmp / "old.sock";
    // The marker alone does not make the file ours: the ryuk.disabled line is the user's setting
    // and would be lost in a rewrite.
    const std::string user = std::string(setup::TESTCONTAINERS_MARKER) + "\ndocker.host=unix:///x\nryuk.disabled=true\n";
    const std::string commented = ours_tc(old_engine) + "# a comment\n   \n";
    struct Case {
        // nullopt stands for no file at all, before the call here and after it in the last field.
        std::optional<std::string> before;
        Wish wish;
        bool want;
        std::optional<std::string> after;
    } cases[] = {
        {std::nullopt, Wish::write, true, ours_tc(engine)},
        {std::nullopt, Wish::remove, false, std::nullopt},
        {commented, Wish::write, true, ours_tc(engine)},
        {commented, Wish::remove, false, std::nullopt},
        {user, Wish::write, false, user},
        {user, Wish::remove, false, user},
        {"docker.host=unix:///x\n", Wish::write, false, "docker.host=unix:///x\n"},
    };
    for (const auto& c : cases) {
        // Clears the previous row's result, or a row that starts without a file would inherit one.
        fs::remove(tc);
        if (c.before) write_file(tc, *c.before);
        auto got = setup::testcontainers(engine, c.wish);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.want) << c.before.value_or("(none)");
        EXPECT_EQ(text_of(tc), c.after) << c.before.value_or("(none)");
    }
    // Unsets HOME over the fixture's guard until the test ends. Without a home there is no path to
    // write to, and the call must return an error instead of picking a place.
    EnvGuard no_home{"HOME", std::nullopt};
    auto got = setup::testcontainers(engine, Wish::write);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "HOME is not set");
}

// The fallback both settles the Testcontainers file and returns the line for the user. On a free
// path it refreshes a file of ours, or points to DOCKER_HOST when the file is the user's. When the
// path is ours or another engine's, a file of ours is removed.
TEST_F(SystemFiles, FallbackTextAndFile) {
    // Messages name the real path, without the temporary system root in front of it.
    const std::string S = "/var/run/docker.sock";
    const std::string user = std::string(setup::TESTCONTAINERS_MARKER) + "\nryuk.disabled=true\n";
    const fs::path other = tmp / "other.sock";
    // Makes the link's target exist; a dangling link would count as a free path and give the first
    // message.
    write_file(other, "");
    struct Case {
        std::function<void()> make;
        std::optional<std::string> before;
        std::string want;
        std::optional<std::string> after;
    } cases[] = {
        {[] {}, ours_tc(tmp / "old.sock"),
         S + " is not Zarv's yet (`zarv setup --docker-socket` asks for the password); Testcontainers finds Zarv "
             "through ~/.testcontainers.properties",
         ours_tc(engine)},
        {[] {}, user,
         S + " is not Zarv's yet (`zarv setup --docker-socket` asks for the password); until then "
             "DOCKER_HOST=unix://" + engine.string() + " points a tool at Zarv",
         user},
        {[&] { fs::create_symlink(engine, sock); }, ours_tc(engine),
         S + " → Zarv (docker-py, Testcontainers and other tools that ignore docker contexts)", std::nullopt},
        {[&] { fs::create_symlink(other, sock); }, ours_tc(engine),
         S + " is another engine's (" + other.string() + ") and stays so; DOCKER_HOST=unix://" + engine.string() +
             " points a tool at Zarv",
         std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(sock);
        fs::remove(tc);
        c.make();
        if (c.before) write_file(tc, *c.before);
        EXPECT_EQ(setup::docker_socket_fallback(engine), c.want);
        EXPECT_EQ(text_of(tc), c.after) << c.want;
    }
}

// With a cancelling prompt: a resolver file naming our port needs no prompt; any other is asked
// for again, and a cancel leaves no resolver file of ours and no temporary copy.
TEST_F(SystemFiles, DomainsAsksOnlyWhenTheFileIsNotInPlace) {
    // Turns a prompt into a cancel error, so a successful call under this guard shows that nothing
    // was asked.
    EnvGuard cancel{"ZARV_ADMIN_PROMPT", "cancel"};
    // In order: the exact text, a file with another port (53 instead of 53535), and no file. The
    // first alone may pass without a prompt.
    const std::optional<std::string> befores[] = {RESOLVER_TEXT, "nameserver 127.0.0.1\nport 53\n", std::nullopt};
    for (const auto& before : befores) {
        fs::remove_all(root / "etc");
        fs::remove(tc);
        if (before) write_file(resolver, *before);
        const bool in_place = before == RESOLVER_TEXT;
        testing::internal::CaptureStdout();
        auto done = setup::domains();
        // The capture is read before the ASSERT lines, because a failing ASSERT leaves the test
        // and would leave stdout captured.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), in_place ? NAMES_LINE : "");
        if (in_place) {
            EXPECT_TRUE(done) << done.error().text();
        } else {
            ASSERT_FALSE(done);
            EXPECT_TRUE(setup::is_cancel(done.error())) << done.error().text();
        }
        // Holds for both outcomes: a file in place is not rewritten, and after a cancel the wrong
        // port 53 is still there, not half replaced.
        EXPECT_EQ(text_of(resolver), before);
        // Also holds when the resolver file was in place: a free socket path alone is no reason
        // for domains() to ask for the password.
        EXPECT_FALSE(present(sock));
        EXPECT_FALSE(present(plist));
        EXPECT_TRUE(tmp_empty());
    }
}

// One prompt installs the resolver file, the launch daemon and the link; the boot hook restores a
// removed link through /bin/sh running the daemon's own command.
TEST_F(SystemFiles, DomainsInstallsEverythingAndTheBootHookRestoresTheLink) {
    // Starts with the fallback file of an earlier setup, which has to go once the link serves the
    // same tools.
    write_file(tc, ours_tc(engine));
    testing::internal::CaptureStdout();
    auto done = setup::domains();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), NAMES_LINE);
    ASSERT_TRUE(done) << done.error().text();

    EXPECT_EQ(text_of(resolver), RESOLVER_TEXT);
    EXPECT_EQ(mode_of(resolver), 0644u);
    EXPECT_TRUE(zarv::net::dns::installed());
    EXPECT_EQ(link_of(sock), engine.string());
    EXPECT_EQ(setup::docker_sock(engine).state, SockOwner::Ours);
    EXPECT_EQ(mode_of(plist), 0644u);
    // The link path as a shell word. Inside single quotes an apostrophe is written by closing,
    // escaping and reopening, so root's becomes root'\''s.
    const std::string s = "'" + tmp.path().string() + "/sys root'\\''s/var/run/docker.sock'";
    // Escapes & for XML. The step of 5 jumps past the inserted text: in a&b the match is at 1, the
    // result is a&amp;b and the search resumes at 6, on the b. A smaller step of 0 would find the
    // same & again without end.
    auto amp = [](std::string t) {
        for (std::size_t i = 0; (i = t.find('&', i)) != std::string::npos; i += 5) t.replace(i, 1, "&amp;");
        return t;
    };
    // After sh -c, the word following the command is $0 and the engine path is $1, so its
    // apostrophe needs no shell quoting. Both tests are needed before ln: -e follows links and
    // misses a dangling one, which -L catches.
    EXPECT_EQ(text_of(plist),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key><string>dev.zarv.docker-socket</string>\n"
              "  <key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>" +
                  amp("[ -e " + s + " ] || [ -L " + s + " ] || ln -s \"$1\" " + s) +
                  "</string><string>zarv-docker-socket</string><string>" + engine.string() +
                  "</string></array>\n"
                  "  <key>RunAtLoad</key><true/>\n"
                  "</dict>\n"
                  "</plist>\n");
    EXPECT_FALSE(present(tc)) << "the link is ours: no Testcontainers file";
    EXPECT_TRUE(tmp_empty());

    // A second time asks for nothing.
    {
        // Scoped to this block, because the removal further down needs a prompt that is not
        // cancelled.
        EnvGuard cancel{"ZARV_ADMIN_PROMPT", "cancel"};
        testing::internal::CaptureStdout();
        EXPECT_TRUE(setup::domains());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), NAMES_LINE);
    }

    fs::remove(sock);
    auto started = zarv::platform::launchctl::boot();
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_GE(*started, 1);
    // Polled, since the daemon's shell runs in a process of its own and may make the link after
    // boot() has returned.
    EXPECT_TRUE(testing_support::eventually([&] { return link_of(sock) == engine.string(); })) << link_of(sock);

    // A boot with something at the path leaves it alone.
    fs::remove(sock);
    // The link the daemon restored must be gone first, or this write would follow it and create a
    // file at the engine's path.
    write_file(sock, "another engine");
    ASSERT_TRUE(zarv::platform::launchctl::boot());
    // Waits for the daemon's process to end. Checked earlier, the file could be intact simply
    // because the command had not run yet.
    EXPECT_TRUE(testing_support::eventually([&] {
        return !zarv::platform::launchctl::pid_of("system/dev.zarv.docker-socket");
    }));
    EXPECT_EQ(text_of(sock), "another engine");

    testing::internal::CaptureStdout();
    EXPECT_TRUE(setup::remove_domains());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "removed *.zarv.internal\n");
    EXPECT_FALSE(present(resolver));
    // From here a prompt would fail the call, so success with empty output shows that the second
    // removal found nothing to do.
    EnvGuard cancel{"ZARV_ADMIN_PROMPT", "cancel"};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(setup::remove_domains()) << "nothing to remove asks for nothing";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The link is an extra: the resolver file's failure is the script's failure even when the link
// is wanted, and nothing after the failing step runs.
TEST_F(SystemFiles, DomainsFailsWhenTheResolverFileCannotBeWritten) {
    // A regular file in the folder's place makes the resolver step fail for a reason that has
    // nothing to do with the prompt.
    write_file(root / "etc/resolver", "a file where the folder goes");
    testing::internal::CaptureStdout();
    auto done = setup::domains();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(done);
    // A failed script and a refused password must stay distinguishable, as callers ask is_cancel
    // to tell them apart.
    EXPECT_FALSE(setup::is_cancel(done.error())) << done.error().text();
    EXPECT_FALSE(present(sock));
    EXPECT_TRUE(tmp_empty());
}

// Covers both sides under one cancelling prompt: a free path leads to the prompt and so to a
// cancel error, an occupied one returns success without asking.
TEST_F(SystemFiles, DockerSocketAsksOnlyWhenThePathIsFree) {
    EnvGuard cancel{"ZARV_ADMIN_PROMPT", "cancel"};
    auto refused = setup::docker_socket();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(setup::is_cancel(refused.error())) << refused.error().text();
    EXPECT_TRUE(tmp_empty());
    EXPECT_FALSE(present(plist));

    // An empty regular file is enough to make the path another's, as in the ownership table above.
    write_file(sock, "");
    EXPECT_TRUE(setup::docker_socket()) << "another engine's path: no prompt";
    EXPECT_TRUE(tmp_empty());
}

// The uninstall's step when the path is another engine's or ours, with and without the daemon.
TEST_F(SystemFiles, RemoveDockerSocket) {
    const fs::path other = tmp / "other.sock";
    write_file(other, "");
    struct Case {
        const char* what;
        fs::path target;
        // Whether the launch daemon's file is installed. It decides both the printed line and
        // whether a password is needed, independent of who holds the link.
        bool daemon;
        std::string printed;
        bool link_stays;
    } cases[] = {
        {"another engine's, no daemon", other, false, "", true},
        {"another engine's, with the daemon", other, true, "removed /var/run/docker.sock\n", true},
        {"ours, with the daemon", engine, true, "removed /var/run/docker.sock\n", false},
    };
    for (const auto& c : cases) {
        // Needed because create_symlink fails on an existing entry, and two of the rows leave
        // their link in place.
        fs::remove(sock);
        fs::create_symlink(c.target, sock);
        if (c.daemon) write_file(plist, setup::socket_daemon_text(engine));
        // Present in each row, including the one with a cancelling prompt, which shows that this
        // file in the user's home goes without a password.
        write_file(tc, ours_tc(engine));
        // Nothing to do must ask for nothing.
        EnvGuard cancel{"ZARV_ADMIN_PROMPT", c.daemon ? std::nullopt : std::optional<std::string>("cancel")};
        testing::internal::CaptureStdout();
        auto done = setup::remove_docker_socket();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.what;
        ASSERT_TRUE(done) << c.what << ": " << done.error().text();
        EXPECT_FALSE(present(plist)) << c.what;
        EXPECT_EQ(present(sock), c.link_stays) << c.what;
        if (c.link_stays) {
            EXPECT_EQ(link_of(sock), c.target.string()) << c.what;
        }
        EXPECT_FALSE(present(tc)) << c.what;
    }
}

// Run by DevFlavourNeverBuildsTheScript inside a copy of this program in a development bundle.
TEST(SystemFilesChild, DevFlavour) {
    // The parent test sets this variable for its copy. In an ordinary run the program is not in a
    // development bundle, and the next assertion would fail.
    if (!std::getenv("ZARV_SYSTEM_FILES_CHILD")) GTEST_SKIP() << "only run in a development bundle";
    ASSERT_TRUE(zarv::flavor::is_dev());
    auto script = setup::docker_socket_script();
    ASSERT_TRUE(script) << script.error().text();
    // Success with nothing inside: the development flavour has no script to run, which differs
    // from failing to build one.
    EXPECT_FALSE(*script);
    EXPECT_TRUE(setup::docker_socket());
    auto done = setup::domains();
    ASSERT_TRUE(done) << done.error().text();
    // Inherited from the parent test's guard, so both processes look at the same temporary system
    // root.
    const fs::path root = std::getenv("ZARV_SYSROOT");
    EXPECT_TRUE(present(root / "etc/resolver/zarv.internal"));
    EXPECT_FALSE(present(root / "var/run/docker.sock"));
    EXPECT_FALSE(present(root / "Library/LaunchDaemons/dev.zarv.docker-socket.plist"));
}

// The flavour depends on the bundle around the running program, so the test cannot switch it in
// place; it builds a bundle, copies itself in and runs one test there.
TEST_F(SystemFiles, DevFlavourNeverBuildsTheScript) {
    fs::path macos = tmp / "Zarv Dev.app/Contents/MacOS";
    fs::create_directories(macos);
    // Copied, not linked, so that the new process's own path lies inside the bundle. canonical
    // resolves the /proc link to the real program first.
    fs::copy_file(fs::canonical("/proc/self/exe"), macos / "test_setup");
    write_file(macos.parent_path() / "Info.plist",
               "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>dev.zarv.app.dev</string></dict></plist>\n");
    auto run = testing_support::run({(macos / "test_setup").string(), "--gtest_filter=SystemFilesChild.DevFlavour"},
                                    {{"ZARV_SYSTEM_FILES_CHILD", "1"}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The exit status alone proves little: GoogleTest also returns 0 when a filter matches nothing
    // or the test is skipped. The output must show one test passed and none skipped.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("SKIPPED"), std::string::npos) << run.out;
}

}  // namespace
