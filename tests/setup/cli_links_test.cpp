// The command links and shell profiles, under a temporary HOME and system root.
#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "setup/cli_links.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace setup = zarv::setup;
using namespace testing_support;

// The expected texts come from the constants of the code under test, so a change to the marker or
// the path line does not need a second edit here.
const std::string MARK(setup::PROFILE_MARKER);
const std::string SH(setup::SH_PATH_LINE);
const std::string FISH(setup::FISH_PATH_LINE);

// Makes missing parent folders and replaces the content of an existing file. Binary mode keeps the
// bytes as given, which matters because the tests compare whole files.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A home folder, a system root with /usr/local/bin, a data folder and a bundle whose docker is the real one.
struct Machine {
    // The order of the members matters: the paths are built from root, and the guards from the
    // paths, so root has to be initialised first.
    TempDir root;
    fs::path home = root / "home", sys = root / "sys", data = root / "data";
    fs::path contents = root / "Zarv.app" / "Contents";
    EnvGuard home_env{"HOME", home.string()};
    EnvGuard sys_env{"ZARV_SYSROOT", sys.string()};
    EnvGuard data_env{"ZARV_DATA_DIR", data.string()};
    // A ZDOTDIR set in the developer's own shell would move the zsh profiles out of the temporary
    // home.
    EnvGuard zdot_env{"ZDOTDIR", std::nullopt};
    std::vector<std::string> calls;
    // The steps only record that they were called, in order, so no test here changes a docker
    // configuration through them. They capture this, so a Machine must not be copied or moved.
    setup::DockerSteps steps{[this]() -> util::Result<void> { calls.push_back("context"); return {}; },
                             [this](const fs::path& p) -> util::Result<void> {
                                 calls.push_back("plugins " + p.string());
                                 return {};
                             }};

    Machine() {
        fs::create_directories(home);
        // The system link is made only when this folder already exists; the end of SystemLinkTest
        // covers the other case.
        fs::create_directories(sys / "usr/local/bin");
        fs::create_directories(contents / "MacOS");
        // A link to the real program, so that a shell can later find an executable zarv by way of
        // the command folder.
        fs::create_symlink(zarv_bin(), contents / "MacOS/zarv");
    }
    void bundle_docker() {
        fs::create_directories(contents / "Resources/bin");
        // The shell prints the path with a newline at its end, which must not become part of the
        // link's target.
        std::string docker = run({"/bin/sh", "-c", "command -v docker"}).out;
        fs::create_symlink(docker.substr(0, docker.find('\n')), contents / "Resources/bin/docker");
    }
    fs::path bin() const { return home / ".zarv/bin"; }
    // Every file under the home folder with its text (links by their target), to compare two runs.
    std::map<std::string, std::string> snapshot() const {
        // Links are tested first because is_regular_file follows them, and the docker link would
        // otherwise be read as a whole program. Folders and permissions are not recorded, so a
        // comparison does not notice changes to those.
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(home)) {
            if (e.is_symlink()) out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
            else if (e.is_regular_file()) out[e.path().string()] = read_text(e.path());
        }
        return out;
    }
};

// What an install appends: a blank line, the marker, then the path line. A file holding "b\n"
// becomes "b\n", an empty line, and these two lines.
std::string block(std::string_view line) { return "\n" + MARK + "\n" + std::string(line) + "\n"; }

