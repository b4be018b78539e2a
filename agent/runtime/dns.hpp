// Names for containers on bridges: a small DNS responder on each bridge's gateway address (UDP
// port 53) answers A queries from a container for the names of its host file and for the names of
// the containers on every network it is on, and passes other queries on to the guest's own name
// servers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/proto.hpp"

namespace agent::runtime::dns {

// Container `id`'s interface `ifname` answers to `names` with `ip` on `bridge`, whose gateway
// address the responder listens on. A responder that cannot listen leaves the names unanswered.
void add(const std::string& bridge, const zarv_proto::Ip4& gateway, const std::string& id, const std::string& ifname,
         const std::vector<std::string>& names, const zarv_proto::Ip4& ip);
// The lines of container `id`'s host file ("address<TAB>names") that its queries are answered from.
void hosts(const std::string& id, const std::vector<std::string>& lines);
// Forgets one interface's names, or (no ifname) every name of the container.
void remove(const std::string& id, const std::string& ifname = {});
// Stops the bridge's responder.
void remove_bridge(const std::string& bridge);

// The reply to one query packet given the names of its bridge (lower case, no final dot):
// an answer when the name is known, nullopt when the query is for another server, empty for a
// packet to drop (a reply, or too short). Another operation gets "not implemented", a query
// that cannot be read "format error".
using Lookup = std::function<std::optional<zarv_proto::Ip4>(const std::string& name)>;
std::optional<std::string> reply(std::string_view query, const Lookup& lookup);
// A reply with no answer and `rcode` (2 server failure) for a query.
std::string failure(std::string_view query, int rcode);

}  // namespace agent::runtime::dns
