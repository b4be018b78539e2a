/*
 * Installs launch agents and follows the processes they start through the launchctl layer. The
 * fixture gives each test its own home, system root and program, and counts starts from lines in
 * the log. Because the programs run detached, the tests poll for those lines and use /proc to tell
 * whether a process has ended. Together they cover the plist text, reloading, retries, forced ends
 * and the environment a job keeps.
 */
#include "setup/launch_agent.hpp"

#include <csignal>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/launchctl.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
namespace launchctl = zarv::platform::launchctl;
using testing_support::EnvGuard;
using testing_support::read_text;
using testing_support::TempDir;

// Waits (up to a generous limit) for a condition that a detached program brings about.
template <class F>
bool eventually(F f) {
    // A thousand waits of 10 ms make about ten seconds, and one last check follows the final
    // sleep.
    for (int i = 0; i < 1000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

bool gone(pid_t pid) {
    // A missing file means the process is gone. A killed process whose parent has not collected it
    // still has one, with state Z right after the name in parentheses, and counts as gone too.
    auto stat = util::read_file(fmt::format("/proc/{}/stat", pid));
    return !stat || stat->find(") Z") != std::string::npos;
}

void write_script(const fs::path& p, const std::string& body) {
    testing_support::write_file(p, "#!/bin/sh\n" + body, 0700);
}

// A home folder and system root of their own, with a name that needs escaping, and every agent
// the test loaded unloaded at its end.
class LaunchAgent : public ::testing::Test {
protected:
    TempDir tmp;
    // The ampersand and angle brackets must be escaped in the plist but appear unchanged in the
    // real paths.
    fs::path home = tmp / "Jo & <Co>";
    EnvGuard home_guard{"HOME", home.string()};
    EnvGuard root_guard{"ZARV_SYSROOT", (tmp / "root").string()};
    EnvGuard fail_guard{"ZARV_LAUNCHCTL_FAIL", std::nullopt};
    std::string target = fmt::format("gui/{}/dev.zarv.daemon", ::getuid());
    fs::path program = home / "Zarv & Co.app/Contents/MacOS/zarv";
    fs::path log = home / ".zarv/daemon.log";

    void SetUp() override {
        fs::create_directories(program.parent_path());
        // Logs its arguments, then waits to be ended.
        write_script(program, "echo \"started $*\"\nexec sleep 600\n");
    }
    // Runs even after a failed assertion, so no detached program outlives its test. The result is
    // ignored because the job may already be unloaded.
    void TearDown() override { (void)launchctl::bootout(target); }
    int starts() {
        // Before the first start there is no log, which counts as no starts.
        std::string t = util::read_file(log.string()).value_or("");
        int n = 0;
        // Each search begins one character after the last hit. The program echoes its arguments,
        // so being run with "daemon" gives "started daemon".
        for (std::size_t at = 0; (at = t.find("started daemon\n", at)) != std::string::npos; ++at) ++n;
        return n;
    }
};

TEST_F(LaunchAgent, PlistAsWrittenAndRunFromBootstrapAndBoot) {
    auto plist = zarv::setup::install_launch_agent(program);
    ASSERT_TRUE(plist) << plist.error().text();
    EXPECT_EQ(*plist, home / "Library/LaunchAgents/dev.zarv.daemon.plist");
    // The expected path is spelled out by hand instead of using the escaping under test; the
    // closing ">" stays as it is.
    const std::string h = tmp.path().string() + "/Jo &amp; &lt;Co>";
    EXPECT_EQ(read_text(*plist),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key><string>dev.zarv.daemon</string>\n"
              "  <key>AssociatedBundleIdentifiers</key><array><string>dev.zarv.app</string></array>\n"
              "  <key>ProgramArguments</key><array><string>" + h + "/Zarv &amp; Co.app/Contents/MacOS/zarv"
              "</string><string>daemon</string></array>\n"
              "  <key>RunAtLoad</key><true/>\n"
              "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
              "  <key>ProcessType</key><string>Interactive</string>\n"
              "  <key>StandardOutPath</key><string>" + h + "/.zarv/daemon.log</string>\n"
              "  <key>StandardErrorPath</key><string>" + h + "/.zarv/daemon.log</string>\n"
              "</dict>\n"
              "</plist>\n");

    // Loading it started the program, detached, with its output appended to the log.
    auto first = launchctl::pid_of(target);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return starts() == 1; })) << read_text(log);
    // A session other than the test's own shows that the program is detached.
    EXPECT_NE(::getsid(*first), ::getsid(0));

    // Installing again replaces the running agent and writes the same bytes.
    std::string before = read_text(*plist);
    ASSERT_TRUE(zarv::setup::install_launch_agent(program));
    EXPECT_EQ(read_text(*plist), before);
    // Checked without waiting: the install may return only after the old process has ended.
    EXPECT_TRUE(gone(*first));
    auto second = launchctl::pid_of(target);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);

    // The machine goes down (the program dies with it); at the next boot the agent runs again.
    ::kill(*second, SIGKILL);
    ASSERT_TRUE(eventually([&] { return gone(*second); }));
    // The job is still loaded but has no process, so there is no pid, and the layer does not
    // restart it by itself.
    EXPECT_FALSE(launchctl::pid_of(target));
    // boot returns how many jobs it started: one here, and none on the second call below.
    EXPECT_EQ(launchctl::boot().value_or(-1), 1);
    auto third = launchctl::pid_of(target);
    ASSERT_TRUE(third);
    // The log is appended to, so the starts by the first install, the second install and the boot
    // add up to three.
    EXPECT_TRUE(eventually([&] { return starts() == 3; })) << read_text(log);
    // A second boot call finds it running and starts nothing.
    EXPECT_EQ(launchctl::boot().value_or(-1), 0);
    EXPECT_EQ(launchctl::pid_of(target), third);
}

