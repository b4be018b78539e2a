// The record side of the network endpoints: a new network in the table, a container's connect
// and disconnect. The guest's side of an attach and a detach is the caller's.
#include "daemon/engine/engine.hpp"

namespace zarv::daemon::engine {

namespace {

bool on_primary(const Container& c, const network::Network& n) {
    const auto& mode = c.spec->network_mode;
    return mode == n.name || ((mode.empty() || mode == "default") && n.name == "bridge");
}

}  // namespace

Result<std::string> Engine::network_add(const std::function<Result<network::Network>(const network::Networks&)>& plan) {
    std::string id, name, driver;
    {
        auto nets = lock_networks();
        auto rec = plan(*nets);
        if (!rec) return fail(rec.error());
        id = rec->id;
        name = rec->name;
        driver = rec->driver;
        nets->list.push_back(std::move(*rec));
        nets->save();
    }
    // Clients that follow the event stream (the desktop app's lists among them) learn of it here.
    emit("network", "create", id, {{"name", name}, {"type", driver}});
    return id;
}

Result<Joined> Engine::network_join(std::string_view id, std::string_view reference, const network::Network& n,
                                    const ExtraNetwork& entry) {
    Joined out;
    auto st = lock();
    auto it = st->containers.find(std::string(id));
    if (it == st->containers.end()) return fail(Error::not_found(fmt::format("No such container: {}", reference)));
    auto& c = it->second;
    bool first = on_primary(c, n);
    bool already = (first && !c.spec->left_first) ||
                   std::ranges::any_of(c.spec->extra_networks, [&](const auto& x) { return x.name == n.name; });
    if (already) return fail(Error::conflict(fmt::format("endpoint with name {} already exists in network {}", c.name, n.name)));
    if (c.spec->network_mode == "host" || c.spec->network_mode == "none")
        return fail(Error::bad_request(fmt::format("container cannot be connected to {} while on {}", n.name, c.spec->network_mode)));
    if (c.spec->network_mode.starts_with("container:"))
        return fail(Error::bad_request(
            "container sharing network namespace with another container or host cannot be connected to any other network"));
    if (first) {
        // Back on the first network it left before a start: the endpoint settings are the new
        // ones, as a compose project's aliases come in this way. It has no address until it starts.
        c.spec.edit([&](Spec& s) {
            s.left_first = false;
            s.aliases = entry.aliases;
            s.ipv4_address = entry.ipv4_address;
            s.ipv6_address = entry.ipv6_address;
            if (!entry.mac_address.empty()) s.mac_address = entry.mac_address;
        });
    } else {
        c.spec.edit([&](Spec& s) { s.extra_networks.push_back(entry); });
        out.running = c.status == Status::Running;
        if (out.running) {
            // The lowest interface number no attached network holds, held for this one now.
            out.position = 1;
            while (std::ranges::any_of(c.extra_ifs, [&](const auto& x) { return x.second == out.position; })) ++out.position;
            c.extra_ifs.emplace_back(n.name, out.position);
        }
    }
    return out;
}

void Engine::network_unjoin(std::string_view id, std::string_view network) {
    auto st = lock();
    if (auto it = st->containers.find(std::string(id)); it != st->containers.end()) {
        it->second.spec.edit([&](Spec& s) {
            std::erase_if(s.extra_networks, [&](const auto& x) { return x.name == network; });
        });
        std::erase_if(it->second.extra_ifs, [&](const auto& x) { return x.first == network; });
    }
}

Result<Left> Engine::network_leave(std::string_view id, std::string_view reference, const network::Network& n) {
    Left out;
    auto st = lock();
    auto it = st->containers.find(std::string(id));
    if (it == st->containers.end()) return fail(Error::not_found(fmt::format("No such container: {}", reference)));
    auto& c = it->second;
    const auto& extras = c.spec->extra_networks;
    auto found = std::ranges::find_if(extras, [&](const auto& x) { return x.name == n.name; });
    if (on_primary(c, n) && !c.spec->left_first) {
        const auto& mode = c.spec->network_mode;
        if (c.status == Status::Running || mode == "host" || mode == "none")
            return fail(Error::bad_request(fmt::format("Zarv cannot disconnect a container from its first network ({})", n.name)));
        // Not running, it holds no address there; leaving forgets the endpoint settings, as
        // Docker's disconnect does, and its next start joins the network again.
        c.spec.edit([](Spec& s) {
            s.left_first = true;
            s.aliases.clear();
            s.ipv4_address.clear();
            s.ipv6_address.clear();
        });
    } else if (found == extras.end()) {
        return fail(Error::not_found(fmt::format("container {} is not connected to network {}", id.substr(0, 12), n.name)));
    } else {
        auto at = found - extras.begin();
        c.spec.edit([&](Spec& s) { s.extra_networks.erase(s.extra_networks.begin() + at); });
        for (auto x = c.extra_ifs.begin(); x != c.extra_ifs.end(); ++x)
            if (x->first == n.name) {
                out.position = x->second;
                c.extra_ifs.erase(x);
                break;
            }
        for (auto x = c.extra_ips.begin(); x != c.extra_ips.end(); ++x)
            if (x->first == n.name) {
                out.ip = x->second;
                c.extra_ips.erase(x);
                break;
            }
        for (auto x = c.extra_ip6s.begin(); x != c.extra_ip6s.end(); ++x)
            if (x->first == n.name) {
                auto ip6 = x->second;
                c.extra_ip6s.erase(x);
                // State lock, then networks lock.
                lock_networks()->release6(n.name, ip6);
                break;
            }
    }
    return out;
}

Result<bool> Engine::set_env(std::string_view id, std::string_view reference, std::vector<std::string> env) {
    auto st = lock();
    auto it = st->containers.find(std::string(id));
    if (it == st->containers.end()) return fail(Error::not_found(fmt::format("No such container: {}", reference)));
    it->second.spec.edit([&](Spec& s) { s.env = std::move(env); });
    return it->second.status == Status::Running;
}

Result<bool> Engine::set_limits(std::string_view reference, const Limits& limits, const std::optional<RestartPolicy>& policy) {
    auto st = lock();
    auto id = engine::resolve(*st, reference);
    if (!id) return fail(id.error());
    auto& c = st->containers.at(*id);
    c.spec.edit([&](Spec& s) {
        s.limits = limits;
        if (policy) s.restart = *policy;
    });
    return c.status == Status::Running;
}

}  // namespace zarv::daemon::engine
