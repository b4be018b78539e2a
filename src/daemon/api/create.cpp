// POST /containers/create: a Docker create body checked in a fixed order and turned into the
// engine's container specification; and the readers only create uses (ports, limits, health
// checks, endpoint addresses).
#include <algorithm>
#include <set>

#include "daemon/api/api.hpp"
#include "daemon/hostopts/hostopts.hpp"
#include "daemon/proxy/proxy.hpp"
#include "image/registry.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

namespace {

using engine::Error;
using nlohmann::json;

std::string text(const json& o, const char* key) {
    const json& v = member(o, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

bool boolean(const json& o, const char* key) {
    const json& v = member(o, key);
    return v.is_boolean() && v.get<bool>();
}

std::vector<std::string> list_or_empty(const json& o, const char* key) {
    return strings(member(o, key)).value_or(std::vector<std::string>());
}

// A member "is set" for the conflict checks: a non-empty text, array or object.
bool is_set(const json& v) { return (v.is_string() || v.is_array() || v.is_object()) && !v.empty(); }

auto bad(std::string m) { return engine::fail(Error::bad_request(std::move(m))); }

std::optional<std::int64_t> integer(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

json image_config(Engine& engine, const std::string& digest) {
    auto bytes = engine.store().read_config(digest);
    if (!bytes) return nullptr;
    json doc = json::parse(*bytes, nullptr, false);
    return doc.is_discarded() ? json() : doc;
}

// Port keys of a JSON object's members, in ascending order.
std::vector<std::string> keys(const json& o) {
    std::vector<std::string> out;
    if (o.is_object())
        for (const auto& [k, _] : o.items()) out.push_back(k);
    return out;
}

bool valid_ip4(std::string_view s) {
    if (s.size() > 15) return false;
    int parts = 0;
    while (true) {
        std::size_t dot = s.find('.');
        std::string_view p = s.substr(0, dot);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (p.size() > 1 && p[0] == '0') return false;
        if (std::stoi(std::string(p)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool valid_mac(std::string_view s) {
    if (s.size() != 17) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i % 3 == 2) {
            if (s[i] != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

engine::Result<std::vector<ports::Binding>> port_bindings(const json& body, const json& image_cfg) {
    const json& hc = member(body, "HostConfig");
    std::vector<ports::Binding> out;
    const json& pb = member(hc, "PortBindings");
    if (pb.is_object()) {
        for (const auto& [key, value] : pb.items()) {
            auto parsed = port_key(key);
            if (!parsed) return bad(parsed.error());
            if (!value.is_array()) continue;
            for (const auto& e : value) {
                ports::Binding b{parsed->first, parsed->second, "", 0};
                if (e.is_object()) {
                    std::string hp = text(e, "HostPort");
                    if (!hp.empty()) {
                        auto n = util::parse_u64(hp);
                        if (!n || *n > 65535) return bad(fmt::format("invalid host port {}", hp));
                        b.host_port = static_cast<std::uint16_t>(*n);
                    }
                    b.host_ip = text(e, "HostIp");
                }
                out.push_back(std::move(b));
            }
        }
    }
    if (boolean(hc, "PublishAllPorts")) {
        auto all = keys(member(body, "ExposedPorts"));
        auto img = keys(member(member(image_cfg, "config"), "ExposedPorts"));
        all.insert(all.end(), img.begin(), img.end());
        for (const auto& k : all) {
            auto parsed = port_key(k);
            if (!parsed) continue;
            bool have = std::ranges::any_of(out, [&](const ports::Binding& b) {
                return b.container_port == parsed->first && b.proto == parsed->second;
            });
            if (!have) out.push_back({parsed->first, parsed->second, "", 0});
        }
    }
    return out;
}

std::vector<std::uint16_t> exposed_ports(const json& body, const json& image_cfg) {
    auto all = keys(member(body, "ExposedPorts"));
    auto img = keys(member(member(image_cfg, "config"), "ExposedPorts"));
    all.insert(all.end(), img.begin(), img.end());
    std::set<std::uint16_t> ports;
    for (std::string_view k : all) {
        if (!k.ends_with("/tcp") && k.find('/') != std::string_view::npos) continue;
        auto n = util::parse_u64(k.substr(0, k.find('/')));
        if (n && *n <= 65535) ports.insert(static_cast<std::uint16_t>(*n));
    }
    return {ports.begin(), ports.end()};
}

std::optional<std::string> memory_refusal(const json& hc) {
    // Docker's floor: below it a container's first process cannot even start.
    constexpr std::int64_t min_memory = 6 << 20;
    auto v = integer(member(hc, "Memory"));
    if (v && *v != 0 && *v < min_memory) return "Minimum memory limit allowed is 6MB";
    return std::nullopt;
}

namespace {

// A create's swap limit as Docker refuses it (an update may give swap alone: the memory limit is kept).
std::optional<std::string> swap_refusal(const json& hc) {
    std::int64_t memory = integer(member(hc, "Memory")).value_or(0), swap = integer(member(hc, "MemorySwap")).value_or(0);
    if (memory > 0 && swap > 0 && swap < memory) return "Minimum memoryswap limit should be larger than memory limit, see usage";
    if (memory <= 0 && swap > 0) return "You should always set the Memory limit when using Memoryswap limit, see usage";
    return std::nullopt;
}

}  // namespace

engine::Limits limits_from(const json& hc, engine::Limits l) {
    auto nonneg = [&](const char* k) -> std::optional<std::uint64_t> {
        auto v = non_negative(member(hc, k));
        return v && *v != 0 ? v : std::nullopt;
    };
    auto positive = [&](const char* k) -> std::optional<std::int64_t> {
        auto v = integer(member(hc, k));
        return v && *v > 0 ? v : std::nullopt;
    };
    if (auto m = nonneg("Memory")) l.memory_max = *m;
    if (auto n = nonneg("NanoCpus")) {
        l.cpu_period = 100000;
        l.cpu_quota = *n * 100000 / 1000000000;
    }
    if (auto q = positive("CpuQuota")) {
        l.cpu_quota = static_cast<std::uint64_t>(*q);
        auto p = nonneg("CpuPeriod");
        l.cpu_period = p ? static_cast<std::uint32_t>(*p) : 100000;
    }
    if (auto s = nonneg("CpuShares"))
        l.cpu_weight = *s == 1 ? 1 : static_cast<std::uint32_t>(1 + (std::min<std::uint64_t>(*s, 262144) - 2) * 9999 / 262142);
    if (auto p = positive("PidsLimit")) l.pids_max = static_cast<std::uint32_t>(*p);
    return l;
}

engine::Result<std::optional<health::Healthcheck>> healthcheck_from(const json& body, const json& image_cfg) {
    auto mine = health::Healthcheck::from_json(member(body, "Healthcheck"));
    if (mine) {
        const std::pair<const char*, std::int64_t> durations[] = {{"Interval", mine->interval},
                                                                   {"Timeout", mine->timeout},
                                                                   {"StartPeriod", mine->start_period},
                                                                   {"StartInterval", mine->start_interval}};
        for (auto [name, v] : durations)
            if (v != 0 && v < 1000000) return bad(fmt::format("{} in Healthcheck cannot be less than 1ms", name));
        if (mine->retries < 0) return bad("Retries in Healthcheck cannot be negative");
    }
    auto theirs = health::Healthcheck::from_json(member(member(image_cfg, "config"), "Healthcheck"));
    if (!mine || !theirs) return mine ? mine : theirs;
    health::Healthcheck h = *theirs;
    if (!mine->test.empty()) h.test = mine->test;
    if (mine->interval) h.interval = mine->interval;
    if (mine->timeout) h.timeout = mine->timeout;
    if (mine->start_period) h.start_period = mine->start_period;
    if (mine->start_interval) h.start_interval = mine->start_interval;
    if (mine->retries) h.retries = mine->retries;
    return h;
}

engine::Result<std::array<std::string, 3>> endpoint_address(const json& endpoint) {
    const json& ipam = member(endpoint, "IPAMConfig");
    std::string v4 = text(ipam, "IPv4Address"), v6 = text(ipam, "IPv6Address"), mac = text(endpoint, "MacAddress");
    if (!v4.empty() && !valid_ip4(v4)) return bad(fmt::format("invalid IPv4 address: {}", v4));
    if (!v6.empty() && !network::parse_ip6(v6)) return bad(fmt::format("invalid IPv6 address: {}", v6));
    if (!mac.empty() && !valid_mac(mac)) return bad(fmt::format("invalid MAC address: {}", mac));
    return std::array<std::string, 3>{v4, v6, mac};
}

engine::Result<json> create(const http::Request& r, Engine& engine) {
    auto parsed = json_body(r.body);
    if (!parsed) return engine::fail(parsed.error());
    if (auto why = wrong_type(*parsed, Body::container)) return bad(*why);
    if (auto why = bad_value(*parsed)) return bad(*why);
    const json body = parsed->is_object() ? std::move(*parsed) : json::object();
    const json& hc = member(body, "HostConfig");
    engine::Spec s;

    // 2. image
    s.image = text(body, "Image");
    if (s.image.empty()) return bad("no image specified");

    // 3. network mode
    std::string mode = text(hc, "NetworkMode");
    if (mode.empty() || mode == "default") mode = "bridge";
    if (mode.starts_with("container:")) {
        if (mode == "container:") return bad("Invalid network mode: invalid container format container:<name|id>");
        const std::pair<json, const char*> conflicts[] = {
            {member(body, "Hostname"), "hostname and the network mode"},
            {member(hc, "Links"), "container type network can't be used with links. This would result in undefined behavior"},
            {member(hc, "Dns"), "dns and the network mode"},
            {member(hc, "ExtraHosts"), "custom host-to-IP mapping and the network mode"},
            {member(body, "MacAddress"), "mac-address and the network mode"},
            {member(hc, "PortBindings"), "port publishing and the container type network mode"},
            {json(boolean(hc, "PublishAllPorts") ? json("x") : json()), "port publishing and the container type network mode"},
            {member(body, "ExposedPorts"), "port exposing and the container type network mode"},
        };
        for (const auto& [v, phrase] : conflicts)
            if (is_set(v)) return bad(fmt::format("conflicting options: {}", phrase));
        auto other = engine.resolve(std::string_view(mode).substr(10));
        if (!other) return engine::fail(other.error());
        mode = "container:" + *other;
    } else {
        auto nets = engine.lock_networks();
        const network::Network* n = nets->find(mode);
        if (!n) return engine::fail(Error::not_found(fmt::format("network {} not found", mode)));
        mode = n->name;
    }
    s.network_mode = mode;

    // 4.-6. endpoints and the MAC address
    std::string mac = text(body, "MacAddress");
    const json& eps = member(member(body, "NetworkingConfig"), "EndpointsConfig");
    if (eps.is_object()) {
        for (const auto& [key, ep] : eps.items()) {
            if (key.starts_with("container:")) continue;
            if (mode.starts_with("container:"))
                return bad("container sharing network namespace with another container or host cannot be connected to any other network");
            auto aliases = list_or_empty(ep, "Aliases");
            network::Network net;
            {
                auto nets = engine.lock_networks();
                const network::Network* n = nets->find(key);
                if (!n) return engine::fail(Error::not_found(fmt::format("network {} not found", key)));
                net = n->clone();
            }
            auto addr = endpoint_address(ep);
            if (!addr) return engine::fail(addr.error());
            auto& [v4, v6, emac] = *addr;
            if (!v4.empty())
                if (auto why = net.check_static(*network::parse_ip4(v4))) return bad(*why);
            if (!v6.empty())
                if (auto why = net.check_static6(*network::parse_ip6(v6))) return bad(*why);
            if (net.name == mode) {
                s.aliases.insert(s.aliases.end(), aliases.begin(), aliases.end());
                s.ipv4_address = v4;
                s.ipv6_address = v6;
                if (!emac.empty()) mac = emac;
            } else if (std::ranges::none_of(s.extra_networks, [&](const auto& x) { return x.name == net.name; })) {
                s.extra_networks.push_back({net.name, aliases, v4, v6, emac});
            }
        }
    }
    if (!mac.empty()) {
        if (!valid_mac(mac)) return bad(fmt::format("invalid MAC address: {}", mac));
        if (mode == "host") return bad("conflicting options: mac-address and the network mode");
    }
    s.mac_address = mac;

    // 7.-8. links
    for (const auto& entry : list_or_empty(hc, "Links")) {
        std::size_t colon = entry.find(':');
        std::string_view name = std::string_view(entry).substr(0, colon);
        std::string_view alias = colon == std::string::npos ? std::string_view(entry) : std::string_view(entry).substr(colon + 1);
        while (name.starts_with('/')) name.remove_prefix(1);
        if (auto slash = alias.rfind('/'); slash != std::string_view::npos) alias = alias.substr(slash + 1);
        if (name.empty() || alias.empty()) return bad(fmt::format("invalid link: {}", entry));
        if (!engine.resolve(name)) return engine::fail(Error::not_found(fmt::format("could not get container for {}", name)));
        auto st = engine.lock();
        auto id = engine::resolve(*st, name);
        if (!id) return engine::fail(id.error());
        s.links.push_back({*id, st->containers.at(*id).name, std::string(alias)});
    }
    if (mode == "host" && !s.links.empty())
        return bad("conflicting options: host type networking can't be used with links. This would result in undefined behavior");

    // 9. extra hosts
    for (const auto& entry : list_or_empty(hc, "ExtraHosts")) {
        auto [name, addr] = *extra_host(entry);  // checked with the body's values
        if (addr == "host-gateway") addr = engine::MAC_ADDRESS;
        s.extra_hosts.push_back(fmt::format("{}\t{}", name, addr));
    }

    // 10. host options
    s.host_opts = json::object();
    for (const char* k : {"Ulimits", "Sysctls", "Devices", "DeviceCgroupRules", "GroupAdd"})
        if (!member(hc, k).is_null()) s.host_opts[k] = member(hc, k);
    if (auto lines = hostopts::guest_lines(s.host_opts, mode == "host"); !lines) return bad(lines.error().message);
    if (auto why = hostopts::check_device_requests(hc)) return bad(*why);
    if (auto why = memory_refusal(hc)) return bad(*why);
    if (auto why = swap_refusal(hc)) return bad(*why);

    // 11. stop signal
    std::string stop_signal = text(body, "StopSignal");
    if (!stop_signal.empty())
        if (auto sig = parse_signal(stop_signal); !sig) return bad(sig.error());

    // 12. image
    auto found = engine.image(s.image);
    if (!found) return engine::fail(Error(found.error()));
    if (!*found) return engine::fail(Error::not_found(fmt::format("No such image: {}", s.image)));
    const zarv_image::store::Image& image = **found;
    if (auto p = r.query("platform"); p && !p->empty())
        if (auto plat = zarv_image::registry::Platform::parse(*p)) {
            std::string want = fmt::format("{}/{}", plat->os, plat->architecture);
            if (want != image.platform) return engine::fail(Error::not_found(fmt::format("No such image: {} for {}", s.image, want)));
        }
    s.image_id = image.config_digest;

    // 13.-16. image configuration, health check, mounts, ports
    json cfg = image_config(engine, image.config_digest);
    auto hcheck = healthcheck_from(body, cfg);
    if (!hcheck) return engine::fail(hcheck.error());
    s.healthcheck = *hcheck;
    auto m = mounts(engine, body, cfg);
    if (!m) return engine::fail(m.error());
    s.mounts = std::move(m->mounts);
    s.mount_info = std::move(m->mount_info);
    s.volumes = std::move(m->volumes);
    s.anon_volumes = std::move(m->anon_volumes);
    auto bindings = port_bindings(body, cfg);
    if (!bindings) return engine::fail(bindings.error());
    if (mode == "none" && !bindings->empty()) return bad("a container with --network none cannot publish ports");
    s.ports = std::move(*bindings);

    // 17. run settings merged with the image's
    const auto& run = image.config;
    auto entry = strings(member(body, "Entrypoint"));
    auto cmd = strings(member(body, "Cmd"));
    s.entrypoint = entry ? *entry : run.entrypoint;
    s.cmd = cmd ? *cmd : (entry ? std::vector<std::string>() : run.cmd);
    auto key = [](std::string_view e) { return e.substr(0, e.find('=')); };
    s.env = run.env;
    const auto body_env = list_or_empty(body, "Env");
    auto has_key = [&](const std::vector<std::string>& v, std::string_view k) {
        return std::ranges::any_of(v, [&](const std::string& x) { return key(x) == k; });
    };
    for (const auto& p : proxy::container_env())
        if (!has_key(body_env, key(p)) && !has_key(s.env, key(p))) s.env.push_back(p);
    for (const auto& e : body_env) {
        std::erase_if(s.env, [&](const std::string& x) { return key(x) == key(e); });
        s.env.push_back(e);
    }
    s.cwd = text(body, "WorkingDir").empty() ? run.working_dir : text(body, "WorkingDir");
    s.user = text(body, "User").empty() ? run.user : text(body, "User");

    // 18. the rest
    s.auto_remove = boolean(hc, "AutoRemove");
    s.privileged = boolean(hc, "Privileged");
    s.limits = limits_from(hc, {});
    s.limits.shm_size = non_negative(member(hc, "ShmSize")).value_or(0);
    s.as_given = as_given(body, cfg);
    auto caps = caps_from(hc);
    if (!caps) return bad(caps.error());
    s.caps = *caps;
    s.cap_add = list_or_empty(hc, "CapAdd");
    s.cap_drop = list_or_empty(hc, "CapDrop");
    s.security_opt = list_or_empty(hc, "SecurityOpt");
    s.readonly_rootfs = boolean(hc, "ReadonlyRootfs");
    s.hostname = text(body, "Hostname");
    if (!stop_signal.empty()) s.stop_signal = signal(stop_signal);
    else if (std::string img_sig = text(member(cfg, "config"), "StopSignal"); !img_sig.empty()) s.stop_signal = signal(img_sig);
    s.stop_timeout = integer(member(body, "StopTimeout"));
    auto shell = strings(member(body, "Shell"));
    if (shell && !shell->empty()) s.shell = *shell;
    else s.shell = strings(member(member(cfg, "config"), "Shell")).value_or(std::vector<std::string>());
    if (member(hc, "Init").is_boolean()) s.init = member(hc, "Init").get<bool>();
    auto log = logfile::LogConfig::from_host(member(hc, "LogConfig"));
    if (!log) return bad(log.error().message);
    s.log_config = std::move(*log);
    s.dns = list_or_empty(hc, "Dns");
    s.dns_search = list_or_empty(hc, "DnsSearch");
    s.dns_options = list_or_empty(hc, "DnsOptions");
    s.domainname = text(body, "Domainname");
    s.labels = member(body, "Labels");
    s.tty = boolean(body, "Tty");
    s.open_stdin = boolean(body, "OpenStdin");
    s.stdin_once = boolean(body, "StdinOnce");
    s.console_size = console_size(member(hc, "ConsoleSize"));
    s.exposed = exposed_ports(body, cfg);
    const json& policy = member(hc, "RestartPolicy");
    s.restart.name = text(policy, "Name").empty() ? "no" : text(policy, "Name");
    s.restart.max_retries = static_cast<std::uint32_t>(non_negative(member(policy, "MaximumRetryCount")).value_or(0));

    // 19. restart policy
    const auto& p = s.restart.name;
    if (p != "no" && p != "always" && p != "on-failure" && p != "unless-stopped")
        return bad(fmt::format("invalid restart policy {}", p));
    if (p != "no" && s.auto_remove) return bad("can't create 'AutoRemove' container with restart policy");

    // 20. create
    auto id = engine.create(r.query("name"), std::move(s), image);
    if (!id) return engine::fail(id.error());
    return json{{"Id", *id}, {"Warnings", json::array()}};
}

}  // namespace zarv::daemon::api
