// Installing a staged update in place of the running bundle, and `zarv update` end to end: a bundle
// made from the built program, its daemon run by the launch agent, a feed and a signed archive on
// loopback HTTPS.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/version.hpp"
#include "platform/launchctl.hpp"
#include "setup/launch_agent.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace launchctl = zarv::platform::launchctl;
using namespace zarv::update;
using namespace std::chrono_literals;
using testing_support::EnvGuard;
using testing_support::names;
using testing_support::read_text;
using testing_support::snapshot;
using testing_support::write_file;
using update_test::must;

// The start of an ELF header, 32 bytes long: 7 bytes of identification, 11 zeros, then the machine
// field at offset 18, where 0x3e means x86-64. The literal is split after \x7f because the E that
// follows is a hex digit and would be read as part of the escape.
const std::string ELF_X86 = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(11, '\0') + "\x3e" + std::string(13, '\0');

// The install step on hand-made bundles, with a staging folder laid out as a download leaves it.
class UpdateInstall : public ::testing::Test {
public:
    // Declared first because the members below are initialised from it, in order of declaration;
    // it is also destroyed last, after everything that points into it.
    testing_support::TempDir tmp;
    update_test::KeyPair key = update_test::make_key(tmp.path());
    fs::path apps = tmp / "Applications";
    fs::path running = apps / "Zarv.app";
    // Staging lies inside the Applications folder, next to the running bundle, so one snapshot of
    // apps covers both and shows a change to either.
    fs::path staging = apps / STAGING;

    static std::string plist(const std::string& version) {
        return fmt::format("<plist><dict><key>CFBundleShortVersionString</key><string>{}</string></dict></plist>\n",
                           version);
    }
    // Writes just a property list, an executable and the public signing key. The tail of exe
    // ("old" or "new") keeps the running and staged programs apart when snapshots are compared.
    void make(const fs::path& b, const std::string& version, const std::string& exe) {
        write_file(b / "Contents/Info.plist", plist(version));
        write_file(b / "Contents/MacOS/zarv", exe, 0755);
        write_file(b / SIGNING_KEY, key.public_pem);
    }
    void SetUp() override { make(running, "0.1.17", ELF_X86 + "old"); }
    // The bundle's version and the text of the version file are separate arguments, so a case can
    // spoil one and leave the other good. Signing comes after the bundle's last write, since the
    // signature covers a list of its files; the version file lies outside the bundle and may
    // follow.
    void stage(const std::string& version = "0.2.0", const std::string& version_file = "0.2.0\n") {
        fs::remove_all(staging);
        make(staging / "Zarv.app", version, ELF_X86 + "new");
        auto r = sign(staging / "Zarv.app", key.private_pem);
        ASSERT_TRUE(r) << r.error().text();
        write_file(staging / "version", version_file);
    }
};

// Each case prepares the staging folder and says which version staged_for() should report. Where
// that is none, the install must agree: it fails with the same plain message and changes nothing
// under Applications.
TEST_F(UpdateInstall, WhatCountsAsStaged) {
    struct Case {
        const char* name;
        std::function<void(UpdateInstall&)> make;
        std::optional<std::string> staged;
    } cases[] = {
        {"nothing", [](UpdateInstall&) {}, std::nullopt},
        {"newer, with a line end", [](UpdateInstall& t) { t.stage(); }, "0.2.0"},
        {"surrounded by white space", [](UpdateInstall& t) { t.stage("0.2.0", " \t0.2.0 \n\n"); }, "0.2.0"},
        {"the running version", [](UpdateInstall& t) { t.stage("0.1.17", "0.1.17\n"); }, std::nullopt},
        {"not a version", [](UpdateInstall& t) { t.stage("0.2.0", "soon\n"); }, std::nullopt},
        {"no bundle", [](UpdateInstall& t) { t.stage(), fs::remove_all(t.staging / "Zarv.app"); }, std::nullopt},
        {"a link for the bundle",
         [](UpdateInstall& t) {
             // The signed bundle is moved away and a link to it left in its place, so every path
             // through the link still reaches a complete bundle. Expecting nothing staged shows
             // that the link itself is what rules it out.
             t.stage();
             fs::rename(t.staging / "Zarv.app", t.tmp / "elsewhere.app");
             fs::create_directory_symlink(t.tmp / "elsewhere.app", t.staging / "Zarv.app");
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so what the last one staged has to go first; the "nothing"
        // case would otherwise depend on its place in the table.
        fs::remove_all(staging);
        c.make(*this);
        EXPECT_EQ(staged_for(running), c.staged);
        // A case that counts as staged is not installed here: that would replace the running
        // 0.1.17, against which the later cases are judged.
        if (c.staged) continue;
        auto before = snapshot(apps);
        auto r = install_staged_for(running);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "no update is staged");
        EXPECT_EQ(snapshot(apps), before);
    }
}

TEST_F(UpdateInstall, SwapsInTheStagedBundle) {
    stage();
    // Taken before the install, because the bundle is moved out of staging and could not be read
    // there afterwards.
    auto fresh = snapshot(staging / "Zarv.app");
    auto r = install_staged_for(running);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "0.2.0");
    EXPECT_EQ(snapshot(running), fresh);
    // With the bundle as the single name left, both the staging folder and the replaced bundle
    // must have been cleared away.
    EXPECT_EQ(names(apps), std::vector<std::string>{"Zarv.app"});
    EXPECT_EQ(staged_for(running), std::nullopt);
}

