// Kubernetes: the routes of the cluster's address ranges through the node container, forwards
// of cluster addresses for sharing, and the LoadBalancer services published on the host.
#include <set>
#include <thread>

#include "daemon/engine/engine.hpp"
#include "diag/log.hpp"
#include "k8s/config/config.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::engine {

namespace net = network;

namespace {

// The same two ranges are tested by their first two octets in k8s_forward, so a change here has to
// be made there as well.
constexpr net::Ip4 PODS{10, 42, 0, 0}, SERVICES{10, 43, 0, 0};

std::optional<std::pair<std::string, net::Ip4>> node_of(const State& st) {
    for (const auto& [id, c] : st.containers) {
        if (c.status != Status::Running || !c.spec->labels.is_object() || !c.spec->labels.contains("dev.zarv.k8s")) continue;
        if (!c.ip) return std::pair(id, net::Ip4{});
        return std::pair(id, *c.ip);
    }
    return std::nullopt;
}

}  // namespace

// Reads the node's address under the state lock, lets the lock go, and only then does the slow
// work: routing the ranges, getting the link and opening the listener. The returned host port is
// also the key that k8s_unforward needs to close the forward again.
Result<std::uint16_t> Engine::k8s_forward(const net::Ip4& address, std::uint16_t port) {
    if (port == 0 || address[0] != 10 || (address[1] != 42 && address[1] != 43))
        return fail(Error::bad_request("not an address in the Kubernetes cluster"));
    net::Ip4 node{};
    {
        auto st = lock();
        auto n = node_of(*st);
        if (!n || n->second == net::Ip4{}) return fail(Error::conflict("Kubernetes isn't running"));
        node = n->second;
    }
    route_k8s(node);
    auto link = vm();
    if (!link) return fail(link.error());
    // Listens on loopback only and asks for host port 0, so the real port has to be read back from
    // the first listener.
    auto fwd = ports::start(*link, fmt::format("k8s-share-{}", port), {{port, "tcp", "127.0.0.1", 0}}, address);
    if (!fwd) return fail(fwd.error());
    std::uint16_t host_port = fwd->listeners().empty() ? 0 : fwd->listeners()[0].bound_port;
    diag::info("Kubernetes address forwarded for sharing",
               {{"to", fmt::format("{}:{}", net::ip4_str(address), port)}, {"at", fmt::format("127.0.0.1:{}", host_port)}});
    // Declared outside the locked block, so that a forward replaced under the same port is torn
    // down only after the mutex is free.
    std::optional<ports::Forwards> old;
    {
        std::lock_guard g(k8s_forwards_mu_);
        if (auto it = k8s_forwards_.find(host_port); it != k8s_forwards_.end()) old = std::move(it->second);
        k8s_forwards_.insert_or_assign(host_port, std::move(*fwd));
    }
    return host_port;
}

// The forward is moved into a local declared before the guard. Locals are destroyed in reverse
// order, so the mutex is released first and the teardown runs without it. An unknown port does
// nothing.
void Engine::k8s_unforward(std::uint16_t host_port) {
    std::optional<ports::Forwards> gone;
    std::lock_guard g(k8s_forwards_mu_);
    if (auto it = k8s_forwards_.find(host_port); it != k8s_forwards_.end()) {
        gone = std::move(it->second);
        k8s_forwards_.erase(it);
    }
}

// Called on each cycle and each share, so it remembers the link and node it last routed and
// returns early while both are the same. A new link means the routes must be set again, even for
// an unchanged node.
void Engine::route_k8s(const net::Ip4& node) {
    auto link = awake();
    if (!link) return;
    std::lock_guard g(k8s_route_mu_);
    if (k8s_route_ && k8s_route_->node == node && k8s_route_->link.lock() == link) return;
    auto r = link->route(PODS, node, true);
    if (r) r = link->route(SERVICES, node, true);
    if (r) {
        k8s_route_ = K8sRoute{link, node};
        return;
    }
    // Warns only while nothing is recorded, so a guest that keeps refusing is logged once and not
    // on every cycle.
    if (!k8s_route_) diag::warn("Kubernetes ranges not routed; sharing a service needs a newer guest", {{"error", r.error().text()}});
    // The empty link never equals a live one, so the next call tries again. The node is kept for
    // the cleanup in k8s_cycle.
    k8s_route_ = K8sRoute{{}, node};
}