TEST(ProfilesTest, ChoosesTheFilesEachShellReads) {
    struct Case {
        std::vector<std::string> present;  // files made in the home folder ("/" at the end: a folder)
        std::string zdotdir;               // "-" for unset
        std::vector<std::string> want;     // relative to the home folder, "Z/" for the zsh folder
    };
    // Of the bash login files, the first existing one of .bash_profile, .bash_login and .profile
    // is chosen, and .bash_profile when there is none. A folder of that name does not count, so
    // .bash_profile/ next to .profile gives .profile. The .bashrc file and the fish file are added
    // only if .bashrc is a file and .config/fish a folder.
    const std::vector<Case> cases = {
        {{}, "-", {".zprofile", ".zshrc", ".bash_profile"}},
        {{".profile"}, "-", {".zprofile", ".zshrc", ".profile"}},
        {{".bash_login", ".profile"}, "-", {".zprofile", ".zshrc", ".bash_login"}},
        {{".bash_profile/", ".profile"}, "-", {".zprofile", ".zshrc", ".profile"}},
        {{".bashrc", ".config/fish/"}, "-",
         {".zprofile", ".zshrc", ".bash_profile", ".bashrc", ".config/fish/conf.d/zarv.fish"}},
        {{".bashrc/", ".config/fish"}, "-", {".zprofile", ".zshrc", ".bash_profile"}},
        {{}, "", {".zprofile", ".zshrc", ".bash_profile"}},
        {{}, "zdot", {"Z/.zprofile", "Z/.zshrc", ".bash_profile"}},
    };
    for (const auto& c : cases) {
        TempDir t;
        fs::path zdot = t / "zdot";
        for (const auto& f : c.present) {
            if (f.ends_with('/')) fs::create_directories(t / f);
            else write(t / f, "x\n");
        }
        // Three states are told apart: "-" unsets the variable, "" sets it to nothing, and other
        // text sets it to the zdot folder. The expected lists show that an empty value acts like
        // an unset one.
        EnvGuard z("ZDOTDIR", c.zdotdir == "-" ? std::nullopt
                              : std::optional<std::string>(c.zdotdir.empty() ? "" : zdot.string()));
        std::vector<fs::path> got;
        for (const auto& p : setup::profiles(t.path(), setup::zsh_dir(t.path()))) {
            got.push_back(p.file);
            EXPECT_EQ(p.line, p.file.extension() == ".fish" ? setup::FISH_PATH_LINE : setup::SH_PATH_LINE);
        }
        std::vector<fs::path> want;
        // The "Z/" prefix is cut off and the rest placed under zdot, so "Z/.zshrc" becomes
        // zdot/.zshrc. The comparison below covers the order of the files as well.
        for (const auto& w : c.want) want.push_back(w.starts_with("Z/") ? zdot / w.substr(2) : t / w);
        // The distance from the first element is the index of the case, which names the failing
        // row.
        EXPECT_EQ(got, want) << "case " << (&c - cases.data());
    }
}