TEST_F(LaunchAgent, BootstrapRetries) {
    // The setting says how many loads fail. With 3, three fail and the next one works; with 1000,
    // the install gives up after 20 attempts and reports the plist it could not load.
    struct Case {
        const char* failures;
        bool loaded;
        const char* attempts_failed;
    } cases[] = {{"3", true, "3\n"}, {"1000", false, "20\n"}};
    fs::path counter = home / fmt::format(".local/state/zarv-launchd/gui-{}/bootstrap-failures", ::getuid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        // The layer counts failures in this file, so a count left by the previous case would spoil
        // the next.
        fs::remove(counter);
        EnvGuard fail("ZARV_LAUNCHCTL_FAIL", c.failures);
        auto plist = zarv::setup::install_launch_agent(program);
        EXPECT_EQ(read_text(counter), c.attempts_failed);
        EXPECT_EQ(launchctl::pid_of(target).has_value(), c.loaded);
        if (c.loaded) {
            EXPECT_TRUE(plist) << plist.error().text();
        } else {
            ASSERT_FALSE(plist);
            EXPECT_EQ(plist.error().text(),
                      "launchctl could not load " + (home / "Library/LaunchAgents/dev.zarv.daemon.plist").string());
        }
        (void)launchctl::bootout(target);
    }
}