// One pass that brings the host in line with the cluster. Without a usable node it drops the
// published ports, the shares and the routes; otherwise it refreshes the routes, lists the
// LoadBalancer ports and opens or closes forwards until they match.
void Engine::k8s_cycle() {
    std::optional<std::pair<std::string, net::Ip4>> node;
    {
        auto st = lock();
        node = node_of(*st);
    }
    if (!node || node->second == net::Ip4{}) {
        // The forwards are swapped into these locals and destroyed on return, after the mutexes
        // are released.
        std::map<std::pair<std::uint16_t, std::string>, ports::Forwards> lb;
        std::map<std::uint16_t, ports::Forwards> shares;
        {
            std::lock_guard g(lb_mu_);
            lb.swap(lb_forwards_);
        }
        {
            std::lock_guard g(k8s_forwards_mu_);
            shares.swap(k8s_forwards_);
        }
        std::lock_guard g(k8s_route_mu_);
        if (auto old = std::exchange(k8s_route_, std::nullopt)) {
            if (auto link = awake()) {
                (void)link->route(PODS, old->node, false);
                (void)link->route(SERVICES, old->node, false);
            }
        }
        return;
    }
    route_k8s(node->second);
    // Runs inside the node container and prints words such as "80/TCP 53/UDP ". The kill after 20
    // seconds keeps a hanging kubectl from blocking the loop for good.
    auto out = exec_capture(node->first,
                            {"timeout", "-s", "KILL", "20", "kubectl", "get", "svc", "-A", "-o",
                             "jsonpath={range .items[?(@.spec.type==\"LoadBalancer\")]}{range .spec.ports[*]}{.port}/{.protocol} {end}{end}"});
    // A failed query says nothing about the services, so ports already published stay as they are.
    if (!out || out->exit_code != 0) return;
    // Two services with the same port and protocol collapse into one entry, as the host can
    // publish that pair only once.
    std::set<std::pair<std::uint16_t, std::string>> wanted;
    std::string_view rest = out->output;
    while (!rest.empty()) {
        auto s = rest.find_first_not_of(" \t\r\n");
        if (s == std::string_view::npos) break;
        rest.remove_prefix(s);
        auto e = rest.find_first_of(" \t\r\n");
        std::string_view tok = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
        auto slash = tok.find('/');
        if (slash == std::string_view::npos) continue;
        auto port = util::parse_u64(tok.substr(0, slash));
        // Checked before the cast to 16 bits, which would otherwise turn 65616 into port 80.
        if (!port || *port > 65535) continue;
        wanted.emplace(static_cast<std::uint16_t>(*port), util::ascii_lower(tok.substr(slash + 1)));
    }
    auto link = awake();
    if (!link) return;
    // LoadBalancer ports are published on every interface when the cluster's settings say "lan".
    std::string host = k8s::config().lan ? "0.0.0.0" : "127.0.0.1";
    std::lock_guard g(lb_mu_);
    // Existing listeners are bound to the previous address, so all are dropped here and the loop
    // below opens them again on the new one.
    if (host != lb_host_) {
        lb_forwards_.clear();
        lb_host_ = host;
    }
    std::erase_if(lb_forwards_, [&](const auto& kv) { return !wanted.contains(kv.first); });
    for (const auto& [port, proto] : wanted) {
        if (lb_forwards_.contains({port, proto})) continue;
        // Unlike a share, the host port equals the service port and may be taken. A failure is not
        // recorded, so the next pass tries it again.
        auto fwd = ports::start(link, fmt::format("lb-{}-{}", port, proto), {{port, proto, host, port}}, node->second);
        if (!fwd) {
            diag::warn("Kubernetes service port not published",
                       {{"port", fmt::format("{}/{}", port, proto)}, {"error", fwd.error().text()}});
            continue;
        }
        lb_forwards_.emplace(std::pair(port, proto), std::move(*fwd));
        diag::info("Kubernetes service published", {{"at", fmt::format("{}:{}/{}", host, port, proto)}});
    }
}

// The thread keeps a weak pointer and locks it only for the length of a pass, so it doesn't keep
// the engine alive and ends at the first wake-up after the engine is gone.
void Engine::start_k8s_lb() {
    std::weak_ptr<Engine> weak = self_;
    (void)util::spawn_detached("zarv-k8s-lb", [weak] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            auto e = weak.lock();
            if (!e) return;
            e->k8s_cycle();
        }
    });
}

}  // namespace zarv::daemon::engine