TEST(CommandLinksTest, ReleaseInstallIsIdempotentAndTheUninstallLeavesTheOldText) {
    Machine m;
    m.bundle_docker();
    // This file has no newline at its end, unlike the next two. The install has to add one first,
    // or its block would run on from the alias line.
    write(m.home / ".zshrc", "alias x=1");
    write(m.home / ".profile", "p\n");
    write(m.home / ".bashrc", "b\n");
    fs::create_directories(m.home / ".config/fish");
    // An unusual mode, checked after the install and again after the removal, shows whether an
    // edit replaced the file without carrying its permissions over.
    fs::permissions(m.home / ".profile", fs::perms(0640));

    testing::internal::CaptureStdout();
    // No value in the last argument selects the release flavour; a string, even an empty one,
    // selects the development flavour.
    ASSERT_TRUE(setup::link_commands(m.contents, m.steps, std::nullopt));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "docker and zarv commands: " + m.bin().string() + " (on PATH in new terminal windows)\n");
    EXPECT_EQ(m.calls, (std::vector<std::string>{"context", "plugins " + (m.contents / "Resources/bin/cli-plugins").string()}));

    EXPECT_EQ(fs::read_symlink(m.bin() / "zarv"), m.contents / "MacOS/zarv");
    EXPECT_EQ(fs::read_symlink(m.bin() / "docker"), m.contents / "Resources/bin/docker");
    // The system link points to the link in the command folder, not into the bundle. A moved
    // application therefore needs only the inner link renewed.
    EXPECT_EQ(fs::read_symlink(m.sys / "usr/local/bin/zarv"), m.bin() / "zarv");
    EXPECT_TRUE(setup::system_link_is_ours());

    EXPECT_EQ(read_text(m.home / ".zshrc"), "alias x=1\n" + block(SH));
    // This file did not exist, so it starts with the block's own blank line.
    EXPECT_EQ(read_text(m.home / ".zprofile"), block(SH));
    EXPECT_EQ(read_text(m.home / ".profile"), "p\n" + block(SH));
    EXPECT_EQ(read_text(m.home / ".bashrc"), "b\n" + block(SH));
    EXPECT_EQ(read_text(m.home / ".config/fish/conf.d/zarv.fish"), block(FISH));
    // Bash reads only the first login file it finds, so a new .bash_profile would hide the user's
    // .profile.
    EXPECT_FALSE(fs::exists(m.home / ".bash_profile"));
    EXPECT_EQ(fs::status(m.home / ".profile").permissions(), fs::perms(0640));

    // The shells themselves (PATH holds no other docker): sourced twice, the
    // profile puts the command folder on PATH once, and the bundle's docker and zarv are found through it.
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        // With PATH at /nowhere, docker and zarv can be found only through the folder that the
        // profile adds. The shell is named by its full path, and echo and command are built into
        // it.
        Exit sh = run({shell, "-c", ". \"$HOME/.profile\" && . \"$HOME/.profile\" && echo \"$PATH\" && docker --version && command -v zarv"},
                      {{"HOME", m.home.string()}, {"PATH", "/nowhere"}});
        ASSERT_EQ(sh.status, 0) << shell << ": " << sh.err;
        // After two passes the value must be "/nowhere:" and the command folder once, so the line
        // has to test PATH before adding to it.
        EXPECT_EQ(sh.out.substr(0, sh.out.find('\n')), "/nowhere:" + m.bin().string()) << shell;
        EXPECT_NE(sh.out.find("Docker version"), std::string::npos) << sh.out;
        EXPECT_TRUE(sh.out.ends_with("\n" + (m.bin() / "zarv").string() + "\n")) << sh.out;
    }

    // Taken after the first install and compared after the second, so a repeated block in any
    // profile or a changed link target would show.
    auto before = m.snapshot();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(setup::link_commands(m.contents, m.steps, std::nullopt));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.snapshot(), before);

    ASSERT_TRUE(setup::remove_path_lines());
    // The removal takes out the marker and the path line. The blank line before them stays, and so
    // does the newline added after the alias, which is why the text ends in two newlines.
    EXPECT_EQ(read_text(m.home / ".zshrc"), "alias x=1\n\n");
    EXPECT_EQ(read_text(m.home / ".zprofile"), "\n");
    EXPECT_EQ(read_text(m.home / ".profile"), "p\n\n");
    EXPECT_EQ(read_text(m.home / ".bashrc"), "b\n\n");
    // The fish file held nothing but the block and is deleted, while .zprofile, just as empty of
    // other text, stays as a single blank line.
    EXPECT_FALSE(fs::exists(m.home / ".config/fish/conf.d/zarv.fish"));
    EXPECT_EQ(fs::status(m.home / ".profile").permissions(), fs::perms(0640));
    // Edits must not leave their temporary files in the home folder.
    for (auto& [path, text] : m.snapshot()) EXPECT_FALSE(path.ends_with(".zarv-tmp")) << path;
}

TEST(CommandLinksTest, UninstallRemovesThePlainPathLineAndLeavesOtherFiles) {
    Machine m;
    // This plain export adds to PATH whenever it is sourced, so it differs from the line an
    // install writes. The removal has to recognise both under the marker, and must keep the text
    // before and after.
    write(m.home / ".zshrc", "a\n" + block("export PATH=\"$PATH:$HOME/.zarv/bin\"") + "z\n");
    write(m.home / ".zprofile", "untouched\n");
    // With a line of the user's own in it, the fish file is edited and kept rather than deleted.
    write(m.home / ".config/fish/conf.d/zarv.fish", "set x 1\n" + block(FISH));
    ASSERT_TRUE(setup::remove_path_lines());
    EXPECT_EQ(read_text(m.home / ".zshrc"), "a\n\nz\n");
    EXPECT_EQ(read_text(m.home / ".zprofile"), "untouched\n");
    EXPECT_EQ(read_text(m.home / ".config/fish/conf.d/zarv.fish"), "set x 1\n\n");
}

