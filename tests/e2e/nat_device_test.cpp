// The NAT network device of a root daemon's guest, through the docker CLI, inside a network
// namespace of the test's own: published ports go over it, over the virtio-socket relays when it
// is switched off, two daemons beside each other get networks of their own, and nothing of it
// stays once a daemon is killed.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "api_support.hpp"
#include "support/net.hpp"
#include "util/fd.hpp"

namespace {

using namespace std::chrono_literals;

using testing_support::free_port;
using testing_support::private_network;

// The host ends of the guests' NAT devices in this namespace, with the bytes each received
// (/proc/net/dev is this namespace's; /sys/class/net would be the host's).
std::map<std::string, std::uint64_t> nat_devices() {
    std::map<std::string, std::uint64_t> out;
    std::istringstream in(testing_support::read_text("/proc/net/dev"));
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (!name.starts_with("zv")) continue;
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t rx = 0;
        fields >> rx;
        out[name] = rx;
    }
    return out;
}

std::string address_of(const std::string& dev) {
    return testing_support::run({"/usr/sbin/ip", "-4", "-o", "addr", "show", "dev", dev}).out;
}

std::string log_text(const api_support::Engine& e) {
    std::ifstream in(e.log());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr std::size_t page_size = 4 << 20;

// Runs a web server with one page of `page_size` bytes published on a free port; the port.
std::uint16_t serve(api_support::Engine& e) {
    std::uint16_t port = free_port();
    auto run = e.docker({"run", "-d", "--name", "web", "-p", fmt::format("{}:80", port), "busybox", "sh", "-c",
                         fmt::format("mkdir /www && head -c {} /dev/zero > /www/page && exec httpd -f -p 80 -h /www",
                                     page_size)});
    EXPECT_EQ(run.status, 0) << run.err;
    return port;
}

// The page's size as curl received it, once the server answers.
std::string fetch(std::uint16_t port) {
    std::string size;
    testing_support::eventually(
        [&] {
            size = testing_support::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                                         fmt::format("http://127.0.0.1:{}/page", port)})
                       .out;
            return size == std::to_string(page_size);
        },
        60s);
    return size;
}

const char* relayed = "NAT port forwarding unavailable; relaying over vsock";

TEST(NatDevice, PublishedPortsGoOverItAndNothingStaysWhenTheDaemonIsKilled) {
    ASSERT_NO_FATAL_FAILURE(private_network());
    // A route that covers the first machine's network: the guest takes the next one.
    ASSERT_EQ(testing_support::run({"/usr/sbin/ip", "route", "add", "blackhole", "192.168.64.0/30"}).status, 0);
    // The host would otherwise connect from within each guest's network, not over the devices.
    api_support::Engine a(true, {{"ZARV_NO_DIRECT_PORTS", "1"}}), b(true, {{"ZARV_NO_DIRECT_PORTS", "1"}});
    std::uint16_t pa = serve(a), pb = serve(b);
    EXPECT_EQ(fetch(pa), std::to_string(page_size));
    EXPECT_EQ(fetch(pb), std::to_string(page_size));

    auto devices = nat_devices();
    ASSERT_EQ(devices.size(), 2u) << testing_support::run({"/usr/sbin/ip", "-o", "link"}).out;
    std::string addresses;
    for (const auto& [d, rx] : devices) addresses += address_of(d);
    EXPECT_NE(addresses.find("inet 192.168.64.5/30"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("inet 192.168.64.9/30"), std::string::npos) << addresses;
    // The pages came over the NAT devices, not the virtio sockets.
    for (const auto& [d, rx] : devices) EXPECT_GE(rx, page_size) << d;
    EXPECT_EQ(log_text(a).find(relayed), std::string::npos) << log_text(a);
    EXPECT_EQ(log_text(b).find(relayed), std::string::npos) << log_text(b);

    // A daemon killed outright takes its guest's device with it; the other one serves on.
    ::kill(a.pid(), SIGKILL);
    EXPECT_TRUE(testing_support::eventually([&] { return nat_devices().size() == 1; }, 60s))
        << ::testing::PrintToString(nat_devices());
    EXPECT_EQ(fetch(pb), std::to_string(page_size));
}

TEST(NatDevice, SwitchedOffThePortsGoOverTheRelays) {
    ASSERT_NO_FATAL_FAILURE(private_network());
    api_support::Engine e(true, {{"ZARV_NO_NAT", "1"}});
    std::uint16_t port = serve(e);
    EXPECT_EQ(fetch(port), std::to_string(page_size));
    EXPECT_TRUE(nat_devices().empty()) << ::testing::PrintToString(nat_devices());
    EXPECT_NE(log_text(e).find(relayed), std::string::npos) << log_text(e);
}

}  // namespace
