/*
 * Checks how a program takes its flavour from the identifier of the application bundle around it,
 * first with functions over plain text, then with real executables copied into made-up bundles. A
 * flavour has three states: nothing for the release, an empty string for the dev build, and other
 * text for a named one. One test starts a copy of this very test program, switched by an
 * environment variable into printing the names it detects. The last starts the zarv program and
 * judges it by the folder its log lands in.
 */
#include "base/flavor.hpp"
#include "base/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diag/support.hpp"

namespace zarv::flavor {
namespace {

namespace fs = std::filesystem;

// The name entry comes before the identifier, so a reader that took the first string would answer
// Zarv. The id goes in as it is, so spaces around it reach the parser.
std::string plist(std::string_view id) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleName</key>\n\t<string>Zarv</string>\n"
        "\t<key>CFBundleIdentifier</key>\n\t<string>{}</string>\n</dict>\n</plist>\n",
        id);
}

TEST(BundleId, FromPlistText) {
    // The value is trimmed, and a missing or blank one gives nothing. In the third case a second
    // opening tag follows the a, and the answer is still just a.
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {plist("dev.zarv.app"), "dev.zarv.app"},
        {plist("  dev.zarv.app.dev \n"), "dev.zarv.app.dev"},
        {"<key>CFBundleIdentifier</key><string>a<string>b</string>", "a"},
        {"<key>CFBundleName</key><string>x</string>", std::nullopt},
        {"<key>CFBundleIdentifier</key>", std::nullopt},
        {"<key>CFBundleIdentifier</key><string>   </string>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle_id_of(c.text), c.want) << c.text;
}

TEST(BundleId, GivesTheFlavour) {
    // Uppercase letters, dashes, further dots and an empty suffix are all refused, and a refused
    // id gives the same answer as the release id.
    struct Case {
        std::string_view id;
        std::optional<std::string> want;
    } cases[] = {
        {"dev.zarv.app", std::nullopt},       {"dev.zarv.app.dev", ""},         {"dev.zarv.app.feat", "feat"},
        {"dev.zarv.app.2", "2"},              {"dev.zarv.app.", std::nullopt},  {"dev.zarv.app.Feat", std::nullopt},
        {"dev.zarv.app.a-b", std::nullopt},   {"dev.zarv.app.a.b", std::nullopt}, {"com.other.app", std::nullopt},
        {"dev.zarv.appx", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(from_bundle_id(c.id), c.want) << c.id;
}

TEST(Respell, SuffixTable) {
    // The suffix replaces the final dev of a name in that name's own style: feat becomes Feat in
    // the display name but stays lower case in folders. The bundle id also begins with dev, and
    // that part must survive. An empty suffix leaves the dev spelling.
    struct Case {
        const Name* name;
        std::string_view suffix;
        std::string_view want;
    } cases[] = {
        {&DISPLAY, "feat", "Zarv Feat"},         {&SHORT, "feat", "zarv-feat"},
        {&STATE_DIR, "feat", ".zarv-feat"},      {&BUNDLE_ID, "feat", "dev.zarv.app.feat"},
        {&AGENT_LABEL, "feat", "dev.zarv.daemon.feat"}, {&BUILDER, "feat", "zarv-feat-build"},
        {&DISPLAY, "2", "Zarv 2"},               {&STATE_DIR, "2", ".zarv-2"},
        {&DISPLAY, "", "Zarv Dev"},              {&BUILDER, "", "zarv-dev-build"},
    };
    for (const auto& c : cases) EXPECT_EQ(respell(*c.name, c.suffix), c.want) << c.name->dev << " " << c.suffix;
    // A name without dev in it has nothing to replace and comes back unchanged.
    EXPECT_EQ(respell(Name{"plain", "plain"}, "x"), "plain");
}

TEST(Spell, ByFlavourAndCached) {
    EXPECT_EQ(spell(STATE_DIR, std::nullopt), ".zarv");
    EXPECT_EQ(spell(STATE_DIR, std::string()), ".zarv-dev");
    std::optional<std::string> feat = "feat";
    // The results are views, so their text must outlive the call. Equal data pointers show that
    // the second call reused the stored text and left the first view valid.
    std::string_view a = spell(DISPLAY, feat), b = spell(DISPLAY, feat);
    EXPECT_EQ(a, "Zarv Feat");
    EXPECT_EQ(a.data(), b.data()) << "the same text both times";
    EXPECT_EQ(spell(DISPLAY, std::string("other")), "Zarv Other");
    EXPECT_EQ(fmt::format("{}", SHORT), "zarv") << "the test program is outside any bundle";
}

// Run in a copy of this test program: prints the names the copy detects for itself.
TEST(FlavorChild, Print) {
    // In an ordinary run the variable is unset and the test is skipped; it also names the file to
    // write.
    if (!std::getenv("ZARV_FLAVOR_CHILD")) GTEST_SKIP() << "only run by FlavorBundle";
    // The dev flavour is an empty string, so its line starts with a bar, while the release needs a
    // word of its own to be told apart.
    std::string text = fmt::format("{}|{}|{}|{}", flavor().value_or("(release)"), DISPLAY, STATE_DIR,
                                   paths::state_dir().value_or("-").string());
    std::ofstream(std::getenv("ZARV_FLAVOR_CHILD")) << text;
}

struct BundleCase {
    std::optional<std::string> id;  // nothing: no Info.plist at all
    // Flavour, display name and state folder, joined by bars.
    std::string want;
};

class FlavorBundle : public ::testing::TestWithParam<BundleCase> {};

// A copy of an executable in a fake application bundle takes the flavour of the bundle's identifier.
TEST_P(FlavorBundle, CopiedProgramDetectsIt) {
    test::TempDir tmp;
    fs::path macos = tmp.path() / "Zarv.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    // The link in /proc is resolved first to get the path of the real executable.
    fs::copy_file(fs::canonical("/proc/self/exe"), macos / "test_diag");
    if (GetParam().id) std::ofstream(macos.parent_path() / "Info.plist") << plist(*GetParam().id);
    // Through a symbolic link elsewhere, as a link on PATH would be.
    fs::create_symlink(macos / "test_diag", tmp.path() / "link");
    fs::path result = tmp.path() / "result";
    // The filter limits the copy to the one printing test, so it does not run this test again and
    // start further copies.
    std::string cmd = fmt::format("ZARV_FLAVOR_CHILD='{}' HOME='{}' '{}' --gtest_filter=FlavorChild.Print >/dev/null 2>&1",
                                  result.string(), (tmp.path() / "home").string(), (tmp.path() / "link").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string want = GetParam().want;
    // The program prints a fourth field, the full state path, built here from the last field:
    // .zarv-feat becomes the home path, a slash and .zarv-feat.
    EXPECT_EQ(test::slurp(result), want + "|" + (tmp.path() / "home").string() + "/" +
                                       want.substr(want.rfind('|') + 1));
}

INSTANTIATE_TEST_SUITE_P(Table, FlavorBundle,
                         ::testing::Values(BundleCase{"dev.zarv.app", "(release)|Zarv|.zarv"},
                                           BundleCase{"dev.zarv.app.dev", "|Zarv Dev|.zarv-dev"},
                                           BundleCase{"dev.zarv.app.feat", "feat|Zarv Feat|.zarv-feat"},
                                           BundleCase{"dev.zarv.app.Feat", "(release)|Zarv|.zarv"},
                                           BundleCase{std::nullopt, "(release)|Zarv|.zarv"}));

// The real program: its closed-output line lands in the log of its own flavour's state folder.
TEST(FlavorBundle, ZarvBinaryLogsIntoItsFlavoursFolder) {
    fs::path zarv = fs::path(ZARV_BINARY_DIR) / "zarv";
    ASSERT_TRUE(fs::exists(zarv)) << zarv;
    for (auto [id, dir] : {std::pair{"dev.zarv.app.feat", ".zarv-feat"}, std::pair{"dev.zarv.app.dev", ".zarv-dev"},
                           std::pair{"dev.zarv.app", ".zarv"}}) {
        test::TempDir tmp;
        fs::path macos = tmp.path() / "Zarv.app" / "Contents" / "MacOS";
        fs::create_directories(macos);
        fs::copy_file(zarv, macos / "zarv");
        std::ofstream(macos.parent_path() / "Info.plist") << plist(id);
        fs::path home = tmp.path() / "home";
        fs::create_directories(home);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[0]);  // the usage text goes to a stderr nobody reads
        std::string bin = (macos / "zarv").string();
        // ZARV_DATA_DIR is removed so that a value inherited from the surrounding shell plays no
        // part. Status 127 would mean that the program could not be started.
        int status = test::run_child([&] {
            ::dup2(p[1], 2);
            ::setenv("HOME", home.c_str(), 1);
            ::unsetenv("ZARV_DATA_DIR");
            ::execl(bin.c_str(), bin.c_str(), "raw", static_cast<char*>(nullptr));
            ::_exit(127);
        });
        ::close(p[1]);
        ASSERT_TRUE(WIFEXITED(status)) << id;
        // 128 + 13, the status of a command whose output was closed.
        EXPECT_EQ(WEXITSTATUS(status), 141) << id;
        auto log = test::slurp(home / dir / "logs" / "cli.log");
        ASSERT_TRUE(log) << id;
        EXPECT_NE(log->find(R"("msg":"output closed")"), std::string::npos) << *log;
        EXPECT_TRUE(test::files_in(home / dir / "crashes").empty());
    }
}

}  // namespace
}  // namespace zarv::flavor
