// Published ports through the real docker CLI and a real daemon, inside a network namespace of
// the test's own.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "api_support.hpp"
#include "support/net.hpp"
#include "util/fd.hpp"

namespace {

using testing_support::free_port;
using testing_support::private_network;

bool listening(std::uint16_t port) {
    return testing_support::run({"/usr/bin/ss", "-ltnH"}).out.find(fmt::format(":{} ", port)) != std::string::npos;
}

TEST(PortsCli, RunPublishesPortsAndRemoveWithdrawsThem) {
    ASSERT_NO_FATAL_FAILURE(private_network());
    api_support::Engine e(true);
    std::uint16_t port = free_port();
    auto run = e.docker({"run", "-d", "--name", "web", "-p", fmt::format("{}:80", port), "busybox", "httpd", "-f", "-p", "80"});
    ASSERT_EQ(run.status, 0) << run.err;
    // busybox httpd without a page answers 404: the answer is the container's.
    std::string code;
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            code = testing_support::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                         fmt::format("http://127.0.0.1:{}/", port)})
                       .out;
            return code != "000";
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(code, "404");
    auto shown = e.docker({"port", "web"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find(fmt::format("80/tcp -> 0.0.0.0:{}", port)), std::string::npos) << shown.out;

    EXPECT_TRUE(listening(port));
    ASSERT_EQ(e.docker({"rm", "-f", "web"}).status, 0);
    EXPECT_TRUE(testing_support::eventually([&] { return !listening(port); }, std::chrono::seconds(30)));
}

}  // namespace
