/*
 * Sends link and address requests to the running kernel and checks the effect by other routes,
 * such as if_nametoindex, an ioctl and getifaddrs. A message is built strictly in order: its type
 * and flags, the fixed part, then attributes, with each nest closed before the message is sent.
 * The tests need root, and each calls private_network before its first request.
 */
#include "util/netlink.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/net.hpp"

namespace {

using util::netlink::Message;
using util::netlink::request;

Message new_link(const char* name, const char* kind) {
    // With both flags the kernel answers EEXIST when the name is taken, instead of changing the
    // link that has it.
    Message m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    m.fixed<ifinfomsg>();
    m.attr(IFLA_IFNAME, name);
    std::size_t info = m.nest(IFLA_LINKINFO);
    m.attr(IFLA_INFO_KIND, kind);
    m.close(info);
    return m;
}

Message del_link(const char* name) {
    Message m(RTM_DELLINK, 0);
    // No index is filled in; the link is picked by the name attribute that follows.
    m.fixed<ifinfomsg>();
    m.attr(IFLA_IFNAME, name);
    return m;
}

bool has_address(const char* dev, const char* ip) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return false;
    bool found = false;
    for (auto* a = all; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read. A device appears once for each address it has.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || std::string(a->ifa_name) != dev) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        found = found || std::string(text) == ip;
    }
    ::freeifaddrs(all);
    return found;
}

// The kernel's answers come back as the errno it gave, so callers can tell "already there" from
// a refusal.
TEST(Netlink, MakesAndDeletesLinksAndReportsTheKernelsRefusals) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // A fatal failure inside the helper ends only the helper; this wrapper ends the test as well,
    // before any request is sent.
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());

    auto made = request(new_link("zt0", "bridge"));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_NE(::if_nametoindex("zt0"), 0u);
    auto again = request(new_link("zt0", "bridge"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);

    auto unknown = request(new_link("zt1", "no-such-kind"));
    ASSERT_FALSE(unknown);
    // Just some error is asked for, not a certain errno; what matters is that no link was left
    // behind.
    EXPECT_NE(unknown.error().code, 0);
    EXPECT_EQ(::if_nametoindex("zt1"), 0u);

    ASSERT_TRUE(request(del_link("zt0")));
    EXPECT_EQ(::if_nametoindex("zt0"), 0u);
    auto gone = request(del_link("zt0"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ENODEV);
}

// Attributes nested three deep (link info, its data, the peer) with a fixed part inside: both
// ends of the pair come out with the names and address asked for.
TEST(Netlink, NestedAttributesMakeAVethPair) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());

    Message m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    m.fixed<ifinfomsg>();
    m.attr(IFLA_IFNAME, "zta");
    std::size_t info = m.nest(IFLA_LINKINFO);
    m.attr(IFLA_INFO_KIND, "veth");
    std::size_t data = m.nest(IFLA_INFO_DATA);
    std::size_t peer = m.nest(VETH_INFO_PEER);
    // The peer's data opens with an ifinfomsg of its own, ahead of its attributes, so the name and
    // address after it belong to "ztb" and not to "zta".
    m.fixed<ifinfomsg>();
    m.attr(IFLA_IFNAME, "ztb");
    // The first byte, 0x02, marks a locally administered unicast address.
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    m.attr(IFLA_ADDRESS, mac, sizeof mac);
    // Closed from the inside out, so that each outer nest takes in the whole of the one within it.
    m.close(peer);
    m.close(data);
    m.close(info);
    auto r = request(m);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(::if_nametoindex("zta"), 0u);
    EXPECT_NE(::if_nametoindex("ztb"), 0u);
    // The ioctl only needs some socket to go through; nothing is sent on it.
    util::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "ztb");
    ASSERT_EQ(::ioctl(s.get(), SIOCGIFHWADDR, &ifr), 0);
    EXPECT_EQ(std::memcmp(ifr.ifr_hwaddr.sa_data, mac, 6), 0);

    Message addr(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto& ifa = addr.fixed<ifaddrmsg>();
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = 32;
    ifa.ifa_index = ::if_nametoindex("lo");
    const unsigned char ip[4] = {198, 51, 100, 7};
    addr.attr(IFA_LOCAL, ip, 4);
    addr.attr(IFA_ADDRESS, ip, 4);
    ASSERT_TRUE(request(addr));
    EXPECT_TRUE(has_address("lo", "198.51.100.7"));
    // The same message is sent a second time, and NLM_F_EXCL turns the repeat into EEXIST.
    auto twice = request(addr);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code, EEXIST);
}

// An index is looked up in the namespace the socket was opened in, wherever it is asked from.
TEST(Netlink, LinkIndexIsTheSocketsNamespaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    ASSERT_TRUE(request(new_link("zt2", "bridge")));

    auto here = util::netlink::Socket::open();
    ASSERT_TRUE(here) << here.error().text();
    auto found = here->link_index("zt2");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, int(::if_nametoindex("zt2")));
    // A name no link has, an empty one and one over the kernel's limit of 15 bytes all end in the
    // same kind of error.
    for (const char* missing : {"zt-none", "", "a-name-longer-than-fifteen"}) {
        auto r = here->link_index(missing);
        ASSERT_FALSE(r) << missing;
        EXPECT_EQ(r.error().kind, util::Kind::not_found) << missing;
    }

    // Stays empty if unshare fails, which the assertion after the join catches.
    std::optional<util::Result<util::netlink::Socket>> other;
    // unshare moves only the calling thread, so a short-lived thread opens a socket in a new
    // namespace while the test's own thread stays where "zt2" is.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) == 0) other = util::netlink::Socket::open();
    }).join();
    ASSERT_TRUE(other && *other);
    EXPECT_FALSE((*other)->link_index("zt2"));
    auto lo = (*other)->link_index("lo");
    ASSERT_TRUE(lo) << lo.error().text();
    // Loopback is the first link in a new namespace, hence index 1.
    EXPECT_EQ(*lo, 1);
}

}  // namespace
