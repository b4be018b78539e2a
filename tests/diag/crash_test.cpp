/*
 * Makes real processes fail and judges what they leave behind. The failure happens in a forked
 * child, and the parent then reads the wait status, the crash files and the log lines under a
 * temporary home. Gtest results recorded inside a child would never reach the parent, so children
 * report through exit codes or a result file instead. Two tests call the crash file writer and the
 * backtrace directly, in the test process itself. The last group swaps descriptor 2 in a child and
 * follows captured lines into both the log and an echo file.
 */
#include "diag/crash.hpp"

#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "diag/log.hpp"
#include "diag/support.hpp"
#include "util/fd.hpp"
#include "util/thread.hpp"

namespace zarv::diag {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A planted secret of a recognisable shape, and a home folder with the user's name in it.
constexpr std::string_view TOKEN = "zs_PLANTEDtoken0123456789";

class CrashTest : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in declaration order.
    TempDir tmp;
    fs::path home = tmp.path() / "home-al";
    fs::path crashes = home / ".zarv" / "crashes";
    fs::path logs = home / ".zarv" / "logs";

    // Only the home folder itself is made here. The crashes and logs folders are left for the code
    // under test to create, which is what makes the check of their mode meaningful.
    void SetUp() override { fs::create_directories(home); }

    // Runs `body` in a child set up as a process of the given part, with the crash hook installed.
    int child(Part part, const std::function<void()>& body, std::string_view command = "run") {
        // HOME, part, command and hook are set in the child's own copy of the process, so the
        // parent and later tests keep theirs. A body that simply returns gives exit status 0,
        // which no test expecting a crash would accept.
        return test::run_child([&] {
            ::setenv("HOME", home.c_str(), 1);
            set_part(part);
            set_command(command);
            install_panic_hook();
            body();
        });
    }

    // Gives the text of the single crash file after checking that it is private to its owner. With
    // no file it records the failed count and returns an empty string, so the caller's searches
    // fail instead of reading past an empty list. With several files it still reads the first in
    // sorted order.
    std::string only_crash_file() {
        auto files = test::files_in(crashes);
        EXPECT_EQ(files.size(), 1u);
        if (files.empty()) return {};
        struct stat st;
        EXPECT_EQ(::stat(files[0].c_str(), &st), 0);
        // The mask drops the file type bits: a regular file's mode of 0100600 becomes 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(::stat(crashes.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        return test::slurp(files[0]).value_or("");
    }

    // Looks only for what must be absent, so an empty report passes too. Callers therefore also
    // check text that must be present.
    void expect_clean(const std::string& report) {
        EXPECT_EQ(report.find(home.string()), std::string::npos) << report;
        EXPECT_EQ(report.find(TOKEN), std::string::npos) << report;
        EXPECT_EQ(report.find("hunter2"), std::string::npos) << report;
    }
};

// Gives a pipe whose reading end is already closed: writing to it fails with EPIPE.
int closed_pipe() {
    int p[2];
    // The caller owns the returned descriptor. A write to it returns EPIPE only while SIGPIPE is
    // ignored or blocked; under the default action the signal would kill the child, and the
    // WIFEXITED checks would fail.
    if (::pipe(p) != 0) std::abort();
    ::close(p[0]);
    return p[1];
}

