// The engine inside the real daemon: no guest before a request needs one, an unreadable
// container file set aside while the daemon serves, a clean stop.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/engine/engine_support.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

TEST(EngineInDaemon, NoGuestBeforeARequestNeedsOneAndACorruptFileIsSetAside) {
    TempDir home;
    fs::path data = home.path() / "data";
    fs::create_directories(data);
    const std::string bad = "[{\"id\":\"x\",";
    std::ofstream(data / "containers.json") << bad;
    EnvChanges env{{"HOME", home.path().string()},     {"ZARV_DATA_DIR", data.string()}, {"ZARV_SOCKET", std::nullopt},
                   {"ZARV_LOG", std::nullopt},          {"DOCKER_HOST", std::nullopt},   {"ZARV_NO_BALLOON", "1"},
                   {"ZARV_IDLE_SECS", "0"}};
    fs::path sock = home.path() / ".zarv/run/docker.sock";
    Child d({zarv_bin(), "daemon"}, env, home.path());
    // The wait also ends when the daemon exits, so an early crash is reported at once and not
    // after 30 seconds. The assertion after it tells the two outcomes apart.
    ASSERT_TRUE(eventually([&] {
        auto r = run({"/usr/bin/curl", "-sS", "--unix-socket", sock.string(), "http://x/_ping"});
        return r.out == "OK" || d.wait(0ms);
    }, 30s)) << d.err();
    ASSERT_FALSE(d.wait(0ms)) << d.err();
    EXPECT_TRUE(testing_support::children_of(d.pid()).empty());

    EXPECT_FALSE(fs::exists(data / "containers.json"));
    bool kept = false;
    // The end of the new name varies, so the file is found by its prefix, and its content must
    // equal the damaged text byte for byte.
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().starts_with("containers.json.bad-")) kept = read_text(e.path()) == bad;
    EXPECT_TRUE(kept);
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The folder was created by this test with ordinary permissions, so the daemon must have taken
    // the group and other bits away itself.
    EXPECT_EQ(st.st_mode & 077, 0u);

    d.signal(SIGTERM);
    auto status = d.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // A clean stop writes the table anew under the usual name, empty because nothing was created.
    EXPECT_EQ(read_text(data / "containers.json"), "[]");
}

}  // namespace
