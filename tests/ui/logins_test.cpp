// The sign-in storage rules that the page's tests cannot reach: registry keys, inline sign-ins, helper
// failures and the rewriting of config.json, and the order of hub tags.
#include "ui/logins/logins.hpp"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "ui/hub/hub.hpp"

namespace zarv::ui::logins {
namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;

// Reads the bytes unchanged; a file that can't be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Logins, RegistryNamesGiveTheirKeys) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"  HTTPS://Index.Docker.IO/v1/ ", HUB_KEY}, {"", HUB_KEY}, {"https://", HUB_KEY},
        {"docker.io", HUB_KEY}, {"registry-1.docker.io", HUB_KEY}, {"registry.hub.docker.com", HUB_KEY},
        {"http://Reg.Example:5000/some/path", "reg.example:5000"}, {"ghcr.io", "ghcr.io"},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(server_key(name), key) << name;
}

TEST(Logins, InlineEntriesGiveTheirSignIn) {
    using nlohmann::json;
    struct Case {
        json entry;
        std::optional<std::pair<std::string, std::string>> want;
    };
    // The decoded text is split at the colon into user and secret. A line break and surplus
    // padding inside it are put up with. An identity token wins over "auth" and gets the user
    // "<token>". An empty user name with a password still counts as a sign-in, whereas an empty
    // entry is none.
    const Case cases[] = {
        {{{"auth", "YWxpY2U6czNjcmV0"}}, std::pair{"alice", "s3cret"}},          // with and without padding
        {{{"auth", "YWxpY2U6\nczNjcmV0=="}}, std::pair{"alice", "s3cret"}},
        {{{"auth", "w6k_Pn46cA"}}, std::pair{"é?>~", "p"}},                      // the URL-safe alphabet
        {{{"auth", "!!!"}, {"username", "u"}, {"password", "p"}}, std::nullopt},  // a bad auth hides the rest
        {{{"identitytoken", "tok"}, {"auth", "YWxpY2U6czNjcmV0"}}, std::pair{"<token>", "tok"}},
        {{{"username", ""}, {"password", "p"}}, std::pair{"", "p"}},
        {json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = inline_signin(c.entry);
        // Stops the test when one side has a value and the other doesn't, so that *c.want below is
        // read only when it exists.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.entry.dump();
        if (got) {
            EXPECT_EQ(std::pair(got->user, got->secret), *c.want) << c.entry.dump();
        }
    }
}

TEST(Logins, AFailingHelperGivesWhatItPrinted) {
    TempDir dir;
    auto helper = dir.path() / "docker-credential-t";
    // The script drains its input before it fails, so the caller's write doesn't meet a closed
    // pipe. The temporary stream closes the file at the end of this statement; a script still open
    // for writing could not be run.
    std::ofstream(helper) << "#!/bin/sh\ncat >/dev/null\necho '  no such sign-in  '\nexit 1\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    auto r = run(helper, "get", "reg.example");
    ASSERT_FALSE(r);
    // The error is what the helper wrote to standard output, with the spaces and line end trimmed
    // off.
    EXPECT_EQ(r.error().text(), "no such sign-in");
}

TEST(Logins, ConfigEditsKeepTheRestAndRefuseANonObject) {
    TempDir dir;
    EnvGuard config("DOCKER_CONFIG", dir.path().string());
    auto file = dir.path() / "config.json";
    // The file starts with a UTF-8 byte order mark, which a strict JSON reader would refuse, and
    // spells the registry with a scheme, capitals and a slash. The edits below name it
    // "reg.example" and must still find it.
    std::ofstream(file) << "\xEF\xBB\xBF{\"auths\":{\"https://Reg.Example/\":{\"auth\":\"YWxpY2U6czNjcmV0\"}},\"other\":1}";
    ASSERT_TRUE(edit_auths(Edit::placeholder, "reg.example"));
    // A placeholder empties the entry but keeps its key as the user spelled it. The exact text
    // also fixes the two-space indent, the missing byte order mark and no line end at the close.
    EXPECT_EQ(slurp(file), "{\n  \"auths\": {\n    \"https://Reg.Example/\": {}\n  },\n  \"other\": 1\n}");
    ASSERT_TRUE(edit_auths(Edit::remove, "reg.example"));
    // Removal takes the whole key out but leaves the empty "auths" object and the unrelated
    // "other".
    EXPECT_EQ(nlohmann::json::parse(slurp(file)), nlohmann::json::parse(R"({"auths":{},"other":1})"));
    std::ofstream(file) << "[1]";
    auto bad = edit_auths(Edit::remove, "reg.example");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "config.json isn't an object");
    // A refused edit must leave the file byte for byte as it was.
    EXPECT_EQ(slurp(file), "[1]");
}

TEST(Logins, ItemsArePrivateAndReplacedPerRegistry) {
    TempDir dir;
    // The store is placed relative to the socket: with the socket in .zarv/run, the items land in
    // .zarv/keychain under the same temporary directory, away from the real ones of whoever runs
    // the test.
    EnvGuard sock("ZARV_SOCKET", (dir.path() / ".zarv/run/docker.sock").string());
    ASSERT_TRUE(os::add("reg.example", "alice", "one"));
    ASSERT_TRUE(os::add("reg.example", "bob", "two"));
    ASSERT_TRUE(os::add(std::string(HUB_KEY), "carol", "three"));
    auto items = os::items("reg.example");
    // Two adds for one registry leave one item even though the accounts differ: bob replaces
    // alice, he is not listed next to her.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].account, "bob");
    EXPECT_EQ(items[0].secret, "two");
    ASSERT_EQ(os::items(std::string(HUB_KEY)).size(), 1u);
    // The Hub's item is looked up by HUB_KEY but carries HUB_INDEX_HOST as its server, so the two
    // names must lead to the same item.
    EXPECT_EQ(os::items(std::string(HUB_KEY))[0].server, HUB_INDEX_HOST);
    struct stat file{}, folder{};
    auto path = dir.path() / ".zarv/keychain/internet-passwords.json";
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    // The mask drops the file type bits and leaves the permissions: the owner alone may read or
    // write the file, and the folder needs the execute bit as well to be entered.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    os::remove("reg.example");
    EXPECT_TRUE(os::items("reg.example").empty());
    // No server given means all items; after the removal the Hub's is the one left.
    EXPECT_EQ(os::items(std::nullopt).size(), 1u);
}

TEST(Hub, TagsSortLatestThenPlainThenMarked) {
    std::vector<std::string> tags{"1.37-rc1", "latest", "1.36", "edge", "2-beta", "1.35"};
    // The sort is stable, so tags that compare equal keep the order they came in. Here 1.36 stays
    // ahead of 1.35, and "edge" lands between 1.37-rc1 and 2-beta, after the plain versions,
    // although it has no dash.
    std::stable_sort(tags.begin(), tags.end(), [](auto& a, auto& b) { return hub::order_tags(a) < hub::order_tags(b); });
    EXPECT_EQ(tags, (std::vector<std::string>{"latest", "1.36", "1.35", "1.37-rc1", "edge", "2-beta"}));
}

}  // namespace
}  // namespace zarv::ui::logins
