// Container networks inside the guest: one Linux bridge per network, a network namespace per
// container with a veth pair into the bridge, its address, routes and MAC address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/proto.hpp"
#include "runtime/containers.hpp"
#include "util/error.hpp"

namespace agent::runtime::net {

// The network namespace a container joins: a new one made here (with its interface when it is on
// a bridge), or empty for a fresh one with only loopback made by crun.
util::Result<std::string> setup(const containers::RunRequest& req);
// Tells that the container's processes run in the namespace `setup` gave: they hold it from now.
void started(const std::string& id);
// Lets the container's namespace go, and its interfaces with it once its processes have ended;
// nothing when it has none.
void teardown(const std::string& id);

struct Attachment {
    std::string bridge;
    zarv_proto::Ip4 ip{}, gateway{};
    std::uint8_t prefix = 0;
    std::vector<std::string> opts;
    std::vector<std::string> dns_names;  // what the bridge's DNS responder answers with `ip`
};
// Adds interface `ifname` of a running container (its first process `pid`) to a bridge.
util::Result<void> attach(const std::string& id, int pid, const std::string& ifname, const Attachment& a);
util::Result<void> detach(const std::string& id, const std::string& ifname);
void remove_bridge(const std::string& bridge);

// One interface of a container plugged into a bridge: the guest's end `host_end` joins the
// bridge, `ifname` goes into the container's namespace, a new one or that of process `attach_pid`.
struct Plug {
    std::string host_end, ifname;
    int attach_pid = 0;  // > 0: an interface added to a running container (no loopback, no routes)
};
using Ip6 = std::array<std::uint8_t, 16>;
// What is made for a plug, every value checked and in the form the kernel takes it.
struct PlugPlan {
    Plug plug;
    std::string bridge;
    std::uint8_t prefix = 0;
    std::optional<zarv_proto::Ip4> bridge_address;  // the gateway's, given to the bridge
    std::optional<std::array<std::uint8_t, 6>> mac;
    std::optional<zarv_proto::Ip4> ip;
    bool loopback = false;  // brought up in a new namespace
    std::optional<zarv_proto::Ip4> route_via;
    // IPv6 is best effort: a guest kernel without it still runs the container on IPv4.
    std::optional<Ip6> ip6;
    std::uint8_t ip6_prefix = 0;
    std::optional<Ip6> route6_via;
};
// Fails on any name, address or option that is not what it should be.
util::Result<PlugPlan> plug_plan(const Plug& p, const Attachment& a);
bool valid_mac(std::string_view mac);        // "02:42:ac:11:00:02"
bool valid_ip6(std::string_view text);       // "fd00::1"
bool valid_ip6_prefix(std::string_view text);  // "fd00::2/64"

// The name of the guest end of a container's interface ("eth0" → "zv" and the id's start).
std::string host_ifname(const std::string& id, const std::string& ifname);

}  // namespace agent::runtime::net
