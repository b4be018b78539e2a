// Published ports through the real docker CLI and a real daemon, inside a network namespace of
// the test's own.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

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

// A container that no longer answers (paused with its listener's backlog full, so that the
// guest's kernel drops the SYNs): the clients it cannot take are closed after the dial's time,
// not held for the kernel's two minutes of retries, and the port serves again once it can.
TEST(PortsCli, ClientsOfAContainerThatDoesNotAnswerAreClosedAndThePortServesOn) {
    ASSERT_NO_FATAL_FAILURE(private_network());
    api_support::Engine e(true);
    std::uint16_t port = free_port();
    auto run = e.docker({"run", "-d", "--name", "web", "-p", fmt::format("{}:80", port), "busybox", "httpd", "-f", "-p", "80"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto fetch = [&] {
        return testing_support::run({"/usr/bin/curl", "-s", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}",
                                     fmt::format("http://127.0.0.1:{}/", port)})
            .out;
    };
    ASSERT_TRUE(testing_support::eventually([&] { return fetch() == "404"; }, std::chrono::seconds(60)));
    ASSERT_EQ(e.docker({"pause", "web"}).status, 0);

    // More clients than the paused httpd's backlog holds; each keeps its connection open.
    constexpr int clients = 30;
    std::vector<util::UniqueFd> fds;
    for (int i = 0; i < clients; ++i) {
        util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        fds.push_back(std::move(fd));
    }
    // Well within the kernel's retries of a dial that waits as long as they take.
    int closed = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<bool> done(clients, false);
    while (closed < clients - 12 && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> p;
        for (auto& fd : fds) p.push_back({fd.get(), POLLIN, 0});
        ASSERT_GE(::poll(p.data(), p.size(), 500), 0);
        for (int i = 0; i < clients; ++i) {
            if (done[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char c;
            ssize_t n = ::recv(fds[i].get(), &c, 1, MSG_DONTWAIT);
            EXPECT_LE(n, 0) << "the paused container answered client " << i;
            if (n <= 0) {
                done[i] = true;
                ++closed;
            }
        }
    }
    EXPECT_GE(closed, clients - 12) << "clients the container could not take were left open";

    ASSERT_EQ(e.docker({"unpause", "web"}).status, 0);
    fds.clear();
    EXPECT_TRUE(testing_support::eventually([&] { return fetch() == "404"; }, std::chrono::seconds(60)));
    ASSERT_EQ(e.docker({"rm", "-f", "web"}).status, 0);
}

}  // namespace
