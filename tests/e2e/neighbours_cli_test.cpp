// Containers that take over the address of one removed a moment ago, through the real docker CLI
// against a real daemon with the busybox image: a running neighbour reaches each at once.
#include <fmt/format.h>

#include "api_support.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

TEST(NeighboursCli, ARunningContainerReachesEachRecreatedNeighbourAtOnce) {
    Engine e(true);
    ASSERT_EQ(e.docker({"network", "create", "--subnet", "10.213.7.0/24", "nb"}).status, 0);
    auto client = e.docker({"run", "-d", "--name", "client", "--network", "nb", "busybox", "sleep", "1000"});
    ASSERT_EQ(client.status, 0) << client.err;
    const std::string at = "10.213.7.50";
    for (int i = 0; i < 20; ++i) {
        // Every third one asks for a hardware address of its own, which neighbours learn when its
        // interface comes up.
        std::vector<std::string> run = {"run", "-d", "--name", "web", "--network", "nb", "--ip", at};
        if (i % 3 == 2) run.insert(run.end(), {"--mac-address", fmt::format("02:00:00:00:07:{:02x}", i)});
        run.insert(run.end(), {"busybox", "sh", "-c",
                               fmt::format("mkdir /www && echo web-{} >/www/index.html && exec httpd -f -p 80 -h /www", i)});
        auto web = e.docker(run);
        ASSERT_EQ(web.status, 0) << i << " " << web.err;
        // Serving, as seen from inside itself; then the neighbour's one fetch.
        ASSERT_TRUE(testing_support::eventually(
            [&] { return e.docker({"exec", "web", "wget", "-q", "-O", "-", "http://127.0.0.1/"}).status == 0; }, 30s));
        auto got = e.docker({"exec", "client", "timeout", "10", "wget", "-q", "-O", "-", fmt::format("http://{}/", at)});
        EXPECT_EQ(got.out, fmt::format("web-{}\n", i)) << "fetch " << i << ": " << got.err;
        ASSERT_EQ(e.docker({"rm", "-f", "web"}).status, 0);
    }
    EXPECT_EQ(e.docker({"rm", "-f", "client"}).status, 0);
    EXPECT_EQ(e.docker({"network", "rm", "nb"}).status, 0);
}

}  // namespace
