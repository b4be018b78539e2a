// The NAT network of the process guests: one /30 per machine, its slot held by an abstract socket.
#include "vmm/nat.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/file.hpp"
#include "util/netlink.hpp"
#include "util/text.hpp"

namespace zarv_vmm::nat {

using util::UniqueFd;

namespace {

// The NAT network: each machine's two addresses in a /30 of 192.168.64.0/18, the host's end
// first, the guest's second; the first machine gets what a Mac's NAT hands out (.1 and .2).
constexpr std::uint32_t nat_base = 0xC0A84000;  // 192.168.64.0
constexpr std::uint32_t nat_mask = 0xFFFFFFFC;
constexpr unsigned nat_slots = 4096;

// The network's routes, as (destination, mask) in network order; the default route is left out.
std::vector<std::pair<std::uint32_t, std::uint32_t>> host_routes() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    auto text = util::read_file("/proc/net/route", 1 << 20);
    if (!text) return out;
    bool heading = true;
    for (auto view : util::lines(*text)) {
        if (std::exchange(heading, false)) continue;
        std::string line(view);
        char name[64];
        unsigned dest = 0, gate = 0, flags = 0, refs = 0, use = 0, metric = 0, mask = 0;
        if (std::sscanf(line.c_str(), "%63s %x %x %x %u %u %u %x", name, &dest, &gate, &flags, &refs, &use, &metric,
                        &mask) != 8)
            continue;
        if (mask != 0) out.emplace_back(dest, mask);
    }
    return out;
}

// Takes the lowest free slot of the NAT network: one no route of this network namespace touches
// (a machine's device that is still going away keeps its route), held by an abstract socket so
// that machines of other processes never take it too. The kernel frees the name with the
// socket, however its process ends.
std::optional<std::pair<unsigned, UniqueFd>> take_nat_slot() {
    auto routes = host_routes();
    for (unsigned slot = 0; slot < nat_slots; ++slot) {
        std::uint32_t net = htonl(nat_base + 4 * slot), mask = htonl(nat_mask);
        bool used = false;
        for (auto [dest, m] : routes) {
            std::uint32_t common = m & mask;
            if ((dest & common) == (net & common)) used = true;
        }
        if (used) continue;
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return std::nullopt;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string name = fmt::format("zarv-nat-{}", slot);
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) == 0) return std::pair{slot, std::move(fd)};
        if (errno != EADDRINUSE) return std::nullopt;
    }
    return std::nullopt;
}

// The veth pair: `host_end` here, its peer "eth0" with the MAC address in the network namespace
// of the process `pid`. Made in one request, so that no half of it is ever left here.
util::Result<void> add_veth(const std::string& host_end, const std::string& mac, int pid) {
    unsigned char address[6];
    for (int i = 0; i < 6; ++i) address[i] = static_cast<unsigned char>(std::stoi(mac.substr(std::size_t(i) * 3, 2), nullptr, 16));
    util::netlink::Message msg(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    msg.fixed<ifinfomsg>();
    msg.attr(IFLA_IFNAME, host_end);
    std::size_t info = msg.nest(IFLA_LINKINFO);
    msg.attr(IFLA_INFO_KIND, "veth");
    std::size_t data = msg.nest(IFLA_INFO_DATA);
    std::size_t peer = msg.nest(VETH_INFO_PEER);
    msg.fixed<ifinfomsg>();
    msg.attr(IFLA_IFNAME, "eth0");
    msg.attr(IFLA_ADDRESS, address, sizeof address);
    msg.attr_value(IFLA_NET_NS_PID, std::uint32_t(pid));
    msg.close(peer);
    msg.close(data);
    msg.close(info);
    if (auto r = util::netlink::request(msg); !r) return util::fail(util::with_context(r.error(), "network device"));
    return {};
}

std::string host_end_of(const std::string& machine_id) { return "zv" + machine_id; }

}  // namespace

bool valid_mac(std::string_view s) {
    if (s.size() != 17) return false;
    for (std::size_t i = 0; i < 17; ++i) {
        char c = s[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // A multicast address cannot be a device's own.
    int first = std::stoi(std::string(s.substr(0, 2)), nullptr, 16);
    return (first & 1) == 0;
}

util::Result<UniqueFd> make_network(const std::string& machine_id, int pid, const std::string& mac, launch::Go& go) {
    if (::geteuid() != 0 || util::env("ZARV_NO_NAT")) return UniqueFd();
    auto slot = take_nat_slot();
    if (!slot) return UniqueFd();
    std::string host_end = host_end_of(machine_id);
    ZARV_TRY(add_veth(host_end, mac, pid));
    std::uint32_t host_ip = nat_base + 4 * slot->first + 1;
    const char* step = nullptr;
    if (int err = launch::set_up_interface(host_end.c_str(), htonl(host_ip), htonl(nat_mask), &step))
        return util::fail_errno(err, fmt::format("network device: {}", step));
    go.prefix = 30;
    go.address = htonl(host_ip + 1);
    go.gateway = htonl(host_ip);
    return std::move(slot->second);
}

void release(const std::string& machine_id, UniqueFd& slot) {
    if (!slot) return;
    // Removed here rather than left to the kernel's clean-up of the guest's network namespace,
    // which never runs while anything still holds the namespace: the host's end of every
    // connection the guest made to it (its guest link among them) is a socket of the guest's
    // network, and those are closed only after the stop. The pair goes in one request, and the
    // slot is free once it has: no route of the device is left for the next machine to find.
    util::netlink::Message msg(RTM_DELLINK, 0);
    msg.fixed<ifinfomsg>().ifi_family = AF_UNSPEC;
    msg.attr(IFLA_IFNAME, host_end_of(machine_id));
    // A device that is gone already went with the namespace; one that cannot be removed is left
    // to the kernel, and its route keeps the slot from being taken again meanwhile.
    (void)util::netlink::request(msg);
    slot.reset();
}

}  // namespace zarv_vmm::nat