// A staged bundle is checked again: one changed after its download stays staged, unused.
TEST_F(UpdateInstall, StagedBundleChangedSinceItsDownloadIsRefused) {
    stage();
    // Written after stage() has signed the bundle, so the file is on disk but not in the signed
    // list. The version file is still good, which leaves the signature check as the step that must
    // stop the install.
    write_file(staging / "Zarv.app/Contents/MacOS/extra", "x");
    auto before = snapshot(apps);
    auto r = install_staged_for(running);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "the update is not signed by Zarv's own signing identity: Contents/MacOS/extra is not in its signed file list");
    EXPECT_EQ(snapshot(apps), before);
}

TEST_F(UpdateInstall, FailedSecondRenamePutsTheOldBundleBack) {
    stage();
    auto old = snapshot(running);
    auto fresh = snapshot(staging / "Zarv.app");
    int calls = 0;
    // Stands in for the rename step. The first call really moves, the second reports EXDEV without
    // touching the disk, and the third really moves again. The expected count of 3 is therefore
    // the failed swap plus the one move that puts the old bundle back.
    auto r = install_staged_for(running, [&](const fs::path& from, const fs::path& to) -> util::Result<void> {
        if (++calls == 2) return util::fail(util::sys_error(EXDEV, "cannot move the staged app"));
        return plain_rename(from, to);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), util::sys_error(EXDEV, "cannot move the staged app").text());
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(snapshot(running), old);
    // Undoing the swap must also leave staging as it was: no old bundle set aside there, and the
    // new one unchanged, so that it still counts as staged and a retry needs no new download.
    EXPECT_FALSE(fs::exists(staging / OLD_APP));
    EXPECT_EQ(snapshot(staging / "Zarv.app"), fresh);
    EXPECT_EQ(staged_for(running), "0.2.0");
    // The next try installs it.
    ASSERT_TRUE(install_staged_for(running));
    EXPECT_EQ(snapshot(running), fresh);
}

TEST_F(UpdateInstall, SecondUpdateAtOnceIsRefused) {
    stage();
    auto before = snapshot(apps);
    // The test takes the lock on the Applications folder itself and keeps it in a variable through
    // the install, playing the part of the other update.
    auto held = lock(apps);
    ASSERT_TRUE(held) << held.error().text();
    auto r = install_staged_for(running);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("another update of Zarv is under way"), std::string::npos) << r.error().text();
    EXPECT_EQ(snapshot(apps), before);
}

TEST_F(UpdateInstall, RestartWithoutAnAgentDoesNothing) {
    // HOME points into the temporary folder, so the check for .local below looks at this test's
    // home and not at the user's own.
    EnvGuard home("HOME", tmp.path().string());
    restart_engine();
    // The launchd layer's records were neither made nor needed.
    EXPECT_FALSE(fs::exists(tmp / ".local"));
    EXPECT_FALSE(launchctl::pid_of(fmt::format("gui/{}/dev.zarv.daemon", ::getuid())));
}

