// The process guest's NAT network: a veth pair per machine, its host end in this network namespace
// and its guest end the guest's eth0, on a /30 of its own.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "vmm/launch.hpp"

namespace zarv_vmm::nat {

// Whether `s` is a MAC address a device may have as its own ("xx:xx:xx:xx:xx:xx", not multicast).
bool valid_mac(std::string_view s);

// A veth pair whose guest end is the guest's eth0 with the MAC address `mac`, in the network
// namespace of the process `pid`, on a NAT network of its own; `go` receives the guest's
// addresses. Returns what holds the machine's slot of the network: empty where the guest has
// loopback only (without root, with ZARV_NO_NAT set or with every slot of the network taken) and
// the virtio-socket relays carry its traffic.
util::Result<util::UniqueFd> make_network(const std::string& machine_id, int pid, const std::string& mac,
                                          launch::Go& go);

// Removes the machine's veth pair once its guest has ended, and lets its slot go.
void release(const std::string& machine_id, util::UniqueFd& slot);

}  // namespace zarv_vmm::nat
