// A container's network connect and disconnect.
#include "daemon/api.hpp"
#include "daemon/ops.hpp"
#include "diag/log.hpp"
#include "util/text.hpp"

namespace zarv::daemon::ops {

namespace net = network;
using engine::Error;
using engine::fail;

namespace {

// Connects a container to a network and disconnects it, keeping the stored state and the guest in
// step. Both operations parse the body, resolve the container and take a copy of the network, then
// change the container's entry under the state lock. With the lock released they save, call the
// guest if an interface is affected, and emit the event. The first network, given by the
// container's network mode, is tracked by the left_first flag, while further ones live in
// extra_networks with their interface numbers and addresses beside them.
std::string container_text(const nlohmann::json& doc) {
    if (!doc.is_object()) return {};
    auto it = doc.find("Container");
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a clone because the networks lock ends with this function. The callers take the state
// lock afterwards, so they never wait for it while holding this one.
engine::Result<net::Network> find_network(engine::Engine& e, std::string_view text) {
    auto nets = e.lock_networks();
    if (const auto* n = nets->find(text)) return n->clone();
    return fail(Error::not_found(fmt::format("network {} not found", text)));
}

// An empty or "default" mode stands for the network named "bridge", so a container with no mode
// set is on "bridge" and on no other first network.
bool on_primary(const engine::Container& c, const net::Network& n) {
    const auto& mode = c.spec.network_mode;
    return mode == n.name || ((mode.empty() || mode == "default") && n.name == "bridge");
}

}  // namespace

JsonResult connect(engine::Engine& e, std::string_view body_bytes, std::string_view network_text) {
    auto doc = ZARV_ETRY(api::json_body(body_bytes));
    std::string who = container_text(doc);
    nlohmann::json endpoint = doc.is_object() && doc.contains("EndpointConfig") ? doc["EndpointConfig"] : nlohmann::json(nullptr);
    engine::ExtraNetwork entry;
    if (endpoint.is_object())
        if (auto a = endpoint.find("Aliases"); a != endpoint.end() && a->is_array())
            for (const auto& v : *a)
                if (v.is_string()) entry.aliases.push_back(v.get<std::string>());
    // The three texts come in a fixed order: IPv4, IPv6, MAC.
    auto addrs = ZARV_ETRY(api::endpoint_address(endpoint));
    entry.ipv4_address = addrs[0];
    entry.ipv6_address = addrs[1];
    entry.mac_address = addrs[2];
    std::string id = ZARV_ETRY(e.resolve(who));
    auto n = ZARV_ETRY(find_network(e, network_text));
    entry.name = n.name;
    if (entry.ipv4_address.size() <= 15)
        if (auto ip = net::parse_ip4(entry.ipv4_address))
            if (auto why = n.check_static(*ip)) return fail(Error::bad_request(*why));
    if (auto ip6 = net::parse_ip6(entry.ipv6_address))
        if (auto why = n.check_static6(*ip6)) return fail(Error::bad_request(*why));
    bool running = false;
    // Zero means that no interface was assigned; numbers for further networks start at 1.
    std::size_t position = 0;
    {
        auto st = e.lock();
        // Looked up again under the lock, as the container may have been removed since resolve().
        auto it = st->containers.find(id);
        if (it == st->containers.end()) return fail(Error::not_found(fmt::format("No such container: {}", who)));
        auto& c = it->second;
        bool first = on_primary(c, n);
        // The first network counts as connected until left_first is set, so a container that left
        // it can come back while a second connect is a conflict.
        bool already = (first && !c.spec.left_first) ||
                       std::ranges::any_of(c.spec.extra_networks, [&](const auto& x) { return x.name == n.name; });
        if (already)
            return fail(Error::conflict(fmt::format("endpoint with name {} already exists in network {}", c.name, n.name)));
        if (c.spec.network_mode == "host" || c.spec.network_mode == "none")
            return fail(Error::bad_request(fmt::format("container cannot be connected to {} while on {}", n.name, c.spec.network_mode)));
        if (c.spec.network_mode.starts_with("container:"))
            return fail(Error::bad_request(
                "container sharing network namespace with another container or host cannot be connected to any other network"));
        if (first) {
            // Back on the first network it left before a start: the endpoint settings are the new
            // ones, as a compose project's aliases come in this way. It has no address until it starts.
            c.spec.left_first = false;
            c.spec.aliases = entry.aliases;
            c.spec.ipv4_address = entry.ipv4_address;
            c.spec.ipv6_address = entry.ipv6_address;
            // Unlike the aliases and addresses, a MAC address is replaced only when the request
            // brings one.
            if (!entry.mac_address.empty()) c.spec.mac_address = entry.mac_address;
        } else {
            c.spec.extra_networks.push_back(entry);
            running = c.status == engine::Status::Running;
            if (running) {
                // The lowest interface number no attached network holds, held for this one now.
                position = 1;
                while (std::ranges::any_of(c.extra_ifs, [&](const auto& x) { return x.second == position; })) ++position;
                // With numbers 1 and 3 held, the new network gets 2. Recording it under the same
                // lock keeps a simultaneous connect from choosing the same number.
                c.extra_ifs.emplace_back(n.name, position);
            }
        }
    }
    // The block above has released the state lock, so it is not held while the guest is called.
    e.save();
    if (running) {
        // Without a guest the entry stays: the container gets the network at its next start.
        auto link = e.vm();
        if (!link) return fail(Error(link.error()));
        auto attached = e.attach_extra(*link, id, position, entry);
        if (!attached) {
            // The entry must not come back at the next start, nor after a restart of the daemon.
            {
                // The lock was released in between, so the earlier reference to the container can
                // no longer be used and it is searched for again. If it is gone, there is nothing
                // to undo.
                auto st = e.lock();
                if (auto it = st->containers.find(id); it != st->containers.end()) {
                    std::erase_if(it->second.spec.extra_networks, [&](const auto& x) { return x.name == n.name; });
                    std::erase_if(it->second.extra_ifs, [&](const auto& x) { return x.first == n.name; });
                }
            }
            e.save();
            return fail(attached.error());
        }
    }
    e.emit_network("connect", n, id);
    return nlohmann::json(nullptr);
}

JsonResult disconnect(engine::Engine& e, std::string_view body_bytes, std::string_view network_text) {
    auto doc = ZARV_ETRY(api::json_body(body_bytes));
    std::string who = container_text(doc);
    std::string id = ZARV_ETRY(e.resolve(who));
    auto n = ZARV_ETRY(find_network(e, network_text));
    // Both are filled under the lock and used after it: the address to give back, and the
    // interface number to detach.
    std::optional<net::Ip4> ip;
    std::size_t position = 0;
    {
        auto st = e.lock();
        auto it = st->containers.find(id);
        if (it == st->containers.end()) return fail(Error::not_found(fmt::format("No such container: {}", who)));
        auto& c = it->second;
        auto& extras = c.spec.extra_networks;
        auto found = std::ranges::find_if(extras, [&](const auto& x) { return x.name == n.name; });
        // The first network is checked before the extra ones, and a running container cannot leave
        // it.
        if (on_primary(c, n) && !c.spec.left_first) {
            const auto& mode = c.spec.network_mode;
            if (c.status == engine::Status::Running || mode == "host" || mode == "none")
                return fail(Error::bad_request(fmt::format("Zarv cannot disconnect a container from its first network ({})", n.name)));
            // Not running, it holds no address there; leaving forgets the endpoint settings, as
            // Docker's disconnect does, and its next start joins the network again.
            c.spec.left_first = true;
            c.spec.aliases.clear();
            c.spec.ipv4_address.clear();
            c.spec.ipv6_address.clear();
        } else if (found == extras.end()) {
            return fail(Error::not_found(fmt::format("container {} is not connected to network {}", id.substr(0, 12), n.name)));
        } else {
            extras.erase(found);
            // The loops over the interfaces and addresses stop right after erasing, because the
            // erase invalidates the iterator. An entry that is not found leaves ip unset or
            // position at 0.
            for (auto x = c.extra_ifs.begin(); x != c.extra_ifs.end(); ++x)
                if (x->first == n.name) {
                    position = x->second;
                    c.extra_ifs.erase(x);
                    break;
                }
            for (auto x = c.extra_ips.begin(); x != c.extra_ips.end(); ++x)
                if (x->first == n.name) {
                    ip = x->second;
                    c.extra_ips.erase(x);
                    break;
                }
            for (auto x = c.extra_ip6s.begin(); x != c.extra_ip6s.end(); ++x)
                if (x->first == n.name) {
                    auto ip6 = x->second;
                    c.extra_ip6s.erase(x);
                    // Here the networks lock is taken inside the state lock. Code that needs both
                    // must keep this order, or two threads could each wait for the other.
                    e.lock_networks()->release6(n.name, ip6);
                    break;
                }
        }
    }
    e.save();
    // A container that held no IPv4 address on this network skips both the guest call and the
    // release.
    if (ip) {
        // Without a link or an interface number there is nothing to detach, but the address is
        // still released below.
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
        // Comes after the guest's acknowledgement, so that the address is not handed to another
        // container while the old interface may still carry it.
        e.release_ip(n.name, *ip);
    }
    e.emit_network("disconnect", n, id);
    return nlohmann::json(nullptr);
}

}  // namespace zarv::daemon::ops
