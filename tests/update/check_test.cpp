// Version comparison, the feed reader, the architecture test and the Info.plist reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/feed.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarv::update;

TEST(UpdateNewer, Table) {
    struct Case {
        const char *a, *b;
        bool newer;
    } cases[] = {
        {"0.1.18", "0.1.17", true},   {"v0.1.17", "0.1.17", false}, {"0.1.17-rc1", "0.1.17", false},
        {"0.1.17-1", "0.1.17", true}, {"0.2", "0.1.99", true},      {"V1.0", "0.9", false},
        {"vv0.2.0", "0.1.17", true},  {"0.1.17", "0.1.17.0", false}, {"1.x", "1.0", false},
        {"0.+2", "0.1", true},        {"99999999999999999999", "1", false}, {"0.1.17", "0.1.18", false},
    };
    for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateFeed, ReadsObjectsAndArrays) {
    auto full = parse_feed(R"({"version":"v0.2.0","url":"https://h/a.tgz","sha256":"ab","notes":"n","notes_url":"u","x":1})");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->version, "v0.2.0");
    EXPECT_EQ(full->url, "https://h/a.tgz");
    EXPECT_EQ(full->notes_url, "u");
    auto bare = parse_feed(R"({"version":"0.2.0","url":"u","sha256":"ab"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->notes, "");
    EXPECT_EQ(bare->notes_url, "");
    auto array = parse_feed(R"(["0.2.0","u","ab","n"]  )");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->sha256, "ab");
    EXPECT_EQ(array->notes, "n");
}

TEST(UpdateFeed, BadDocuments) {
    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {R"({"version":"0.2.0","url":"u"})", "missing field `sha256`"},
        {R"({"version":"0.2.0","url":"u","sha256":"a","url":"v"})", "duplicate field `url`"},
        {R"({"version":"0.2.0","url":"u","sha256":"a"} x)", ""},
        {R"({"version":2,"url":"u","sha256":"a"})", "invalid type"},
    };
    for (const auto& c : cases) {
        auto r = parse_feed(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind, util::Kind::invalid_data);
        EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
    }
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(char(x));
    return s;
}

TEST(UpdateArchitecture, Table) {
    std::string elf = bytes({0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 62, 0});
    std::string elf_arm = elf, elf32 = elf;
    elf_arm[18] = char(183);
    elf32[4] = 1;
    // Universal (32-bit table): arm64 first, then x86-64.
    std::string fat = bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2});
    fat += bytes({0x01, 0, 0, 0x0C}) + std::string(16, '\0');
    fat += bytes({0x01, 0, 0, 0x07}) + std::string(16, '\0');
    std::string fat64 = bytes({0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 1}) + bytes({0x01, 0, 0, 0x07}) + std::string(28, '\0');
    std::string cut = fat.substr(0, fat.size() - 1);  // the x86-64 entry does not lie wholly within
    struct Case {
        const char* name;
        std::string data;
        bool runs;
    } cases[] = {
        {"universal arm64 then x86-64", fat, true},
        {"universal 64-bit table", fat64, true},
        {"universal with its x86-64 entry cut", cut, false},
        {"universal header only", bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0}), false},
        {"thin x86-64", bytes({0xCF, 0xFA, 0xED, 0xFE, 0x07, 0, 0, 0x01}), true},
        {"thin arm64", bytes({0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0, 0, 0x01}), false},
        {"thin 32-bit", bytes({0xCE, 0xFA, 0xED, 0xFE, 0x07, 0, 0, 0x00}), false},
        {"ELF64 x86-64", elf, true},
        {"ELF64 arm64", elf_arm, false},
        {"ELF32", elf32, false},
        {"ELF cut short", elf.substr(0, 18), false},
        {"three bytes", bytes({0xCF, 0xFA, 0xED}), false},
        {"script", "#!/bin/sh\necho hi\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(runs_here(c.data), c.runs) << c.name;
    EXPECT_TRUE(runs_here(testing_support::read_text("/proc/self/exe").substr(0, 4096)));
}

TEST(UpdateBundleVersion, Table) {
    struct Case {
        const char* plist;
        std::optional<std::string> version;
    } cases[] = {
        {"<dict><key>CFBundleShortVersionString</key>\n  <string> 0.2.0\n</string></dict>", "0.2.0"},
        {"<key>CFBundleVersion</key><string>9</string><key>CFBundleShortVersionString</key><string>1.0</string>", "1.0"},
        {"<key>CFBundleShortVersionString</key><string>  </string>", std::nullopt},
        {"<key>CFBundleShortVersionString</key><string>1.0", std::nullopt},
        {"<key>CFBundleVersion</key><string>1.0</string>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle_version(c.plist), c.version) << c.plist;
}

TEST(UpdateApp, FindsTheBundleOfTheRealFile) {
    testing_support::TempDir tmp;
    fs::create_directories(tmp / "Apps/Zarv.app/Contents/MacOS");
    fs::create_directories(tmp / "bin/.app");
    { std::ofstream(tmp / "Apps/Zarv.app/Contents/MacOS/zarv") << "x"; }
    { std::ofstream(tmp / "bin/.app/zarv") << "x"; }
    fs::create_symlink(tmp / "Apps/Zarv.app/Contents/MacOS/zarv", tmp / "bin/.app/link");
    auto via_link = app_of(tmp / "bin/.app/link");
    ASSERT_TRUE(via_link) << via_link.error().text();
    EXPECT_EQ(*via_link, fs::canonical(tmp / "Apps/Zarv.app"));
    auto outside = app_of(tmp / "bin/.app/zarv");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), "Zarv updates replace Zarv.app; this binary is not running from one");
    EXPECT_FALSE(app());  // the test program is in no bundle
}

}  // namespace
