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
#include "util/fd.hpp"

namespace {

void private_network() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    util::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(s.get(), SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(s.get(), SIOCSIFFLAGS, &ifr), 0);
}

std::uint16_t free_port() {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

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
