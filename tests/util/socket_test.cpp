#include "util/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "util/file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A path of exactly `size` bytes in `dir`.
fs::path path_of_size(const fs::path& dir, std::size_t size) {
    std::string base = dir.string() + "/";
    return base + std::string(size - base.size(), 's');
}

// In a folder of this user's alone the socket is bound in place; in one others may enter, it is
// born in a private folder and renamed there. Both ways end the same.
TEST(Socket, ListenConnectAccept) {
    for (mode_t mode : {0700, 0755}) {
        SCOPED_TRACE(fmt::format("folder mode {:o}", mode));
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
        fs::path at = dir / "api.sock";
        auto l = util::socket::listen(at);
        ASSERT_TRUE(l) << l.error().text();
        struct stat st{};
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Nothing of the folder it was born in is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

        auto c = util::socket::connect(at);
        ASSERT_TRUE(c) << c.error().text();
        auto a = util::socket::accept(l->get());
        ASSERT_TRUE(a) << a.error().text();
        ASSERT_TRUE(util::write_all(c->get(), "hi"));
        char buf[2];
        ASSERT_TRUE(util::read_exact(a->get(), buf));
        EXPECT_EQ(std::string_view(buf, 2), "hi");

        // A second listener takes the place of a stale socket; a file that is no socket stays.
        l->reset();
        auto again = util::socket::listen(at);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_TRUE(util::socket::connect(at));
        ASSERT_TRUE(util::write_atomic(dir / "file", "keep"));
        auto over_file = util::socket::listen(dir / "file");
        ASSERT_FALSE(over_file);
        EXPECT_EQ(over_file.error().kind, util::Kind::already_exists);
        EXPECT_EQ(read_text(dir / "file"), "keep");
    }
}

TEST(Socket, PathsThatDoNotFit) {
    TempDir dir;
    // The longest path that fits, bound although its birth folder's name would not fit.
    fs::path longest = path_of_size(dir.path(), 107);
    auto l = util::socket::listen(longest);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_TRUE(util::socket::connect(longest));

    fs::path too_long = path_of_size(dir.path(), 120);
    std::string want = "socket path too long (120 bytes, at most 107): " + too_long.string();
    auto listened = util::socket::listen(too_long);
    ASSERT_FALSE(listened);
    EXPECT_EQ(listened.error().text(), want);
    EXPECT_FALSE(fs::exists(too_long));
    auto connected = util::socket::connect(too_long);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), want);
    // Never cut short: a socket at the first 107 bytes is not reached instead.
    fs::path cut = too_long.string().substr(0, 107);
    auto at_cut = util::socket::listen(cut);
    ASSERT_TRUE(at_cut);
    EXPECT_FALSE(util::socket::connect(too_long));
}

TEST(Socket, RefusedAndNoListener) {
    TempDir dir;
    auto c = util::socket::connect(dir / "none.sock");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, ENOENT);
    auto l = util::socket::listen(dir / "nb.sock", {.nonblock = true});
    ASSERT_TRUE(l);
    auto a = util::socket::accept(l->get());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, util::Kind::would_block);
}

// The engine says so in plain words and starts no server.
TEST(Socket, TooLongEngineSocket) {
    TempDir dir;
    fs::path too_long = path_of_size(dir.path(), 120);
    auto r = run({zarv_bin(), "daemon"}, {{"ZARV_SOCKET", too_long.string()}, {"HOME", dir.path().string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zarv: socket path too long (120 bytes, at most 107): " + too_long.string() + "\n"),
              std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(too_long));
}

}  // namespace
