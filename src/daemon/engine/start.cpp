// Container start: the container marked running, its network worked out, one Run request to the
// guest, then the host side (console size, further networks, ports, early input, health check).
#include <fmt/format.h>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/containers.hpp"
#include "daemon/hostopts/hostopts.hpp"
#include "diag/log.hpp"

namespace zarv::daemon::engine {

namespace {

namespace zp = zarv_proto;

// Both names share one hosts line, so they are separated by a space; `add_hosts` puts the tab
// before them.
constexpr std::string_view HOST_NAMES = "host.docker.internal host.zarv.internal";
constexpr std::string_view GATEWAY_NAME = "gateway.zarv.internal";

// What the network step settles for the Run request.
struct NetPlan {
    // Starts as the container's own hostname or its short id, and is replaced by the other
    // container's when a namespace is joined. The Run request takes it from here and not from the
    // spec.
    std::string hostname;
    std::string domainname;
    // Set only by `plan_joined`. `start_inner` reads it as the sign that the container has no
    // network of its own and must not be given further ones.
    std::optional<std::string> joined;  // the id of the container whose namespace is joined
    // Run flags that follow from the network; `run_flags` starts from them and adds those of the
    // spec.
    std::uint32_t bits = 0;
    // Wider than the `host_network` bit: it is also true when the container joins another whose
    // chain ends on a host network, a case in which the bit itself stays clear.
    bool host_network = false;  // for the host options
    // A copy, so that planning can go on after the lock on the networks is let go. Empty when the
    // mode names a container.
    std::optional<network::Network> net;
    zp::NetFields fields;
};

// Joins the network namespace of the container of `spec.network_mode` ("container:<ref>"): the
// hostname and domain are that container's. Returns the mode that container's chain of joins ends in.
Result<std::string> plan_joined(Engine& e, const std::string& id, const Spec& spec, NetPlan& plan) {
    // Held to the end, so the status, the names and the chain of joins all come from one state.
    auto st = e.lock();
    // "container:" has 10 characters, so "container:web" leaves "web". The caller has already
    // checked the prefix.
    auto other = engine::resolve(*st, std::string_view(spec.network_mode).substr(10));
    if (!other) return fail(other.error());
    // This needs its own test: the starting container is already marked running, so the status
    // check below would let it through.
    if (*other == id) return fail(Error::bad_request("cannot join own network"));
    const auto& o = st->containers.at(*other);
    if (o.status != Status::Running)
        return fail(Error::conflict(fmt::format("cannot join network of a non running container: {}", *other)));
    plan.joined = *other;
    plan.hostname = o.spec->hostname.empty() ? short_id(o.id) : o.spec->hostname;
    plan.domainname = o.spec->domainname;
    std::string final_mode = o.spec->network_mode;
    // Follows the joins to a mode that names a network: if the other container has "container:c"
    // and c has "bridge", the result is "bridge". The limit of 8 steps keeps containers that join
    // each other in a ring from looping for ever. When a link of the chain is gone, the mode
    // reached so far is returned, still with its prefix.
    for (int steps = 0; final_mode.starts_with("container:") && steps < 8; ++steps) {
        auto next = engine::resolve(*st, std::string_view(final_mode).substr(10));
        if (!next) break;
        auto it = st->containers.find(*next);
        if (it == st->containers.end()) break;
        final_mode = it->second.spec->network_mode;
    }
    return final_mode;
}

// The hosts lines of the container's links on the network `net`: none for a link the network's
// own names already reach.
Result<std::vector<std::string>> plan_links(Engine& e, const std::string& id, const Spec& spec,
                                            const network::Network& net) {
    std::vector<std::string> link_lines;
    // One lock for the whole loop, so every link is judged against the same statuses and
    // addresses.
    auto st = e.lock();
    for (const auto& l : spec.links) {
        auto it = st->containers.find(l.id);
        if (it == st->containers.end())
            return fail(Error::not_found(fmt::format("could not get container for {}", l.name)));
        const auto& lc = it->second;
        if (lc.status != Status::Running) {
            auto self = st->containers.find(id);
            std::string me = self == st->containers.end() ? std::string() : self->second.name;
            return fail(Error::conflict(
                fmt::format("Cannot link to a non running container: /{} AS /{}/{}", lc.name, me, l.alias)));
        }
        // The linked container's address on this very network: its main address if this is its
        // first network, otherwise the one recorded among its further networks.
        std::optional<network::Ip4> addr;
        if (lc.spec->network_mode == net.name) {
            addr = lc.ip;
        } else {
            for (const auto& [n, ip] : lc.extra_ips)
                if (n == net.name) addr = ip;
        }
        // Without an address on the network, a link is an error on "bridge" but is merely skipped
        // on other networks, where the container may have further networks.
        if (!addr) {
            if (net.name == "bridge")
                return fail(Error::bad_request(
                    fmt::format("Cannot link to /{}, as it does not belong to the default network", lc.name)));
            continue;
        }
        std::string lhost = lc.spec->hostname.empty() ? short_id(lc.id) : lc.spec->hostname;
        // On other networks than "bridge" a line is needed only if the alias is a new name. An
        // alias "db" for a container named "db", or for one that has "db" as hostname or as alias
        // on this network, is skipped.
        if (net.name != "bridge") {
            bool known = l.alias == lc.name || l.alias == lhost;
            const std::vector<std::string>* aliases = &lc.spec->aliases;
            if (lc.spec->network_mode != net.name) {
                // Aliases belong to one network, so those of the first network do not count here.
                // The pointer stays null if the linked container has no entry for this network.
                aliases = nullptr;
                for (const auto& x : lc.spec->extra_networks)
                    if (x.name == net.name) aliases = &x.aliases;
            }
            if (aliases)
                for (const auto& a : *aliases)
                    if (a == l.alias) known = true;
            if (known) continue;
        }
        // The alias, the hostname, then the container's name unless it equals the alias: alias
        // "db", hostname "h1" and name "pg" give "db h1 pg", while a name "db" gives "db h1".
        std::string names = fmt::format("{} {}", l.alias, lhost);
        if (l.alias != lc.name) names += " " + lc.name;
        link_lines.push_back(fmt::format("{}\t{}", network::ip4_str(*addr), names));
    }
    return link_lines;
}

// A bridge network's addresses (reserved or allocated) and names for the container; returns the
// network's options for the guest.
Result<std::vector<std::string>> plan_bridge(Engine& e, const std::string& id, const Spec& spec, NetPlan& plan) {
    std::vector<std::string> net_opts;
    const auto& n = *plan.net;
    std::optional<network::Ip4> ip;
    // A wanted address that parses is reserved, and a refusal fails the start. In the other case
    // the network picks one, leaving out those that `wanted_addresses` reports for it.
    if (auto want = network::parse_ip4(spec.ipv4_address)) {
        auto r = e.lock_networks()->reserve(n.name, *want);
        if (!r) return fail(Error::conflict(r.error().text()));
        ip = *want;
    } else {
        // Worked out in a statement of its own, before the lock on the networks is taken on the
        // next line.
        auto keep = e.wanted_addresses(n.name);
        ip = e.lock_networks()->allocate_avoiding(n.name, keep);
        if (!ip) return fail(Error::conflict(fmt::format("no free address left on network {}", n.name)));
    }
    std::optional<network::Ip6> ip6;
    if (!spec.ipv6_disabled("eth0")) {
        auto a6 = e.allocate_ip6(n, spec.ipv6_address);
        if (!a6) {
            // The IPv4 address is not in the container's record until the end of this function, so
            // the cleanup in `fail_start`, which works from the record, would not know of it. It
            // has to be given back here.
            e.lock_networks()->release(n.name, *ip);
            return fail(a6.error());
        }
        ip6 = *a6;
        auto st = e.lock();
        // Recorded at once, so that a later failure of the start finds it in the record.
        if (auto it = st->containers.find(id); it != st->containers.end()) it->second.ip6 = ip6;
    }
    if (ip6 && n.v6) {
        net_opts.push_back(fmt::format("ip6={}/{}", network::ip6_str(*ip6), n.v6->prefix));
        net_opts.push_back(fmt::format("gw6={}", network::ip6_str(n.v6->gateway)));
    }
    if (n.internal) net_opts.push_back("internal=1");
    if (n.no_ipv4) net_opts.push_back("noipv4=1");
    // Only networks that are not built in get names for lookup: the container's name, its aliases
    // on this network and its hostname. The name is read under the lock from the record, as the
    // spec does not hold it.
    if (!network::Network::builtin(n.name)) {
        plan.bits |= zp::run_flag::user_bridge;
        auto st = e.lock();
        if (auto it = st->containers.find(id); it != st->containers.end())
            plan.fields.dns_names.push_back(it->second.name);
        for (const auto& a : spec.aliases) plan.fields.dns_names.push_back(a);
        plan.fields.dns_names.push_back(plan.hostname);
    }
    plan.fields.bridge = n.bridge;
    plan.fields.prefix = n.prefix;
    plan.fields.gateway = n.gateway;
    plan.fields.ip = *ip;
    // An all-zero address counts as none: it still goes into the request's fields, but the record
    // is left without it.
    if (*ip != network::Ip4{}) {
        auto st = e.lock();
        if (auto it = st->containers.find(id); it != st->containers.end()) it->second.ip = *ip;
    }
    return net_opts;
}

// A network of the container's own (not joined): by the network's driver. Returns the network's
// options for the guest.
Result<std::vector<std::string>> plan_own(Engine& e, const std::string& id, const Spec& spec, NetPlan& plan) {
    // Only a bridge network gets addresses and options. For the other drivers a single run flag
    // tells the guest what to do: `host_network` for "host", `custom_driver` for the rest.
    const auto& driver = plan.net->driver;
    if (driver == "bridge") return plan_bridge(e, id, spec, plan);
    plan.bits |= driver == "host" ? zp::run_flag::host_network : zp::run_flag::custom_driver;
    return std::vector<std::string>{};
}

// The hosts file's lines beyond the container's own: the host's names, the extra hosts, the links.
void add_hosts(NetPlan& plan, const Spec& spec, std::vector<std::string> link_lines) {
    plan.fields.extra_hosts.push_back(fmt::format("{}\t{}", MAC_ADDRESS, HOST_NAMES));
    plan.fields.extra_hosts.push_back(fmt::format("{}\t{}", MAC_ADDRESS, GATEWAY_NAME));
    // Stored as "name<TAB>address"; a hosts file wants the address first.
    for (const auto& h : spec.extra_hosts) {
        // "db<TAB>addr" becomes "addr<TAB>db". An entry with no tab is passed on unchanged.
        auto tab = h.find('\t');
        plan.fields.extra_hosts.push_back(tab == std::string::npos ? h : fmt::format("{}\t{}", h.substr(tab + 1), h.substr(0, tab)));
    }
    for (auto& l : link_lines) plan.fields.extra_hosts.push_back(std::move(l));
}

// The guest's network options: the joined namespace, the MAC address, the resolver's settings,
// then the network's own.
void add_opts(NetPlan& plan, const Spec& spec, std::vector<std::string> net_opts) {
    // Each option is one "key=value" string, and a setting with several values repeats its key:
    // two resolvers give two "nameserver=" entries in the order of the spec. The network's own
    // options come last.
    auto& opts = plan.fields.opts;
    if (plan.joined) opts.push_back(fmt::format("netns={}", *plan.joined));
    if (!spec.mac_address.empty()) opts.push_back(fmt::format("mac={}", spec.mac_address));
    for (const auto& d : spec.dns) opts.push_back(fmt::format("nameserver={}", d));
    for (const auto& d : spec.dns_search) opts.push_back(fmt::format("search={}", d));
    for (const auto& d : spec.dns_options) opts.push_back(fmt::format("option={}", d));
    if (!plan.domainname.empty()) opts.push_back(fmt::format("domainname={}", plan.domainname));
    for (auto& o : net_opts) opts.push_back(std::move(o));
}

Result<NetPlan> settle_network(Engine& e, const std::string& id, const Spec& spec) {
    NetPlan plan;
    // The container's own names are set first because `plan_joined` overwrites them, and because
    // `plan_bridge` later lists the hostname among the names for lookup.
    plan.hostname = spec.hostname.empty() ? short_id(id) : spec.hostname;
    plan.domainname = spec.domainname;
    std::string final_mode = spec.network_mode;
    bool joined = spec.network_mode.starts_with("container:");
    if (joined) final_mode = ZARV_TRY(plan_joined(e, id, spec, plan));
    {
        // The block lets the lock go before `plan_bridge` takes it again to reserve an address.
        auto nets = e.lock_networks();
        if (auto* n = nets->find(spec.network_mode)) plan.net = n->clone();
    }
    // A mode of the "container:" form names no network, so finding none is an error only for a
    // container that does not join another.
    if (!plan.net && !joined) return fail(Error::not_found(fmt::format("network {} not found", spec.network_mode)));

    std::vector<std::string> link_lines, net_opts;
    // Links are checked before any address is taken, so a stopped link target fails the start with
    // nothing to give back.
    if (plan.net) link_lines = ZARV_TRY(plan_links(e, id, spec, *plan.net));
    if (plan.net && !joined) net_opts = ZARV_TRY(plan_own(e, id, spec, plan));
    add_hosts(plan, spec, std::move(link_lines));
    add_opts(plan, spec, std::move(net_opts));

    plan.host_network = plan.bits & zp::run_flag::host_network;
    if (joined) {
        // With the mode "container:a" and a on a network of the "host" driver, `bits` says nothing
        // about the host network; only the end of the chain does.
        auto nets = e.lock_networks();
        if (const auto* n = nets->find(final_mode); n && n->driver == "host") plan.host_network = true;
    }
    return plan;
}

}  // namespace

// The network of a starting container; every failure has been undone with fail_start.
static Result<NetPlan> plan_network(Engine& e, const std::string& id, const Spec& spec) {
    // Gathers the undoing of all planning errors in one place, so the steps above just return them
    // and the caller must not call `fail_start` again.
    auto plan = settle_network(e, id, spec);
    if (!plan) e.fail_start(id, spec);
    return plan;
}

// Combines the network's bits with the spec's settings. `init` has three states, and an unset one
// counts as off.
std::uint32_t run_flags(const Spec& spec, std::uint32_t network_bits) {
    std::uint32_t flags = network_bits;
    if (spec.auto_remove) flags |= zp::run_flag::auto_remove;
    if (spec.tty) flags |= zp::run_flag::tty;
    if (spec.open_stdin) flags |= zp::run_flag::open_stdin;
    if (spec.privileged) flags |= zp::run_flag::privileged;
    flags |= security_flags(spec);
    if (spec.init.value_or(false)) flags |= zp::run_flag::init;
    return flags;
}

// Undoes `mark_running` for a start that did not succeed. The record is changed under the state
// lock; saving, the guest, the volumes and the events follow after it is released. A container
// that stays is saved as exited with code 127, while one with `auto_remove` is erased together
// with its log and anonymous volumes.
void Engine::fail_start(std::string_view id_view, const Spec& spec) {
    // An own copy, since the id is still needed after the container's record has been erased.
    std::string id(id_view);
    nlohmann::json attrs;
    std::shared_ptr<logfile::Log> log;
    bool removed = false;
    {
        auto st = lock();
        if (auto it = st->containers.find(id); it != st->containers.end()) {
            auto& c = it->second;
            // Taken while the record still exists, because the "destroy" event at the end needs
            // them after the erase.
            attrs = container_attrs(c);
            c.status = Status::Exited;
            ++c.exits;
            c.exit_code = 127;
            c.finished = Clock::now();
            end_outputs(c.attach);
            // The log's lock is taken inside the state lock, as in `mark_running`. Keep that order
            // everywhere, as the reverse could deadlock.
            if (c.log) {
                std::lock_guard g(c.log->mu);
                c.log->end_followers();
            }
            release_addresses(*this, c);
            // The shared pointer keeps the log alive past the erase below, so its data can be
            // removed outside the state lock.
            log = c.log;
        }
        if (auto h = st->health.find(id); h != st->health.end()) close_monitor(h->second);
        // `erase` returns 0 when the container is already gone. `removed` then stays false, and
        // the cleanup and the "destroy" event are not done a second time.
        if (spec.auto_remove && st->containers.erase(id)) {
            note_removed(*st, id, 127);
            removed = true;
        }
    }
    monitor_.notify_all();
    if (!spec.auto_remove) {
        save();
        return;
    }
    if (!removed) return;
    // The guest is told only if `awake` yields a link, and its answer is ignored because the
    // container is gone on this side either way.
    if (auto link = awake()) (void)link->remove(id);
    if (log) {
        std::lock_guard g(log->mu);
        log->remove();
    }
    for (const auto& v : spec.anon_volumes) delete_volume_data(v);
    emit("container", "destroy", id, attrs, std::pair{id, spec.image});
}

// Ends the holding that `mark_running` began. The callbacks are moved out and their entry erased
// under the lock, but they are called after it is released, so they may take the state lock
// themselves. Without an entry nothing happens.
void Engine::announce(const std::string& id) {
    std::vector<std::function<void()>> held;
    {
        auto st = lock();
        if (auto h = st->unannounced.find(id); h != st->unannounced.end()) {
            held = std::move(h->second);
            st->unannounced.erase(h);
        }
    }
    for (auto& send : held) send();
}

namespace {

// What a start takes from its container's record as it marks it running.
struct Starting {
    // These are copies, so the rest of the start can work without the state lock and even after
    // the container's record has gone.
    std::string id;
    std::string image;
    nlohmann::json attrs;
    Spec spec;
    std::vector<std::string> layers;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> console;
};

// Marks the container running and holds its exit events for the start; none when it runs already.
Result<std::optional<Starting>> mark_running(Engine& e, std::string_view reference, StartBy by) {
    // The checks and the change of status happen under one lock, so of two starts at the same time
    // only one gets past the running check. Every refusal comes before the first change and leaves
    // the record as it was.
    auto st = e.lock();
    auto r = engine::resolve(*st, reference);
    if (!r) return fail(r.error());
    Starting s;
    s.id = *r;
    auto& c = st->containers.at(s.id);
    // An empty optional is not an error: `start_inner` reports success for a container that
    // already runs.
    if (c.status == Status::Running) return std::nullopt;
    // An exited container with `auto_remove` is on its way out, so it is refused and not revived.
    if (c.status == Status::Exited && c.spec->auto_remove) return fail(Error::conflict("container is being removed"));
    if (c.spec->entrypoint.empty() && c.spec->cmd.empty()) return fail(Error::bad_request("no command specified"));
    c.status = Status::Running;
    c.started = Clock::now();
    c.finished.reset();
    // A run starts with no exit code of its own; a container that left its first network
    // before the start joins it again.
    c.exit_code = 0;
    // Done before the spec is copied below, so the copy the start works with has the flag cleared
    // too.
    if (c.spec->left_first) c.spec.edit([](Spec& x) { x.left_first = false; });
    c.oom_killed = false;
    c.vm_stopped = false;
    if (c.spec->auto_remove && !c.attach.empty() && c.log) {
        std::lock_guard g(c.log->mu);
        c.log->use_memory(true, true);
    }
    // Only a start by the user resets these; any other start keeps the restart count and the stop
    // mark as they are.
    if (by == StartBy::User) {
        c.restart_count = 0;
        c.stopped_by_user = false;
    }
    s.layers = c.layers;
    s.spec = *c.spec;
    // A size set on the record wins over the one in the spec.
    s.console = c.console ? c.console : c.spec->console_size;
    s.image = c.spec->image;
    s.attrs = container_attrs(c);
    // The bare index creates an empty entry, and its presence is what holds the exit events.
    // `announce` must erase it later, which `start_inner` ensures on every way out.
    st->unannounced[s.id];
    return s;
}

zp::RunFields run_request(const Starting& s, const NetPlan& plan, std::uint32_t flags, std::vector<std::string> opts) {
    const Spec& spec = s.spec;
    zp::RunFields run;
    run.id = s.id;
    run.layers = s.layers;
    // The command line is the entrypoint followed by the command: "sh", "-c" and then "ls". It
    // cannot be empty, since `mark_running` refuses a container that has neither.
    run.argv = spec.entrypoint;
    run.argv.insert(run.argv.end(), spec.cmd.begin(), spec.cmd.end());
    run.env = spec.env;
    run.cwd = spec.cwd;
    run.user = spec.user;
    run.hostname = plan.hostname;
    run.flags = flags;
    run.net = plan.fields;
    run.mounts = spec.mounts;
    run.limits = spec.limits;
    run.caps = spec.caps;
    run.opts = std::move(opts);
    return run;
}

// The container's further networks; one that cannot be attached is logged and left out.
void attach_extras(Engine& e, const std::shared_ptr<vmlink::VmLink>& link, const std::string& id, const Spec& spec) {
    // Raised before each call, so the first further network gets 1. One that fails still uses up
    // its number, and those after it keep theirs.
    std::size_t n = 0;
    for (const auto& x : spec.extra_networks) {
        if (auto r = e.attach_extra(link, id, ++n, x); !r && diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "container not attached to a network",
                        {{"id", short_id(id)}, {"network", x.name}, {"error", r.error().debug()}});
    }
}

// Publishes the container's ports; where that fails the container is killed.
Result<void> publish_ports(Engine& e, const std::shared_ptr<vmlink::VmLink>& link, const std::string& id,
                           const Spec& spec, std::uint32_t flags) {
    // On the host network the target is the loopback address. Otherwise it is the recorded
    // address, or all zeros when there is none, as for a container that joined another's
    // namespace.
    network::Ip4 target{127, 0, 0, 1};
    if (!(flags & zp::run_flag::host_network)) {
        target = {0, 0, 0, 0};
        auto st = e.lock();
        if (auto it = st->containers.find(id); it != st->containers.end() && it->second.ip) target = *it->second.ip;
    }
    // Called with the state lock already released; the lock is taken again below only to store the
    // result.
    auto fw = ports::start(link, id, spec.ports, target);
    if (!fw) {
        if (diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "ports not published; container stopped",
                        {{"id", short_id(id)}, {"error", fw.error().text()}});
        // The container runs in the guest by now, so it is killed with signal 9 and not undone
        // with `fail_start`. The answer to the kill is ignored, and the port error is the one
        // returned.
        auto l = e.vm();
        if (!l) return fail(Error(l.error()));
        (void)(*l)->kill(id, 9);
        return fail(Error::conflict(fw.error().text()));
    }
    // Declared outside the block so that old forwards, or new ones whose container has gone
    // meanwhile, are destroyed only after the state lock is released.
    std::optional<ports::Forwards> dropped;
    {
        auto st = e.lock();
        if (auto it = st->containers.find(id); it != st->containers.end()) {
            dropped = std::move(it->second.forwards);
            it->second.forwards = std::move(*fw);
        } else {
            dropped = std::move(*fw);
        }
    }
    return {};
}

// Sends the input that arrived before the start, until none is pending; the input is live from
// then on, and a close that waited for it follows.
Result<void> send_early_input(Engine& e, const std::string& id) {
    // If "ab" is pending and "c" arrives while it is sent, the first pass sends "ab", the second
    // "c", and the third finds nothing and marks the input live. Sending happens outside the lock.
    for (;;) {
        std::string pending;
        bool close = false;
        {
            auto st = e.lock();
            auto it = st->containers.find(id);
            // A container that has gone in the meantime is no error; there is just nobody left to
            // send to.
            if (it == st->containers.end()) break;
            pending = std::exchange(it->second.pending_input, {});
            // The empty check and the switch to live input share one lock, so no input can arrive
            // between them and be left behind in the buffer.
            if (pending.empty()) {
                it->second.input_live = true;
                close = std::exchange(it->second.close_pending, false);
            }
        }
        auto l = e.vm();
        if (!l) return fail(Error(l.error()));
        if (pending.empty()) {
            // Reached only in the pass that found nothing pending, so the close cannot overtake
            // input sent before it.
            if (close) (void)(*l)->close_stdin(id);
            break;
        }
        (void)(*l)->input(id, pending);
    }
    return {};
}

}  // namespace

// Runs the steps in a fixed order: mark, plan, run in the guest, then the host side. Until the
// guest has accepted the run, each failure is undone with `fail_start`; after that the container
// exists in the guest, and an error is returned without it.
Result<void> Engine::start_inner(std::string_view reference, StartBy by) {
    auto marked = mark_running(*this, reference, by);
    if (!marked) return fail(marked.error());
    if (!*marked) return {};
    Starting& s = **marked;
    const std::string& id = s.id;
    const Spec& spec = s.spec;
    // Whatever way this start ends, exit events held for it go out, after its "start" if any.
    struct Announce {
        // Declared after `marked`, so it is destroyed first, while the id it refers to is still
        // valid. It stands after the early returns above because those hold no events.
        Engine& engine;
        const std::string& id;
        ~Announce() { engine.announce(id); }
    } announce_at_end{*this, id};

    // Nothing to undo on failure, as `plan_network` has already done it; the failures further down
    // have to call `fail_start` themselves.
    auto plan = plan_network(*this, id, spec);
    if (!plan) return fail(plan.error());

    std::uint32_t flags = run_flags(spec, plan->bits);

    // Takes the plan's `host_network` and not the run flag, so a container that joins one on the
    // host network is treated alike.
    auto opts = hostopts::guest_lines(spec.host_opts, plan->host_network);
    if (!opts) {
        fail_start(id, spec);
        return fail(Error::of_request(opts.error()));
    }
    auto link = vm();
    if (!link) {
        fail_start(id, spec);
        return fail(Error(link.error()));
    }

    auto pid = (*link)->run(run_request(s, *plan, flags, std::move(*opts)));
    if (!pid) {
        if (diag::enabled(diag::Level::warn))
            diag::write(diag::Level::warn, "container did not start",
                        {{"id", short_id(id)}, {"image", spec.image}, {"error", pid.error().text()}});
        fail_start(id, spec);
        return fail(Error(pid.error()));
    }
    {
        auto st = lock();
        // A short process may have ended before this point. The pid is stored only while the
        // container still counts as running, so an exited one does not get a stale pid.
        if (auto it = st->containers.find(id); it != st->containers.end() && it->second.status == Status::Running)
            it->second.pid = *pid;
    }
    if (spec.tty && s.console) (void)(*link)->resize(id, s.console->first, s.console->second);

    // Further networks are attached only to a container with a bridge network of its own, not to
    // one that shares another's namespace, uses the host's network or has a custom driver.
    bool own_net = !plan->joined && !(flags & (zp::run_flag::custom_driver | zp::run_flag::host_network));
    if (own_net) attach_extras(*this, *link, id, spec);
    if (!spec.ports.empty()) {
        // Returning here skips the "start" event, but the guard above still lets the held exit
        // events go.
        if (auto r = publish_ports(*this, *link, id, spec, flags); !r) return r;
    }
    if (auto r = send_early_input(*this, id); !r) return r;

    health_start(id);
    // A container with `auto_remove` does not cause a save here. The "start" event follows before
    // the function returns, and so before the guard lets held exit events out.
    if (!spec.auto_remove) save();
    // With the attributes taken at the start: a container that removes itself may be gone by now.
    emit_container_with("start", id, s.image, std::move(s.attrs));
    return {};
}

}  // namespace zarv::daemon::engine
