// The guest's NAT side of published ports: the VM's own address on its NAT network, forwards of
// guest ports on that address to container addresses, and routes through containers.
#pragma once

#include "proto/proto.hpp"
#include "util/error.hpp"

namespace agent::runtime::publish {

// The address and gateway of the interface that holds the default route; an error when the
// machine has no NAT network.
util::Result<zarv_proto::Uplink> uplink();
// Forwards TCP connections to host_ip:host_port to to_ip:to_port until the id is unpublished.
util::Result<void> add(const zarv_proto::Publish& p);
// Ends every forward made with the id; connections already relayed run on.
void remove(std::string_view id);
util::Result<void> route(const zarv_proto::Route& r);

}  // namespace agent::runtime::publish