// `zarv update` run from bundles made of the built program under a private HOME and system root.
class UpdateCommand : public ::testing::Test {
public:
    testing_support::TempDir tmp;
    testing_support::HttpsServer server{tmp.path()};
    update_test::KeyPair key = update_test::make_key(tmp.path());
    fs::path home = tmp / "home";
    fs::path apps = tmp / "Applications";
    fs::path running = apps / "Zarv.app";
    fs::path exe = running / "Contents/MacOS/zarv";
    fs::path program = tmp / "zarv";
    // HOME and the system root are moved into the temporary folder before the program is run, so
    // the agent and daemon of a test keep their files there. As members, the guards last through
    // TearDown(), which still has a job to stop under these settings.
    EnvGuard home_guard{"HOME", home.string()};
    EnvGuard root_guard{"ZARV_SYSROOT", (tmp / "root").string()};
    EnvGuard guest_guard{"ZARV_GUEST_DIR", std::string(ZARV_BINARY_DIR) + "/guest/out/x86_64"};
    EnvGuard socket_guard{"ZARV_SOCKET", std::nullopt};
    EnvGuard data_guard{"ZARV_DATA_DIR", std::nullopt};
    EnvGuard log_guard{"ZARV_LOG", std::nullopt};
    EnvGuard fail_guard{"ZARV_LAUNCHCTL_FAIL", std::nullopt};
    EnvGuard docker_guard{"DOCKER_HOST", std::nullopt};
    std::string target = fmt::format("gui/{}/dev.zarv.daemon", ::getuid());

    // The order matters: bundle() hands both public.pem and the stripped program to the bundle
    // script, so the two must exist before it is called.
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(apps);
        write_file(tmp / "public.pem", key.public_pem);
        // The built program without its debug information: the same code, a tenth of the bytes to copy.
        must({"objcopy", "--strip-debug", testing_support::zarv_bin(), program.string()});
        bundle(running, version_now());
    }
    // Runs before the members are destroyed, so a daemon is stopped while its home and settings
    // are still in place. The result is dropped because a test need not have loaded a job.
    void TearDown() override { (void)launchctl::bootout(target); }

    static std::string version_now() { return std::string(zarv::version::text()); }

    void bundle(const fs::path& out, const std::string& version, const std::string& id = "dev.zarv.app") {
        must({"sh", std::string(ZARV_SOURCE_DIR) + "/scripts/make-bundle", "--zarv", program.string(), "--out",
              out.string(), "--version", version, "--id", id, "--key", (tmp / "public.pem").string(), "--docker",
              "none"});
    }

    // A new bundle of `version`, signed by `private_pem`, in the feed with its archive.
    void offer(const std::string& version, const std::string& private_pem,
               const std::function<void(const fs::path&)>& after_sign = {}, const std::string& feed_version = "",
               const std::vector<std::string>& tar_options = {}) {
        // The build folder is emptied at the start and not at the end: tests compare the installed
        // bundle with what is left in it.
        fs::path build = tmp / "build";
        fs::remove_all(build);
        bundle(build / "Zarv.app", version);
        auto r = sign(build / "Zarv.app", private_pem);
        ASSERT_TRUE(r) << r.error().text();
        // The hook sits between signing and packing, so its changes reach the archive but not the
        // signed list. The digest is taken later from the finished archive, so a tampered bundle
        // still passes the checksum and gets as far as the signature check.
        if (after_sign) after_sign(build / "Zarv.app");
        fs::path archive = tmp / "Zarv.tar.gz";
        std::vector<std::string> tar{"tar", "-czf", archive.string(), "-C", build.string()};
        tar.insert(tar.end(), tar_options.begin(), tar_options.end());
        tar.push_back("Zarv.app");
        must(tar);
        std::string bytes = read_text(archive);
        server.set("/Zarv.tar.gz", {200, bytes});
        // Doubled braces are how fmt writes single ones, so the text is plain JSON. An empty
        // feed_version repeats the bundle's version; giving another makes the feed promise
        // something the archive doesn't hold.
        std::string feed = fmt::format(R"({{"version":"{}","url":"{}","sha256":"{}","notes":"faster starts"}})",
                                       feed_version.empty() ? version : feed_version, server.url("/Zarv.tar.gz"),
                                       testing_support::sha256_hex(bytes));
        server.set("/feed.json", {200, feed});
    }

    testing_support::Exit update(std::vector<std::string> args = {}, const fs::path& bin = {},
                                 testing_support::EnvChanges env = {}) {
        std::vector<std::string> argv{(bin.empty() ? exe : bin).string(), "update"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Set after the caller's changes are taken in, so the feed and the CA are this fixture's
        // server whatever env holds.
        env["ZARV_UPDATE_URL"] = server.url("/feed.json");
        env["ZARV_UPDATE_CA"] = server.ca().string();
        return testing_support::run(argv, env, {}, 120s);
    }

    // Counts the daemon's "engine ready" entries, so a restart shows as a count going from 1 to 2.
    // A log that can't be read counts as 0, which lets callers poll before the daemon has written
    // one.
    std::size_t engine_ready() {
        std::string log = util::read_file((home / ".zarv/logs/daemon.log").string()).value_or("");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find("\"engine ready\"", at)) != std::string::npos; ++at) ++n;
        return n;
    }
};