TEST(CommandLinksTest, AProfileThatCannotBeReadIsSkippedAndALinkedOneIsEditedAtItsTarget) {
    Machine m;
    fs::create_directories(m.home / ".zshrc");  // exists, but reading it fails
    write(m.home / ".zshrc/keep", "k");
    fs::create_symlink(".zprofile", m.home / ".zprofile");  // a loop: cannot be read either
    write(m.home / "dotfiles/profile", "mine\n");
    // The target is relative to the folder that holds the link, so it leads to dotfiles/profile
    // under the home folder.
    fs::create_symlink("dotfiles/profile", m.home / ".profile");

    testing::internal::CaptureStdout();
    // Two unreadable profiles do not make the operation fail; the remaining ones are still edited.
    ASSERT_TRUE(setup::link_commands(m.contents, m.steps, std::nullopt));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(m.home / ".zshrc/keep"), "k");
    EXPECT_EQ(fs::read_symlink(m.home / ".zprofile"), ".zprofile");
    // Writing a new file over the profile's own path would have turned the link into a plain file,
    // so the edit has to go to the target.
    EXPECT_EQ(fs::read_symlink(m.home / ".profile"), "dotfiles/profile");
    EXPECT_EQ(read_text(m.home / "dotfiles/profile"), "mine\n" + block(SH));

    ASSERT_TRUE(setup::remove_path_lines());
    EXPECT_EQ(fs::read_symlink(m.home / ".profile"), "dotfiles/profile");
    EXPECT_EQ(read_text(m.home / "dotfiles/profile"), "mine\n\n");
    EXPECT_EQ(read_text(m.home / ".zshrc/keep"), "k");
}

TEST(CommandLinksTest, TheDockerLinkFollowsTheToolFolder) {
    // Without a bundled docker: the downloaded tools, only when all three are regular files.
    struct Case {
        std::vector<std::string> tools;  // under the data folder's "cli"; "/" at the end: a folder
        bool linked;
    };
    // The third row has all three names, but docker-buildx is a folder, so the set is incomplete
    // and no docker link may appear.
    const std::vector<Case> cases = {
        {{}, false},
        {{"docker", "cli-plugins/docker-compose"}, false},
        {{"docker", "cli-plugins/docker-compose", "cli-plugins/docker-buildx/"}, false},
        {{"docker", "cli-plugins/docker-compose", "cli-plugins/docker-buildx"}, true},
    };
    for (const auto& c : cases) {
        // A new machine for each row, so links and recorded calls from an earlier row cannot
        // satisfy a later one.
        Machine m;
        for (const auto& t : c.tools) {
            if (t.ends_with('/')) fs::create_directories(m.data / "cli" / t);
            else write(m.data / "cli" / t, "#!/bin/sh\n");
        }
        testing::internal::CaptureStdout();
        ASSERT_TRUE(setup::link_commands(m.contents, m.steps, std::nullopt));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(fs::read_symlink(m.bin() / "zarv"), m.contents / "MacOS/zarv");
        EXPECT_TRUE(fs::exists(m.home / ".zshrc"));  // the profiles come before the tool folder
        std::error_code ec;
        if (c.linked) {
            EXPECT_EQ(fs::read_symlink(m.bin() / "docker"), m.data / "cli/docker");
            EXPECT_EQ(m.calls, (std::vector<std::string>{"context", "plugins " + (m.data / "cli/cli-plugins").string()}));
            EXPECT_FALSE(out.empty());
        } else {
            // symlink_status looks at the link itself. A plain exists would follow it and miss a
            // dangling docker link that should not be there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(m.bin() / "docker", ec))) << (&c - cases.data());
            EXPECT_TRUE(m.calls.empty());
            // A missing tool set is not an error: the zarv link and the profiles are done, but the
            // message is not printed because there is no docker command to announce.
            EXPECT_EQ(out, "");
        }
    }
}

TEST(CommandLinksTest, TheDevelopmentFlavourMakesOnlyItsTwoLinks) {
    Machine m;
    m.bundle_docker();
    testing::internal::CaptureStdout();
    // The empty string is a value, so this is the development flavour. Its command folder is
    // .zarv-dev/bin, and its message does not mention PATH because no profile is edited.
    ASSERT_TRUE(setup::link_commands(m.contents, m.steps, std::string()));
    fs::path bin = m.home / ".zarv-dev/bin";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "docker and zarv commands: " + bin.string() + "\n");
    EXPECT_EQ(fs::read_symlink(bin / "zarv"), m.contents / "MacOS/zarv");
    EXPECT_EQ(fs::read_symlink(bin / "docker"), m.contents / "Resources/bin/docker");
    // The two links checked above are the only files or links under the home folder, which rules
    // out any new profile.
    EXPECT_EQ(m.snapshot().size(), 2u);
    EXPECT_TRUE(fs::is_empty(m.sys / "usr/local/bin"));
    EXPECT_TRUE(m.calls.empty());
}

