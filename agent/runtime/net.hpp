// Container networks inside the guest: one Linux bridge per network, a network namespace per
// container with a veth pair into the bridge, its address, routes and MAC address.
#pragma once

#include <string>
#include <vector>

#include "proto/proto.hpp"
#include "runtime/containers.hpp"
#include "util/error.hpp"

namespace agent::runtime::net {

// The network namespace a container joins: a new one made here (with its interface when it is on
// a bridge), or empty for a fresh one with only loopback made by crun.
util::Result<std::string> setup(const containers::RunRequest& req);
// Removes the container's namespace and its interfaces; nothing when it has none.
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

// The name of the guest end of a container's interface ("eth0" → "zv" and the id's start).
std::string host_ifname(const std::string& id, const std::string& ifname);

}  // namespace agent::runtime::net