TEST_F(LaunchAgent, KickstartAndBootoutOfAProgramThatIgnoresTerm) {
    fs::path stubborn = tmp / "stubborn";
    // The shell ignores TERM and loops forever, so it can be ended only by force once the grace
    // period is over.
    write_script(stubborn, "trap '' TERM\necho started daemon\nwhile :; do sleep 0.1; done\n");
    fs::path plist = tmp / "job.plist";
    // A short grace: the layer reads ExitTimeOut as launchd does.
    std::string text = zarv::setup::agent_plist_text("dev.zarv.daemon", "dev.zarv.app", stubborn.string(), log.string());
    // The search needs both closing tags together. The first "</dict>" alone would match the inner
    // KeepAlive dictionary and put the key in the wrong place.
    text.insert(text.find("</dict>\n</plist>"), "  <key>ExitTimeOut</key><integer>1</integer>\n");
    testing_support::write_file(plist, text);

    std::string domain = fmt::format("gui/{}", ::getuid());
    // Nothing is loaded yet, and the two commands report that with different codes. Loading the
    // same job twice below gives a third.
    EXPECT_EQ(launchctl::run({"bootout", target}).value_or(-1), launchctl::NO_SUCH_PROCESS);
    EXPECT_EQ(launchctl::run({"kickstart", "-k", target}).value_or(-1), launchctl::NOT_FOUND);
    ASSERT_EQ(launchctl::run({"bootstrap", domain, plist.string()}).value_or(-1), 0);
    EXPECT_EQ(launchctl::run({"bootstrap", domain, plist.string()}).value_or(-1), launchctl::IO_ERROR);
    auto first = launchctl::pid_of(target);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return starts() == 1; }));

    EXPECT_EQ(launchctl::run({"kickstart", target}).value_or(-1), 0);  // running: left alone
    EXPECT_EQ(launchctl::pid_of(target), first);
    EXPECT_EQ(launchctl::run({"kickstart", "-k", target}).value_or(-1), 0);
    // No waiting here either: kickstart with -k must return only after the old process has ended,
    // although it ignores TERM.
    EXPECT_TRUE(gone(*first));
    auto second = launchctl::pid_of(target);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);

    EXPECT_EQ(launchctl::run({"bootout", target}).value_or(-1), 0);
    EXPECT_TRUE(gone(*second));
    EXPECT_FALSE(launchctl::pid_of(target));
}

// A job runs in the environment it was loaded in, whoever starts it later: a kickstart from a
// shell with other settings, or a boot.
TEST_F(LaunchAgent, EveryStartRunsInTheEnvironmentItWasLoadedIn) {
    fs::path job = tmp / "job";
    // The form ${NAME-unset} prints "unset" only for a variable that does not exist, so an empty
    // value would show as different.
    write_script(job, "echo \"data=${ZARV_DATA_DIR-unset} guest=${ZARV_GUEST_DIR-unset}\"\necho started daemon\n"
                      "exec sleep 600\n");
    fs::path plist = tmp / "job.plist";
    testing_support::write_file(plist,
                                zarv::setup::agent_plist_text("dev.zarv.daemon", "dev.zarv.app", job.string(), log.string()));
    std::string loaded = "data=/srv/zarv guest=unset\nstarted daemon\n";
    {
        // These settings hold while the job is loaded. The block then ends and different values
        // take their place, so a later start that used its caller's environment would print those
        // instead.
        EnvGuard data{"ZARV_DATA_DIR", "/srv/zarv"};
        EnvGuard guest{"ZARV_GUEST_DIR", std::nullopt};
        ASSERT_EQ(launchctl::run({"bootstrap", fmt::format("gui/{}", ::getuid()), plist.string()}).value_or(-1), 0);
    }
    ASSERT_TRUE(eventually([&] { return starts() == 1; }));
    EnvGuard data{"ZARV_DATA_DIR", (tmp / "elsewhere").string()};
    EnvGuard guest{"ZARV_GUEST_DIR", "guest/out/x86_64"};
    ASSERT_EQ(launchctl::run({"kickstart", "-k", target}).value_or(-1), 0);
    ASSERT_TRUE(eventually([&] { return starts() == 2; }));
    auto second = launchctl::pid_of(target);
    // The kill leaves the job loaded but not running, which is what makes the boot below start it.
    ASSERT_TRUE(second);
    ::kill(*second, SIGKILL);
    ASSERT_TRUE(eventually([&] { return gone(*second); }));
    EXPECT_EQ(launchctl::boot().value_or(-1), 1);
    ASSERT_TRUE(eventually([&] { return starts() == 3; }));
    // Three identical entries, from the load, the kickstart and the boot, show that each start saw
    // the environment of the load.
    EXPECT_EQ(read_text(log), loaded + loaded + loaded);
}

}  // namespace
