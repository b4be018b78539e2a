// Container networks inside the guest: one Linux bridge per network, a network namespace per
// container with a veth pair into the bridge, its address, routes and MAC address.
#pragma once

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

// The `ip -batch` texts that plug one interface of a container into a bridge: `outside` runs in
// the guest's namespace (it names the container's namespace `ns`: a new one, or the one of
// process `attach_pid`), `inside` and then `tolerated` (IPv6, allowed to fail) in the container's.
struct Plug {
    std::string host_end, ifname, ns;
    int attach_pid = 0;  // > 0: an interface added to a running container (no loopback, no routes)
};
struct PlugBatches {
    std::string ns, outside, inside, tolerated;
};
// Fails on any name, address or option that is not what it should be: nothing a request sends
// can become a command of its own.
util::Result<PlugBatches> plug_batches(const Plug& p, const Attachment& a);
// Commands as lines of words; a word with a space, quote, backslash, '#' or control character
// is refused.
util::Result<std::string> batch_text(const std::vector<std::vector<std::string>>& commands);
bool valid_mac(std::string_view mac);        // "02:42:ac:11:00:02"
bool valid_ip6(std::string_view text);       // "fd00::1"
bool valid_ip6_prefix(std::string_view text);  // "fd00::2/64"

// The name of the guest end of a container's interface ("eth0" → "zv" and the id's start).
std::string host_ifname(const std::string& id, const std::string& ifname);

}  // namespace agent::runtime::net