TEST_F(UpdateCommand, CheckPrintsTheOfferAndChangesNothing) {
    offer("0.2.0", key.private_pem);
    auto before = snapshot(apps);
    auto r = update({"--check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Zarv 0.2.0 is available (this is {}): faster starts\n", version_now()));
    EXPECT_EQ(snapshot(apps), before);

    // The feed now offers the running version with a "v" in front, which must still count as the
    // same one. Its address and digest are dummies, so an exit of 0 from a plain update shows that
    // no download was tried.
    server.set("/feed.json", {200, fmt::format(R"({{"version":"v{}","url":"https://x/a","sha256":"ab"}})", version_now())});
    auto same = update();
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, fmt::format("Zarv {} is up to date\n", version_now()));
    EXPECT_EQ(snapshot(apps), before);
}

TEST_F(UpdateCommand, DevelopmentFlavourRefuses) {
    // The development bundle gets a folder of its own, so that the names beside it can be checked
    // at the end: a staging folder made before the refusal would show up there.
    fs::path dev = tmp / "Dev/Zarv Dev.app";
    bundle(dev, version_now(), "dev.zarv.app.dev");
    offer("0.2.0", key.private_pem);
    auto before = snapshot(dev);
    auto r = update({}, dev / "Contents/MacOS/zarv");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Zarv Dev doesn't update itself: rebuild it from source"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dev), before);
    EXPECT_EQ(names(dev.parent_path()), std::vector<std::string>{"Zarv Dev.app"});
}

// Each case spoils one thing and expects the message of the check that should catch it. The
// message is searched for in the error output, not compared whole, so the text around it may
// change.
TEST_F(UpdateCommand, BadUpdatesLeaveTheBundleAsItWas) {
    struct Case {
        const char* name;
        std::function<void(UpdateCommand&)> make;
        std::string text;
    } cases[] = {
        {"another key's signature", [](UpdateCommand& t) { t.offer("0.2.0", update_test::make_key(t.tmp.path()).private_pem); },
         "the update is not signed by Zarv's own signing identity"},
        {"version differs from the feed", [](UpdateCommand& t) { t.offer("0.3.0", t.key.private_pem, {}, "0.2.0"); },
         "the update is Zarv 0.3.0, but the feed promised 0.2.0"},
        {"added file",
         [](UpdateCommand& t) { t.offer("0.2.0", t.key.private_pem, [](const fs::path& b) { write_file(b / "Contents/MacOS/extra", "x"); }); },
         "the update is not signed by Zarv's own signing identity: Contents/MacOS/extra is not in its signed file list"},
        {"added folder",
         [](UpdateCommand& t) { t.offer("0.2.0", t.key.private_pem, [](const fs::path& b) { fs::create_directory(b / "Contents/Plugins"); }); },
         "the update is not signed by Zarv's own signing identity: Contents/Plugins is not in its signed file list"},
        {"added file beside the signature",
         [](UpdateCommand& t) {
             t.offer("0.2.0", t.key.private_pem, [](const fs::path& b) { write_file(b / "Contents/_CodeSignature/CodeResources", "x"); });
         },
         "the update is not signed by Zarv's own signing identity: Contents/_CodeSignature/CodeResources is not in its signed file list"},
        {"wrong checksum",
         [](UpdateCommand& t) {
             // The offer is a good one at first; then the feed alone is replaced, so the archive
             // and its signature stay valid and the digest is the one thing wrong.
             t.offer("0.2.0", t.key.private_pem);
             t.server.set("/feed.json", {200, fmt::format(R"({{"version":"0.2.0","url":"{}","sha256":"{}"}})",
                                                          t.server.url("/Zarv.tar.gz"), std::string(64, '0'))});
         },
         "download does not match its SHA-256"},
    };
    // Taken once for all the cases, so whatever a case leaves behind fails that case and is not
    // accepted as the starting point of the next.
    auto before = snapshot(apps);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(*this);
        auto r = update();
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(apps), before);
    }
}