TEST(CommandLinksTest, FailuresEndTheOperation) {
    {
        Machine m;
        // Declared after the machine, so it overrides the HOME that the machine has just set;
        // m.home still names the folder to inspect.
        EnvGuard no_home("HOME", std::nullopt);
        auto r = setup::link_commands(m.contents, m.steps, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "HOME is not set");
        EXPECT_TRUE(fs::is_empty(m.home));
        EXPECT_FALSE(setup::remove_path_lines());
    }
    {
        Machine m;
        // A plain file at this path makes it impossible to create .zarv/bin. The missing .zshrc
        // below shows that the folder is made before any profile is touched.
        write(m.home / ".zarv", "a file where the state folder goes");
        EXPECT_FALSE(setup::link_commands(m.contents, m.steps, std::nullopt));
        EXPECT_FALSE(fs::exists(m.home / ".zshrc"));
    }
    {
        Machine m;
        m.bundle_docker();
        // Replaces the recording step with a failing one. Its error must come back unchanged and
        // the message must not appear, so the steps have to run before the message is printed.
        m.steps.default_context = [] { return util::Result<void>(util::fail(util::Kind::other, "no context")); };
        testing::internal::CaptureStdout();
        auto r = setup::link_commands(m.contents, m.steps, std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "no context");
    }
}

TEST(SystemLinkTest, ReplacesOnlyWhatIsMissingDanglingOrOurs) {
    struct Case {
        std::string existing;  // "" nothing, "file", or "-> target" ("@" stands for the test folder)
        bool replaced;
    };
    // A plain file and another program's working link are kept. A dangling link is replaced, and
    // so is one whose path has the form of our bundle or command folder, even when it works, as
    // the Old.app row does.
    const std::vector<Case> cases = {
        {"", true},
        {"file", false},
        {"-> @/other/bin/zarv", false},  // another program's, working
        {"-> @/other/gone/zarv", true},  // another program's, dangling
        {"-> @/Old.app/Contents/MacOS/zarv", true},
        {"-> @/elsewhere/.zarv-dev/bin/zarv", true},
        {"-> @/target/zarv", false},  // already right
    };
    for (const auto& c : cases) {
        Machine m;
        fs::path link = m.sys / "usr/local/bin/zarv";
        // This target is never created, so the new link itself dangles; the tests therefore read
        // links instead of opening them.
        fs::path target = m.root / "target/zarv";
        // These two files make their links work. Without them both rows would dangle, and the
        // first would be replaced for that reason.
        write(m.root / "other/bin/zarv", "#!/bin/sh\n");
        write(m.root / "Old.app/Contents/MacOS/zarv", "#!/bin/sh\n");
        std::string before;
        if (c.existing == "file") {
            write(link, "admin's own");
        } else if (!c.existing.empty()) {
            // Drops the "-> " and puts the test folder in place of "@", so "-> @/other/gone/zarv"
            // becomes that path under the root.
            before = c.existing.substr(3);
            before.replace(0, 1, m.root.path().string());
            fs::create_symlink(before, link);
        }
        setup::system_link(target);
        // With an error code, read_symlink returns an empty path instead of throwing, so a missing
        // link is reported as a failed comparison with its case.
        std::error_code ec;
        if (c.replaced || c.existing == "-> @/target/zarv") EXPECT_EQ(fs::read_symlink(link, ec), target) << c.existing;
        else if (c.existing == "file") EXPECT_EQ(read_text(link), "admin's own");
        else EXPECT_EQ(fs::read_symlink(link, ec), fs::path(before)) << c.existing;
    }
    // Without /usr/local/bin nothing is made and nothing fails.
    Machine m;
    // Plain remove deletes a folder only if it is empty, which holds on a new machine.
    fs::remove(m.sys / "usr/local/bin");
    setup::system_link(m.bin() / "zarv");
    EXPECT_FALSE(fs::exists(m.sys / "usr/local/bin"));
    EXPECT_FALSE(setup::system_link_is_ours());
}

}  // namespace
