// A container's network connect and disconnect.
#include "daemon/api/api.hpp"
#include "daemon/ops/ops.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"

namespace zarv::daemon::ops {

namespace net = network;
using engine::Error;
using engine::fail;

namespace {

// A body without a usable `Container` gives an empty text, which is then left to the engine's
// resolve.
std::string container_text(const nlohmann::json& doc) {
    if (!doc.is_object()) return {};
    auto it = doc.find("Container");
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

engine::Result<net::Network> find_network(engine::Engine& e, std::string_view text) {
    if (auto n = e.network(text)) return std::move(*n);
    return fail(Error::not_found(fmt::format("network {} not found", text)));
}

}  // namespace

// Checks the addresses, the container and the network before network_join records anything. The
// joined state is saved first, and a running container is then attached live as well; a stopped
// one needs no more than the entry.
JsonResult connect(engine::Engine& e, std::string_view body_bytes, std::string_view network_text) {
    auto doc = ZARV_TRY(api::json_body(body_bytes));
    std::string who = container_text(doc);
    nlohmann::json endpoint = doc.is_object() && doc.contains("EndpointConfig") ? doc["EndpointConfig"] : nlohmann::json(nullptr);
    engine::ExtraNetwork entry;
    if (endpoint.is_object())
        if (auto a = endpoint.find("Aliases"); a != endpoint.end() && a->is_array())
            for (const auto& v : *a)
                if (v.is_string()) entry.aliases.push_back(v.get<std::string>());
    // The three texts come as IPv4, IPv6 and hardware address, in that order.
    auto addrs = ZARV_TRY(api::endpoint_address(endpoint));
    entry.ipv4_address = addrs[0];
    entry.ipv6_address = addrs[1];
    entry.mac_address = addrs[2];
    std::string id = ZARV_TRY(e.resolve(who));
    auto n = ZARV_TRY(find_network(e, network_text));
    entry.name = n.name;
    if (entry.ipv4_address.size() <= 15)
        if (auto ip = net::parse_ip4(entry.ipv4_address))
            if (auto why = n.check_static(*ip)) return fail(Error::bad_request(*why));
    if (auto ip6 = net::parse_ip6(entry.ipv6_address))
        if (auto why = n.check_static6(*ip6)) return fail(Error::bad_request(*why));
    // `position` is the entry's place among the container's networks, which the guest attachment
    // needs.
    auto [running, position] = ZARV_TRY(e.network_join(id, who, n, entry));
    e.save();
    if (running) {
        // Without a guest the entry stays: the container gets the network at its next start.
        auto link = e.vm();
        if (!link) return fail(Error(link.error()));
        auto attached = e.attach_extra(*link, id, position, entry);
        if (!attached) {
            // The entry must not come back at the next start, nor after a restart of the daemon.
            e.network_unjoin(id, n.name);
            e.save();
            return fail(attached.error());
        }
    }
    e.emit_network("connect", n, id);
    return nlohmann::json(nullptr);
}

// Takes the container out of the network and saves that before the guest is asked, so a failed
// detach is reported while the stored state already lacks the network.
JsonResult disconnect(engine::Engine& e, std::string_view body_bytes, std::string_view network_text) {
    auto doc = ZARV_TRY(api::json_body(body_bytes));
    std::string who = container_text(doc);
    std::string id = ZARV_TRY(e.resolve(who));
    auto n = ZARV_TRY(find_network(e, network_text));
    auto [ip, position] = ZARV_TRY(e.network_leave(id, who, n));
    e.save();
    if (ip) {
        // The guest is asked only when it is reachable and the position is not 0. The position
        // also names the interface: 2 gives `eth2`.
        if (auto link = e.awake(); link && position != 0) {
            std::string ifname = fmt::format("eth{}", position);
            zarv_proto::NetDetach m;
            m.id = id;
            m.ifname = ifname;
            m.bridge = n.bridge;
            m.ip = *ip;
            auto r = link->call<vmlink::Reply::Ack>(zarv_proto::Msg{m});
            if (!r) return fail(Error(r.error()));
        }
        // Reached once the guest has acknowledged the detach or when none was sent; a failed call
        // returns earlier, with the address still reserved.
        e.release_ip(n.name, *ip);
    }
    e.emit_network("disconnect", n, id);
    return nlohmann::json(nullptr);
}

}  // namespace zarv::daemon::ops