// The archive's modes and owners are not signed: whatever it says, the update is installed with
// folders 0755, files 0644, the files the signed list marks executable 0755, no set-id bit, and
// the installing user as the owner.
TEST_F(UpdateCommand, TheArchiveCannotLoosenModes) {
    // Sets the mode of the bundle folder and of each folder below it. The top one needs its own
    // call because the iterator doesn't yield the folder it starts from; links are passed over
    // because chmod would change what they point to.
    auto every = [](const fs::path& b, mode_t folders, const std::function<void(const fs::path&)>& more = {}) {
        ::chmod(b.c_str(), folders);
        for (auto& e : fs::recursive_directory_iterator(b))
            if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), folders);
        if (more) more(b);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> after_sign;
        std::vector<std::string> tar_options;
    } cases[] = {
        {"folders 0777", [&](const fs::path& b) { every(b, 0777); }, {}},
        {"folders 07777", [&](const fs::path& b) { every(b, 07777); }, {}},
        {"set-id files open to all",
         [](const fs::path& b) {
             ::chmod((b / "Contents/MacOS/zarv").c_str(), 06777);
             ::chmod((b / "Contents/Info.plist").c_str(), 06777);
             ::chmod((b / FILE_LIST).c_str(), 04777);
         },
         {}},
        {"executable loses its bits", [](const fs::path& b) { ::chmod((b / "Contents/MacOS/zarv").c_str(), 0600); }, {}},
        {"another owner", {}, {"--owner=4242", "--group=4242"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has updated this bundle to 0.2.0, so it is built anew at the built
        // version; otherwise the feed would offer what is already installed.
        fs::remove_all(running);
        bundle(running, version_now());
        offer("0.2.0", key.private_pem, c.after_sign, "", c.tar_options);
        auto r = update();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("updated to Zarv 0.2.0\n"), std::string::npos) << r.out;
        // The names in want come from the build folder but the modes from the rule, since the
        // cases have altered the modes in that folder. Comparing whole maps also catches a file
        // that is missing or extra.
        std::map<std::string, std::string> want, got;
        for (auto& e : fs::recursive_directory_iterator(tmp / "build/Zarv.app")) {
            auto rel = e.path().lexically_relative(tmp / "build/Zarv.app").string();
            want[rel] = e.is_directory() || rel == "Contents/MacOS/zarv" ? "755" : "644";
        }
        // The iterator leaves out the bundle folder itself, so it is entered by hand as "." on
        // both sides.
        want["."] = "755";
        got["."] = fmt::format("{:o}", testing_support::mode_of(running));
        for (auto& e : fs::recursive_directory_iterator(running)) {
            struct stat st {};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            auto rel = e.path().lexically_relative(running).string();
            // The mask keeps the set-id and sticky bits as well as the permissions: a program left
            // at 04755 would read "4755" and not match "755".
            got[rel] = fmt::format("{:o}", st.st_mode & 07777);
            EXPECT_EQ(st.st_uid, ::geteuid()) << rel;
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(read_text(exe), read_text(tmp / "build/Zarv.app/Contents/MacOS/zarv"));
    }
}

// A feed whose archive never ends, goes on past what it announced, or announces too much: the download
// stops at the announced length and at the cap of an update, says why, and leaves nothing beside the bundle.
TEST_F(UpdateCommand, DownloadsThatWouldNotEndStopAndLeaveNothing) {
    offer("0.2.0", key.private_pem);
    // One mebibyte, 1 << 20 = 1048576 bytes. The case with too much announced uses 600u << 20 =
    // 629145600, which is above the cap of 512 MiB = 536870912.
    const std::string piece(1 << 20, 'z');
    const std::string url = server.url("/Zarv.tar.gz");
    struct Case {
        const char* name;
        testing_support::Answer answer;
        std::string text;
    } cases[] = {
        {"endless", {200, piece, {}, std::nullopt, false, true},
         url + ": the download went past 512 MiB, more than an update may have"},
        // Only the announced mebibyte is taken, so the digest is that of the mebibyte.
        {"more than announced", {200, piece, {}, std::nullopt, true, true},
         "download does not match its SHA-256 (got " + testing_support::sha256_hex(piece) + ")"},
        {"too much announced", {200, piece, {{"Content-Length", std::to_string(600u << 20)}}, std::nullopt, false},
         url + ": the server announces 629145600 bytes, more than an update may have (512 MiB)"},
    };
    auto before = snapshot(apps);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Just the archive is replaced; the feed keeps the digest of the real one from offer().
        // That is why the case that sends more than it announced ends in a checksum error.
        server.set("/Zarv.tar.gz", c.answer);
        // The server's count runs on from case to case, so the amount for this one is the
        // difference from here.
        const std::uint64_t sent = server.sent("/Zarv.tar.gz");
        auto r = update();
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(apps), before);
        // The server may still be writing when the command has ended, so the count is compared
        // only after it has stopped.
        EXPECT_TRUE(testing_support::eventually([&] { return server.sending("/Zarv.tar.gz") == 0; }));
        // Data already under way when the client stops is counted as sent, so the bound is 600 MiB
        // and not the cap of 512, which leaves 88 MiB of room.
        EXPECT_LT(server.sent("/Zarv.tar.gz") - sent, 600u << 20);
    }
}