TEST_F(CrashTest, PanicWritesARedactedReport) {
    int status = child(Part::daemon, [&] {
        // One message carries three things to hide: the home path, a token recognised by its
        // shape, and a password recognised by its key.
        panic(fmt::format("cannot open {}/secret.txt with token {} password=hunter2", home.string(), TOKEN));
    });
    ASSERT_TRUE(WIFEXITED(status));
    // A panic on the main thread of the engine ends the process by a normal exit with 101, not by
    // a signal.
    EXPECT_EQ(WEXITSTATUS(status), 101);
    auto files = test::files_in(crashes);
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    EXPECT_TRUE(name.ends_with("-daemon.txt")) << name;
    std::string report = only_crash_file();
    expect_clean(report);
    // The exact match stops at the Time label because the time differs on each run.
    EXPECT_TRUE(report.starts_with("Zarv crash report\nVersion:  Zarv " + std::string(version::text()) + "\nFlavor:   zarv\nPart:     daemon\nTime:     "))
        << report;
    EXPECT_NE(report.find("\nThread:   main\nLocation: "), std::string::npos) << report;
    EXPECT_NE(report.find("crash_test.cpp:"), std::string::npos);
    // The home path shrinks to a tilde, the token keeps its prefix and the password keeps its key,
    // so the message can still be understood.
    EXPECT_NE(report.find("\nMessage:  cannot open ~/secret.txt with token zs_[redacted] password=[redacted]\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\nSystem:   Linux"), std::string::npos);
    EXPECT_NE(report.find("\nCommand:  zarv run\n\nBacktrace:\n"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("\n"));
    // The file is named after the second of the Time line.
    std::string secs = name.substr(0, name.find('-'));
    EXPECT_FALSE(secs.empty());
    // The log holds the panic line with its fields in order.
    auto log = test::slurp(logs / "daemon.log").value_or("");
    // The last argument turns exceptions off: a malformed line becomes a discarded value, and the
    // assertion below can print the whole log.
    auto line = nlohmann::json::parse(log.substr(0, log.find('\n')), nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << log;
    EXPECT_EQ(line["msg"], "panic");
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["fields"]["thread"], "main");
    EXPECT_EQ(log.find(TOKEN), std::string::npos);
}

TEST_F(CrashTest, CommandLineHoldsAtMostOneWord) {
    // The command is three words, so none of it is kept, not even the harmless first one; the
    // report shows the program name, a space and nothing more. The asserted expression appears in
    // the message as its source text, so respacing it here breaks the match below.
    int status = child(Part::cli, [] { ZARV_ASSERT(1 + 1 == 3); }, "run --password hunter2");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    std::string report = only_crash_file();
    EXPECT_NE(report.find("\nCommand:  zarv \n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nMessage:  assertion failed: 1 + 1 == 3\n"), std::string::npos) << report;
    expect_clean(report);
}

TEST_F(CrashTest, ClosedStdoutEndsACommandQuietly) {
    int status = child(Part::cli, [] {
        ::dup2(closed_pipe(), 1);
        // This call must end the process itself. If it returned, the exit below would give 0
        // instead of 141.
        out("some output\n");
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    // 141 is 128 + 13, the status a shell gives a program killed by SIGPIPE, but reached here by a
    // normal exit.
    EXPECT_EQ(WEXITSTATUS(status), 141);
    EXPECT_TRUE(test::files_in(crashes).empty());
    auto log = test::slurp(logs / "cli.log").value_or("");
    // The raw string needs its own delimiter because the text contains a closing parenthesis
    // followed by a quote, which would end a plain one early.
    EXPECT_NE(log.find(R"x("level":"info","part":"cli","msg":"output closed","fields":{"message":"failed printing to stdout: Broken pipe (os error 32)"})x"),
              std::string::npos)
        << log;
}

TEST_F(CrashTest, ClosedStderrEndsACommandQuietly) {
    // Forks without the fixture's helper, because that helper always sets a part and this test
    // needs it unset. The line still lands in cli.log.
    int status = test::run_child([&] {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("ZARV_LOG", "error", 1);  // logged whatever the level
        install_panic_hook();              // part never set: a command
        ::dup2(closed_pipe(), 2);
        err("usage\n");
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 141);
    EXPECT_TRUE(test::files_in(crashes).empty());
    EXPECT_NE(test::slurp(logs / "cli.log").value_or("").find("failed printing to stderr: Broken pipe (os error 32)"),
              std::string::npos);
}

TEST_F(CrashTest, ClosedStdoutInTheEngineIsACrash) {
    int status = child(Part::daemon, [] {
        ::dup2(closed_pipe(), 1);
        // The same failed write as in a command, but in the daemon part it counts as a crash:
        // status 101 and a crash file instead of 141 and none.
        out("x");
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_NE(only_crash_file().find("Message:  failed printing to stdout: Broken pipe (os error 32)\n"),
              std::string::npos);
}

TEST_F(CrashTest, FaultOnAnotherThreadEndsOnlyThatThread) {
    int status = child(Part::daemon, [&] {
        // Exit code 3 marks a thread that could not be started, so it can't be mistaken for a
        // crash or for success. The join must return normally although the thread panicked.
        auto t = util::spawn("zarv-worker", [] { panic("worker gave up"); });
        if (!t) ::_exit(3);
        t->join();
        // An exception leaving a bare std::thread would call std::terminate and end the process; a
        // thread started by spawn must report it and end alone.
        auto u = util::spawn("zarv-thrower", [] { throw std::runtime_error("escaped exception"); });
        if (!u) ::_exit(3);
        u->join();
        auto v = util::spawn("", [] { panic("nameless"); });
        v->join();
        ::_exit(7);  // the process outlived its threads' faults
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    auto files = test::files_in(crashes);
    // The three reports share a part and may share a second, so finding three files also depends
    // on the numbering of clashing names.
    ASSERT_EQ(files.size(), 3u);
    std::string all;
    for (const auto& f : files) all += test::slurp(f).value_or("");
    EXPECT_NE(all.find("Thread:   zarv-worker\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Message:  worker gave up\n"), std::string::npos);
    EXPECT_NE(all.find("Thread:   zarv-thrower\n"), std::string::npos);
    EXPECT_NE(all.find("Message:  escaped exception\n"), std::string::npos);
    EXPECT_NE(all.find("Thread:   unnamed\n"), std::string::npos);
}

TEST_F(CrashTest, FatalSignalLeavesACrashFileAndStillKills) {
    int status = child(Part::ui, [&] {
        ::setenv("ZARV_PLANTED", std::string(TOKEN).c_str(), 1);
        // Volatile keeps the compiler from dropping the store through the null pointer, so the
        // fault really happens.
        volatile int* p = nullptr;
        *p = 1;
    });
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own handler was there first; it is chained and ends the process its way.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#else
    // After the report is written the process must still die of the signal, so that whoever waits
    // for it sees the true cause.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
#endif
    std::string report = only_crash_file();
    EXPECT_NE(report.find("Message:  fatal signal SIGSEGV"), std::string::npos) << report;
    EXPECT_NE(report.find("Part:     ui\n"), std::string::npos);
    // The token was put only in the child's environment, so this shows that the report does not
    // print environment variables.
    expect_clean(report);
}

TEST_F(CrashTest, UncaughtExceptionLeavesOneCrashFile) {
    int status = child(Part::daemon, [] {
        ::dup2(::open("/dev/null", O_WRONLY), 2);
        // A plain thread, so that no test framework catches the exception first.
        std::thread([] { throw std::logic_error(fmt::format("bad state with {}", TOKEN)); }).join();
    });
    // The exception ends in std::terminate, which aborts; the report must be written on the way
    // without changing that ending.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    std::string report = only_crash_file();  // the abort that follows writes no second file
    EXPECT_NE(report.find("Message:  bad state with zs_[redacted]\n"), std::string::npos) << report;
}

TEST_F(CrashTest, WithoutHomeNoFileButStillEnds) {
    // The fixture's helper would set HOME again, so the child is prepared by hand.
    int status = test::run_child([] {
        ::unsetenv("HOME");
        set_part(Part::daemon);
        install_panic_hook();
        panic("no home");
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_FALSE(fs::exists(home / ".zarv"));
}

TEST_F(CrashTest, CrashFileNamesCountOnAClash) {
    // The first call takes the plain name, the second adds -1 and the third -2; the number written
    // as content shows which call made which file.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_crash_file(crashes, 1769850902, Part::daemon, fmt::format("{}", i)));
    auto files = test::files_in(crashes);
    ASSERT_EQ(files.size(), 3u);
    // The list is sorted by path and a dash sorts before a dot, so the plain name, though written
    // first, comes last.
    EXPECT_EQ(files[0].filename(), "1769850902-daemon-1.txt");
    EXPECT_EQ(files[1].filename(), "1769850902-daemon-2.txt");
    EXPECT_EQ(files[2].filename(), "1769850902-daemon.txt");
    EXPECT_EQ(test::slurp(crashes / "1769850902-daemon.txt"), "0");
    EXPECT_EQ(test::slurp(crashes / "1769850902-daemon-2.txt"), "2");
    // Eighteen more calls bring three files to 21: the plain name and twenty numbered ones. The
    // next call must fail rather than overwrite a report.
    for (int i = 3; i <= 20; ++i) ASSERT_TRUE(write_crash_file(crashes, 1769850902, Part::daemon, "x"));
    EXPECT_FALSE(write_crash_file(crashes, 1769850902, Part::daemon, "x"));
    EXPECT_EQ(test::files_in(crashes).size(), 21u);
}

TEST(Backtrace, NamesTheCallingFunction) {
    std::string bt = backtrace_text();
    EXPECT_TRUE(bt.starts_with("   0: ")) << bt;
    // TestBody is the member function gtest generates for a test. The source file name checked
    // next can only be found when the program carries debug information.
    EXPECT_NE(bt.find("TestBody"), std::string::npos) << bt;
    EXPECT_NE(bt.find("crash_test.cpp:"), std::string::npos) << bt;
}

class StderrCapture : public CrashTest {};

// Waits for the capture thread, which owns its pipe until the process ends.
std::string wait_for(const fs::path& file, std::string_view what) {
    std::optional<std::string> text;
    // Tries up to 1000 times with 10 ms between, about ten seconds. On a timeout the last text
    // read is returned, so the caller's own assertion fails and shows it.
    for (int i = 0; i < 1000; ++i) {
        text = test::slurp(file);
        if (text && text->find(what) != std::string::npos) break;
        ::usleep(10000);
    }
    return text ? std::move(*text) : std::string();
}

TEST_F(StderrCapture, LinesGoToTheLogAndTheEcho) {
    fs::path echo = tmp.path() / "echo";
    fs::path result = tmp.path() / "result";
    int status = test::run_child([&] {
        ::setenv("HOME", home.c_str(), 1);
        set_part(Part::daemon);
        // The echo file has to be descriptor 2 before the capture starts, because the capture
        // takes the stderr it finds as the place to echo to.
        int fd = ::open(echo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        capture_stderr();
        if (ECHO.load() < 0) ::_exit(3);
        int echo_fd = ECHO.load();
        capture_stderr();  // a second start changes nothing
        if (ECHO.load() != echo_fd) ::_exit(4);
        // Close-on-exec keeps programs started later from inheriting the echo descriptor.
        if (::fcntl(echo_fd, F_GETFD) != FD_CLOEXEC) ::_exit(5);
        // Five pieces go in and three lines come out: the two blank ones are dropped, abc loses
        // its trailing spaces, and the unterminated last piece still counts. The write leaves out
        // the literal's closing zero byte.
        const char text[] = "   \n\t\nabc   \npassword=hunter2\nlast without newline";
        (void)!::write(2, text, sizeof text - 1);
        ::close(2);  // the end of the capture's input
        // The exit that follows would stop the capture thread, so the child waits for the last
        // line first and copies the log for the parent.
        std::string log = wait_for(logs / "daemon.log", "last without newline");
        std::ofstream(result) << log;
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string log = test::slurp(result).value_or("");
    std::vector<nlohmann::json> lines;
    for (std::size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(nlohmann::json::parse(log.substr(start, nl - start)));
    ASSERT_EQ(lines.size(), 3u) << log;
    EXPECT_EQ(lines[0]["msg"], "abc");
    EXPECT_EQ(lines[0]["level"], "info");
    EXPECT_EQ(lines[0]["fields"].dump(), R"({"src":"stderr"})");
    EXPECT_EQ(lines[1]["msg"], "password=[redacted]");
    EXPECT_EQ(lines[2]["msg"], "last without newline");
    std::string echoed = wait_for(echo, "last without newline");
    EXPECT_NE(echoed.find("Z abc\n"), std::string::npos) << echoed;
    // The log redacts the password but the echo keeps it as written.
    EXPECT_NE(echoed.find("Z password=hunter2\n"), std::string::npos) << "the echo is the process's own stderr";
    // Blank lines are not echoed, and the unterminated last line gains a newline.
    EXPECT_EQ(std::count(echoed.begin(), echoed.end(), '\n'), 3);
}

TEST_F(StderrCapture, OwnMessageRightBeforeExitIsKept) {
    fs::path echo = tmp.path() / "echo";
    int status = test::run_child([&] {
        ::setenv("HOME", home.c_str(), 1);
        set_part(Part::daemon);
        int fd = ::open(echo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        capture_stderr();
        // The exit right after this leaves the capture thread no time, so the line must already be
        // in both the echo and the log when the call returns.
        err("zarv: no group x\n");
        ::_exit(1);  // at once, as a failed command does
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string echoed = test::slurp(echo).value_or("");
    EXPECT_TRUE(echoed.ends_with("Z zarv: no group x\n")) << echoed;
    auto log = test::slurp(logs / "daemon.log").value_or("");
    EXPECT_NE(log.find(R"("msg":"zarv: no group x","fields":{"src":"stderr"})"), std::string::npos) << log;
}

}  // namespace
}  // namespace zarv::diag