// TERM while the archive comes in: the partial file goes with the command.
TEST_F(UpdateCommand, ATerminatedDownloadLeavesNoPartialFile) {
    offer("0.2.0", key.private_pem);
    // The same kind of answer as the endless case above, so the download can't complete before the
    // signal arrives.
    server.set("/Zarv.tar.gz", {200, std::string(1 << 20, 'z'), {}, std::nullopt, false, true, 20ms});
    auto before = snapshot(apps);
    fs::create_directories(tmp / "logs");
    testing_support::Child child({exe.string(), "update"},
                                 {{"ZARV_UPDATE_URL", server.url("/feed.json")}, {"ZARV_UPDATE_CA", server.ca().string()}},
                                 tmp / "logs");
    fs::path partial = apps / STAGING / "Zarv.tar.gz";
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            std::error_code ec;
            // For a file that isn't there yet, file_size sets ec and returns the largest value of
            // its type, which is also above 0. The test of ec is what keeps the wait going until
            // real bytes are on disk.
            return fs::file_size(partial, ec) > 0 && !ec;
        },
        60s))
        << child.err();
    child.signal(SIGTERM);
    auto status = child.wait(60s);
    ASSERT_TRUE(status);
    // SIGTERM is 15, so the status expected is 143, the way a shell reports a command ended by
    // that signal.
    EXPECT_EQ(*status, 128 + SIGTERM) << child.err();
    EXPECT_EQ(snapshot(apps), before);
}

TEST_F(UpdateCommand, SecondUpdateAtOnceIsRefused) {
    offer("0.2.0", key.private_pem);
    auto before = snapshot(apps);
    // Here the lock is held by the test's process and met by the command in another, so it has to
    // work between processes and not just within one.
    auto held = lock(apps);
    ASSERT_TRUE(held) << held.error().text();
    auto r = update();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("another update of Zarv is under way in " + apps.string()), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(apps), before);
}

// stat follows links, so for /proc/<pid>/exe this is the number of the file the process is
// running, even after another file has taken its path. That tells the old program from the new one
// at the same place.
ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// The daemon's own settings as the launch agent started it: its environment, sorted.
std::vector<std::string> environment_of(pid_t pid) {
    std::vector<std::string> out;
    std::string text = util::read_file(fmt::format("/proc/{}/environ", pid), 1 << 20).value_or("");
    // Each entry in environ ends with a zero byte. For "A=1\0B=2\0" the ends are at 3 and 7, which
    // gives "A=1" and "B=2"; the search from 8 finds nothing and stops the loop.
    for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    std::sort(out.begin(), out.end());
    return out;
}

// The update runs from a shell whose settings are not the daemon's: the restarted daemon runs as
// the launch agent's job was loaded, with its data folder and socket, and none of the shell's.
TEST_F(UpdateCommand, SwapsTheBundleAndRestartsTheDaemon) {
    auto plist = zarv::setup::install_launch_agent(exe);
    ASSERT_TRUE(plist) << plist.error().text();
    // The first start must be in the log before the update begins, so that a later count of 2 can
    // only come from the restart.
    ASSERT_TRUE(testing_support::eventually([&] { return engine_ready() == 1; }, 60s))
        << util::read_file((home / ".zarv/daemon.log").string()).value_or("");
    auto first = launchctl::pid_of(target);
    ASSERT_TRUE(first);
    // Noted before the update, because afterwards the same path leads to the new file.
    ino_t old_exe = inode(exe);
    EXPECT_EQ(inode(fmt::format("/proc/{}/exe", *first)), old_exe);
    auto settings = environment_of(*first);
    // An environ that can't be read gives an empty list, and two empty lists would be equal below,
    // so the first one must hold something.
    ASSERT_FALSE(settings.empty());

    offer("0.2.0", key.private_pem);
    auto fresh = snapshot(tmp / "build/Zarv.app");
    fs::path elsewhere = tmp / "elsewhere";
    // These settings are wrong for the daemon on purpose. Had the restart passed them on, the
    // environment would differ from the first daemon's.
    auto r = update({}, {}, {{"ZARV_DATA_DIR", elsewhere.string()}, {"ZARV_SOCKET", (elsewhere / "docker.sock").string()},
                             {"ZARV_GUEST_DIR", "guest/out/x86_64"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Zarv 0.2.0 is available (this is {}): faster starts\nupdated to Zarv 0.2.0\n",
                                 version_now()));
    EXPECT_EQ(snapshot(running), fresh);
    EXPECT_EQ(names(apps), std::vector<std::string>{"Zarv.app"});

    // Read with no waiting, so the command must not return before the new daemon has a process.
    auto second = launchctl::pid_of(target);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // A new inode shows that the program file was replaced and not rewritten in place; the next
    // check shows that the daemon runs the new file.
    EXPECT_NE(inode(exe), old_exe);
    EXPECT_EQ(inode(fmt::format("/proc/{}/exe", *second)), inode(exe));
    EXPECT_EQ(environment_of(*second), settings);
    EXPECT_TRUE(testing_support::eventually([&] { return engine_ready() == 2; }, 60s))
        << util::read_file((home / ".zarv/logs/daemon.log").string()).value_or("");
    // The folder named in the shell's settings was never created, so neither the command nor the
    // daemon used it. The ping then goes to the socket under the test's home.
    EXPECT_FALSE(fs::exists(elsewhere));
    auto ping = testing_support::run({"/usr/bin/curl", "-sS", "--unix-socket", (home / ".zarv/run/docker.sock").string(),
                                      "http://x/_ping"});
    EXPECT_EQ(ping.out, "OK") << ping.err;

    // Stopped here and not left to TearDown(), which ignores the result, because the outcome is
    // part of the test.
    ASSERT_EQ(launchctl::bootout(target).value_or(-1), launchctl::OK);
    // A process that is gone has no stat file. One that has ended but not yet been collected by
    // its parent still has one, with state Z after the name in brackets, as in "1234 (zarv) Z";
    // both count as ended.
    auto stat = util::read_file(fmt::format("/proc/{}/stat", *second));
    EXPECT_TRUE(!stat || stat->find(") Z") != std::string::npos) << "the daemon outlived its agent";
}

}  // namespace
