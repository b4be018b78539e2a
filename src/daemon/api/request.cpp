// A Docker create body checked in a fixed order and turned into the engine's container
// specification; and the readers only create uses (ports, limits, health checks, endpoint
// addresses, what inspection shows back).
#include "daemon/api/request.hpp"

#include <algorithm>
#include <set>

#include "daemon/hostopts/hostopts.hpp"
#include "image/registry.hpp"
#include "net/proxy.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

using engine::Engine;
using engine::Error;
using engine::Limits;
using engine::RestartPolicy;
using engine::Result;
using engine::Spec;
using engine::fail;
using engine::MAC_ADDRESS;

namespace {

using nlohmann::json;

// A missing member, null and a value of another type all read as the empty text, which callers
// treat as "not given". They cannot tell an explicit "" from an absent member through this reader.
std::string text(const json& o, const char* key) {
    const json& v = member(o, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// True for a JSON true alone: a missing member, null, the number 1 or the text "true" reads as
// false.
bool boolean(const json& o, const char* key) {
    const json& v = member(o, key);
    return v.is_boolean() && v.get<bool>();
}

std::vector<std::string> list_or_empty(const json& o, const char* key) {
    return strings(member(o, key)).value_or(std::vector<std::string>());
}

// A member "is set" for the conflict checks: a non-empty text, array or object.
// An empty text is not set (nlohmann's empty() holds only for null, arrays and objects).
bool is_set(const json& v) {
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return (v.is_array() || v.is_object()) && !v.empty();
}

auto bad(std::string m) { return fail(Error::bad_request(std::move(m))); }

// Unsigned values are tested first because nlohmann's is_number_integer() also holds for them, and
// reading one above INT64_MAX as signed would turn it negative. Such a value gives nothing, as do
// fractions, booleans and null: 5 gives 5, 9223372036854775808 gives nullopt.
std::optional<std::int64_t> integer(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// A configuration that cannot be read and one that does not parse both come back as JSON null.
// member gives null for anything that is no object, so the readers taking this value then see an
// image without settings and the create goes on.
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
        // The last part has no dot after it. "1.2.3." still goes round once more, and its empty
        // last part is refused above.
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// Six pairs of hex digits with colons at positions 2, 5, 8, 11 and 14, which makes 17 characters.
// Dashes and undivided digits are refused. The cast to unsigned char is needed because
// std::isxdigit is undefined for negative values.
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

// A list member as given: its text elements, or null when it is not a list.
json texts_or_null(const json& v) {
    if (!v.is_array()) return nullptr;
    // Made as an explicit array so that an empty list is shown as [] and not as null, which stands
    // for "no list given".
    json out = json::array();
    for (const auto& e : v)
        if (e.is_string()) out.push_back(e);
    return out;
}

// "PortBindings" as given, each binding with both of its members.
json port_bindings_shown(const json& v) {
    if (!v.is_object()) return nullptr;
    json out = json::object();
    for (const auto& [key, list] : v.items()) {
        if (!list.is_array()) {
            // A key without a list keeps its place with null, so the port still shows although
            // port_bindings makes no binding of it.
            out[key] = nullptr;
            continue;
        }
        json shown = json::array();
        for (const auto& b : list) {
            const json& ip = member(b, "HostIp");
            const json& port = member(b, "HostPort");
            shown.push_back({{"HostIp", ip.is_string() ? ip : json("")}, {"HostPort", port.is_string() ? port : json("")}});
        }
        out[key] = std::move(shown);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The steps of a create, in the order Docker checks them

// A network mode that shares another container's network takes none of the settings a
// network of its own would have.
Result<void> check_shared_network(const json& body) {
    const json& hc = member(body, "HostConfig");
    // The first entry that is set decides the message, so the order of this table is part of the
    // behaviour. "PublishAllPorts" is a boolean, which is_set would not count, so a true one is
    // turned into a non-empty text.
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
    return {};
}

// "bridge" for none or "default", "container:" with the other container's full id, else the
// name of an existing network.
Result<std::string> network_mode(Engine& engine, const json& body) {
    std::string mode = text(member(body, "HostConfig"), "NetworkMode");
    // The conflict checks of the later steps compare with this result, so the two ways of asking
    // for the default are folded into one name here.
    if (mode.empty() || mode == "default") mode = "bridge";
    if (mode.starts_with("container:")) {
        if (mode == "container:") return bad("Invalid network mode: invalid container format container:<name|id>");
        ZARV_TRY(check_shared_network(body));
        // The prefix "container:" is 10 characters long, so "container:web" resolves "web". The
        // stored mode then holds the id, and later steps recognise it by the same prefix.
        return "container:" + ZARV_TRY(engine.resolve(std::string_view(mode).substr(10)));
    }
    auto nets = engine.lock_networks();
    const network::Network* n = nets->find(mode);
    if (!n) return fail(Error::not_found(fmt::format("network {} not found", mode)));
    // The network's own name is returned and not the text that found it, since read_endpoint
    // compares names to tell the mode's network from the extra ones.
    return n->name;
}

// Returns a clone because the found pointer belongs to the locked set, and the lock ends with this
// function.
Result<network::Network> find_network(Engine& engine, const std::string& key) {
    auto nets = engine.lock_networks();
    const network::Network* n = nets->find(key);
    if (!n) return fail(Error::not_found(fmt::format("network {} not found", key)));
    return n->clone();
}

// One entry of "EndpointsConfig": the network mode's own endpoint settings, or one more network.
Result<void> read_endpoint(Engine& engine, const std::string& key, const json& ep, Spec& s, std::string& mac) {
    const std::string& mode = s.network_mode;
    if (mode.starts_with("container:"))
        return bad("container sharing network namespace with another container or host cannot be connected to any other network");
    auto aliases = list_or_empty(ep, "Aliases");
    network::Network net = ZARV_TRY(find_network(engine, key));
    auto [v4, v6, emac] = ZARV_TRY(endpoint_address(ep));
    // Dereferencing the parsed addresses here and below relies on endpoint_address having refused
    // malformed texts first. check_static and check_static6 then give a reason when this network
    // cannot take the address.
    if (!v4.empty())
        if (auto why = net.check_static(*network::parse_ip4(v4))) return bad(*why);
    if (!v6.empty())
        if (auto why = net.check_static6(*network::parse_ip6(v6))) return bad(*why);
    if (net.name == mode) {
        // Aliases are appended and not assigned, since two keys of the object can lead to the same
        // network. The addresses below come from the last such entry.
        s.aliases.insert(s.aliases.end(), aliases.begin(), aliases.end());
        s.ipv4_address = v4;
        s.ipv6_address = v6;
        if (!emac.empty()) mac = emac;
    } else if (std::ranges::none_of(s.extra_networks, [&](const auto& x) { return x.name == net.name; })) {
        // A network reached through a second key is not added again: the first entry for it stays,
        // with its aliases and addresses.
        s.extra_networks.push_back({net.name, aliases, v4, v6, emac});
    }
    return {};
}

// The endpoints of "NetworkingConfig" and the MAC address (the network mode's endpoint's wins).
Result<void> read_endpoints(Engine& engine, const json& body, Spec& s) {
    // The body's address is only the starting value: read_endpoint replaces it when the endpoint
    // of the network mode brings its own. The checks after the loop therefore run on the address
    // that is finally used.
    std::string mac = text(body, "MacAddress");
    const json& eps = member(member(body, "NetworkingConfig"), "EndpointsConfig");
    if (eps.is_object())
        for (const auto& [key, ep] : eps.items())
            if (!key.starts_with("container:")) ZARV_TRY(read_endpoint(engine, key, ep, s, mac));
    if (!mac.empty()) {
        if (!valid_mac(mac)) return bad(fmt::format("invalid MAC address: {}", mac));
        if (s.network_mode == "host") return bad("conflicting options: mac-address and the network mode");
    }
    s.mac_address = mac;
    return {};
}

// "name:alias" or "name" links to existing containers.
Result<void> read_links(Engine& engine, const json& hc, Spec& s) {
    for (const auto& entry : list_or_empty(hc, "Links")) {
        // "/web:/app/db" gives the name "web" and the alias "db": leading slashes come off the
        // name, and the alias keeps what follows its last slash. Without a colon the whole entry
        // serves as both, so "/web" links "web" as "web".
        std::size_t colon = entry.find(':');
        std::string_view name = std::string_view(entry).substr(0, colon);
        std::string_view alias = colon == std::string::npos ? std::string_view(entry) : std::string_view(entry).substr(colon + 1);
        while (name.starts_with('/')) name.remove_prefix(1);
        if (auto slash = alias.rfind('/'); slash != std::string_view::npos) alias = alias.substr(slash + 1);
        if (name.empty() || alias.empty()) return bad(fmt::format("invalid link: {}", entry));
        // This first lookup is there for its message, which names the link. The one below repeats
        // it with the engine's state locked, so that the id and the container name read with at()
        // belong to the same state.
        if (!engine.resolve(name)) return fail(Error::not_found(fmt::format("could not get container for {}", name)));
        auto st = engine.lock();
        auto id = ZARV_TRY(resolve(*st, name));
        s.links.push_back({id, st->containers.at(id).name, std::string(alias)});
    }
    // Checked after the loop, so a malformed link or an unknown container is reported before the
    // conflict with host networking.
    if (s.network_mode == "host" && !s.links.empty())
        return bad("conflicting options: host type networking can't be used with links. This would result in undefined behavior");
    return {};
}

// Hosts lines; the body's entries were checked with its values.
void read_extra_hosts(const json& hc, Spec& s) {
    for (const auto& entry : list_or_empty(hc, "ExtraHosts")) {
        // The result is dereferenced without a check: read_create must have passed the body
        // through bad_value, which refuses entries that extra_host cannot read.
        auto [name, addr] = *extra_host(entry);
        // "host-gateway" is Docker's keyword for the host and no address, so it cannot stand in a
        // hosts line and is replaced by the engine's constant.
        if (addr == "host-gateway") addr = MAC_ADDRESS;
        s.extra_hosts.push_back(fmt::format("{}\t{}", name, addr));
    }
}

// The options the guest applies as they came (ulimits, sysctls, devices, groups), device
// requests and the memory limits.
Result<void> read_host_options(const json& hc, Spec& s) {
    s.host_opts = json::object();
    // Members that are missing or null are left out, so host_opts holds just what the request
    // gave.
    for (const char* k : {"Ulimits", "Sysctls", "Devices", "DeviceCgroupRules", "GroupAdd"})
        if (!member(hc, k).is_null()) s.host_opts[k] = member(hc, k);
    // The lines themselves are dropped. They are built here so that an option that cannot be put
    // into them refuses the create now.
    if (auto lines = hostopts::guest_lines(s.host_opts, s.network_mode == "host"); !lines) return bad(lines.error().message);
    if (auto why = hostopts::check_device_requests(hc)) return bad(*why);
    if (auto why = memory_refusal(hc)) return bad(*why);
    if (auto why = swap_refusal(hc)) return bad(*why);
    return {};
}

// The image the request names, of the platform it asks for when it asks for one it can read.
Result<zarv_image::store::Image> find_image(Engine& engine, const std::string& name, std::string_view platform) {
    auto found = ZARV_TRY(engine.image(name));
    if (!found) return fail(Error::not_found(fmt::format("No such image: {}", name)));
    if (!platform.empty())
        if (auto plat = zarv_image::registry::Platform::parse(platform)) {
            // Only the system and the architecture are compared, as in "linux/amd64"; a platform
            // text that parse cannot read leaves the image as found.
            std::string want = fmt::format("{}/{}", plat->os, plat->architecture);
            if (want != found->platform) return fail(Error::not_found(fmt::format("No such image: {} for {}", name, want)));
        }
    return std::move(*found);
}

// The health check, mounts and published ports, each with the image configuration's.
Result<void> read_image_settings(Engine& engine, const json& body, const json& cfg, Spec& s) {
    // Read before the mounts because mounts makes volumes and source folders: a refused health
    // check then leaves none of them behind.
    s.healthcheck = ZARV_TRY(healthcheck_from(body, cfg));
    MountSet m = ZARV_TRY(mounts(engine, body, cfg));
    s.mounts = std::move(m.mounts);
    s.mount_info = std::move(m.mount_info);
    s.volumes = std::move(m.volumes);
    s.anon_volumes = std::move(m.anon_volumes);
    auto bindings = ZARV_TRY(port_bindings(body, cfg));
    // The bindings include the ports that "PublishAllPorts" added, so an exposed port of the image
    // can be enough for this refusal.
    if (s.network_mode == "none" && !bindings.empty()) return bad("a container with --network none cannot publish ports");
    s.ports = std::move(bindings);
    return {};
}

// Entrypoint, command, environment (with the proxy's), working folder and user: the body's
// where it gives them, else the image's.
void merge_run_settings(const json& body, const zarv_image::store::RunConfig& run, Spec& s) {
    auto entry = strings(member(body, "Entrypoint"));
    auto cmd = strings(member(body, "Cmd"));
    s.entrypoint = entry ? *entry : run.entrypoint;
    // The image's command belongs to the image's entrypoint. With an image of entrypoint ["/run"]
    // and command ["serve"], a body giving just the entrypoint ["/bin/sh"] runs it without
    // "serve"; a body giving neither gets both of the image's.
    s.cmd = cmd ? *cmd : (entry ? std::vector<std::string>() : run.cmd);
    auto key = [](std::string_view e) { return e.substr(0, e.find('=')); };
    // Rising precedence: the image's entries, then the proxy's where neither the body nor the
    // image sets the key, then the body's. The key is the text before the first "=", compared with
    // its case.
    s.env = run.env;
    const auto body_env = list_or_empty(body, "Env");
    auto has_key = [&](const std::vector<std::string>& v, std::string_view k) {
        return std::ranges::any_of(v, [&](const std::string& x) { return key(x) == k; });
    };
    for (const auto& p : net::proxy::container_env())
        if (!has_key(body_env, key(p)) && !has_key(s.env, key(p))) s.env.push_back(p);
    for (const auto& e : body_env) {
        // Dropping the old entry before adding the new one keeps a single value for the key. The
        // image's ["PATH=/bin", "A=1"] with the body's ["A=2"] becomes ["PATH=/bin", "A=2"], and
        // of two body entries with the same key the later one stays.
        std::erase_if(s.env, [&](const std::string& x) { return key(x) == key(e); });
        s.env.push_back(e);
    }
    s.cwd = text(body, "WorkingDir").empty() ? run.working_dir : text(body, "WorkingDir");
    s.user = text(body, "User").empty() ? run.user : text(body, "User");
}

// Privileges, limits, capabilities, the host name and what inspection shows back.
Result<void> read_host_settings(const json& body, const json& cfg, Spec& s) {
    const json& hc = member(body, "HostConfig");
    s.auto_remove = boolean(hc, "AutoRemove");
    s.privileged = boolean(hc, "Privileged");
    s.limits = limits_from(hc, {});
    // limits_from does not read "ShmSize", so it is set afterwards; 0 stands for a missing or
    // negative size.
    s.limits.shm_size = non_negative(member(hc, "ShmSize")).value_or(0);
    s.as_given = as_given(body, cfg);
    s.caps = ZARV_TRY(caps_from(hc));
    s.cap_add = list_or_empty(hc, "CapAdd");
    s.cap_drop = list_or_empty(hc, "CapDrop");
    s.security_opt = list_or_empty(hc, "SecurityOpt");
    s.readonly_rootfs = boolean(hc, "ReadonlyRootfs");
    s.hostname = text(body, "Hostname");
    return {};
}

// The stop signal (checked before the image is looked up), stop timeout, shell and init.
void read_process_settings(const json& body, const json& cfg, const std::string& stop_signal, Spec& s) {
    const json& hc = member(body, "HostConfig");
    // The body's text has already passed parse_signal in read_create. The image's has not, so a
    // name that signal does not know becomes 15 here and does not refuse the create.
    if (!stop_signal.empty()) s.stop_signal = signal(stop_signal);
    else if (std::string img_sig = text(member(cfg, "config"), "StopSignal"); !img_sig.empty()) s.stop_signal = signal(img_sig);
    // Stays without a value when the body gives no integer, which keeps "not given" apart from a
    // timeout of 0.
    s.stop_timeout = integer(member(body, "StopTimeout"));
    auto shell = strings(member(body, "Shell"));
    if (shell && !shell->empty()) s.shell = *shell;
    else s.shell = strings(member(member(cfg, "config"), "Shell")).value_or(std::vector<std::string>());
    // Written only for a real boolean, so that an explicit false differs from a missing or null
    // member, which leaves the specification's own default.
    if (member(hc, "Init").is_boolean()) s.init = member(hc, "Init").get<bool>();
}

// The log driver, name servers, labels, terminal and input settings, exposed ports and the
// restart policy as given.
Result<void> read_other_settings(const json& body, const json& cfg, Spec& s) {
    const json& hc = member(body, "HostConfig");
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
    // A missing policy and an empty name both become "no", the name check_restart_policy expects
    // for "do not restart".
    s.restart.name = text(policy, "Name").empty() ? "no" : text(policy, "Name");
    s.restart.max_retries = static_cast<std::uint32_t>(non_negative(member(policy, "MaximumRetryCount")).value_or(0));
    return {};
}

// A relative folder would be taken from wherever the runtime stands, and no path holds a NUL byte.
Result<void> check_working_dir(const std::string& dir) {
    if (!dir.empty() && !dir.starts_with('/'))
        return bad(fmt::format("the working directory '{}' is invalid, it needs to be an absolute path", dir));
    if (dir.find('\0') != std::string::npos)
        return bad(fmt::format("the working directory '{}' is invalid, it must not contain a NUL byte", dir));
    return {};
}

// Needs both s.restart from read_other_settings and s.auto_remove from read_host_settings, so it
// can run only after the two. A container that removes itself on exit would leave nothing to
// restart.
Result<void> check_restart_policy(const Spec& s) {
    const auto& p = s.restart.name;
    if (p != "no" && p != "always" && p != "on-failure" && p != "unless-stopped")
        return bad(fmt::format("invalid restart policy {}", p));
    if (p != "no" && s.auto_remove) return bad("can't create 'AutoRemove' container with restart policy");
    return {};
}

}  // namespace

Result<NewContainer> read_create(Engine& engine, const json& doc, std::string_view platform) {
    if (auto why = wrong_type(doc, Body::container)) return bad(*why);
    if (auto why = bad_value(doc)) return bad(*why);
    // Both arms of the conditional are const json objects, so body refers to one of them. A
    // temporary in place of this object would make the conditional copy the whole document.
    static const json empty = json::object();
    const json& body = doc.is_object() ? doc : empty;
    const json& hc = member(body, "HostConfig");
    Spec s;
    s.image = text(body, "Image");
    if (s.image.empty()) return bad("no image specified");
    // Has to come before the endpoints, links, host options and ports, which all compare their
    // settings with s.network_mode.
    s.network_mode = ZARV_TRY(network_mode(engine, body));
    ZARV_TRY(read_endpoints(engine, body, s));
    ZARV_TRY(read_links(engine, hc, s));
    read_extra_hosts(hc, s);
    ZARV_TRY(read_host_options(hc, s));
    std::string stop_signal = text(body, "StopSignal");
    // Only the refusal matters here and the number is dropped; read_process_settings converts the
    // text again once the image is known.
    if (!stop_signal.empty()) ZARV_TRY(parse_signal(stop_signal));
    ZARV_TRY(check_working_dir(text(body, "WorkingDir")));
    zarv_image::store::Image image = ZARV_TRY(find_image(engine, s.image, platform));
    s.image_id = image.config_digest;
    json cfg = image_config(engine, image.config_digest);
    // From here on the image's configuration takes part, and mounts makes volumes and folders. The
    // checks above need neither, so what they refuse leaves nothing on the host.
    ZARV_TRY(read_image_settings(engine, body, cfg, s));
    merge_run_settings(body, image.config, s);
    ZARV_TRY(read_host_settings(body, cfg, s));
    read_process_settings(body, cfg, stop_signal, s);
    ZARV_TRY(read_other_settings(body, cfg, s));
    ZARV_TRY(check_restart_policy(s));
    return NewContainer{std::move(s), std::move(image)};
}

// Explicit bindings come first, then the exposed ports that have none yet. With "80/tcp" bound to
// host port 8080, "80/tcp" and "443/tcp" exposed and "PublishAllPorts" true, the result is 80 with
// 8080 and 443 with host port 0.
Result<std::vector<ports::Binding>> port_bindings(const json& body, const json& image_cfg) {
    const json& hc = member(body, "HostConfig");
    std::vector<ports::Binding> out;
    const json& pb = member(hc, "PortBindings");
    if (pb.is_object()) {
        for (const auto& [key, value] : pb.items()) {
            auto parsed = ZARV_TRY(port_key(key));
            // The key has been checked by now, so a malformed port refuses the create even when
            // its list is null.
            if (!value.is_array()) continue;
            for (const auto& e : value) {
                // Host port 0 and an empty address mean that the request named none. They remain
                // for an entry that is no object or has an empty "HostPort".
                ports::Binding b{parsed.first, parsed.second, "", 0};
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
            // Unlike a key of "PortBindings", an exposed key that cannot be read is passed over
            // and refuses nothing; the image's keys go through here too.
            if (!parsed) continue;
            bool have = std::ranges::any_of(out, [&](const ports::Binding& b) {
                return b.container_port == parsed->first && b.proto == parsed->second;
            });
            // Added entries count in the search above, so a port exposed by both the body and the
            // image is published once.
            if (!have) out.push_back({parsed->first, parsed->second, "", 0});
        }
    }
    return out;
}

// Ports of the body and the image together, ascending and without repeats because they pass
// through a set. The keys "8080", "80/tcp" and "53/udp" give 80 and 8080.
std::vector<std::uint16_t> exposed_ports(const json& body, const json& image_cfg) {
    auto all = keys(member(body, "ExposedPorts"));
    auto img = keys(member(member(image_cfg, "config"), "ExposedPorts"));
    all.insert(all.end(), img.begin(), img.end());
    std::set<std::uint16_t> ports;
    for (std::string_view k : all) {
        // A key without a slash counts as TCP. Keys of another protocol are skipped, as are
        // numbers above 65535 further down.
        if (!k.ends_with("/tcp") && k.find('/') != std::string_view::npos) continue;
        auto n = util::parse_u64(k.substr(0, k.find('/')));
        if (n && *n <= 65535) ports.insert(static_cast<std::uint16_t>(*n));
    }
    return {ports.begin(), ports.end()};
}

std::optional<std::string> memory_refusal(const json& hc) {
    // Docker's floor: below it a container's first process cannot even start.
    constexpr std::int64_t min_memory = 6 << 20;
    // The floor is 6291456 bytes, so 5242880 is refused and 6291456 passes. Zero and a missing
    // member mean no limit and pass; a negative value falls below the floor and is refused.
    auto v = integer(member(hc, "Memory"));
    if (v && *v != 0 && *v < min_memory) return "Minimum memory limit allowed is 6MB";
    return std::nullopt;
}

// Docker's "MemorySwap" is memory and swap together, so it may equal the memory limit but not lie
// below it: 200 MiB of memory with 100 MiB here is refused. Zero and negative values, such as -1
// for unlimited swap, pass both tests.
std::optional<std::string> swap_refusal(const json& hc) {
    std::int64_t memory = integer(member(hc, "Memory")).value_or(0), swap = integer(member(hc, "MemorySwap")).value_or(0);
    if (memory > 0 && swap > 0 && swap < memory) return "Minimum memoryswap limit should be larger than memory limit, see usage";
    if (memory <= 0 && swap > 0) return "You should always set the Memory limit when using Memoryswap limit, see usage";
    return std::nullopt;
}

// Starts from the limits passed in and overwrites those the request sets, so members that are
// missing or zero keep their earlier value. A create passes empty limits.
Limits limits_from(const json& hc, Limits l) {
    auto nonneg = [&](const char* k) -> std::optional<std::uint64_t> {
        auto v = non_negative(member(hc, k));
        return v && *v != 0 ? v : std::nullopt;
    };
    auto positive = [&](const char* k) -> std::optional<std::int64_t> {
        auto v = integer(member(hc, k));
        return v && *v > 0 ? v : std::nullopt;
    };
    if (auto m = nonneg("Memory")) l.memory_max = *m;
    // Billionths of a CPU become microseconds of run time per period of 100000: 1500000000, one
    // and a half CPUs, gives a quota of 150000.
    if (auto n = nonneg("NanoCpus")) {
        l.cpu_period = 100000;
        l.cpu_quota = *n * 100000 / 1000000000;
    }
    // Read after "NanoCpus", so an explicit quota replaces the one worked out from it. "CpuPeriod"
    // counts only together with a quota; without it the period is 100000, and a quota of 50000
    // means half a CPU.
    if (auto q = positive("CpuQuota")) {
        l.cpu_quota = static_cast<std::uint64_t>(*q);
        auto p = nonneg("CpuPeriod");
        l.cpu_period = p ? static_cast<std::uint32_t>(*p) : 100000;
    }
    // Maps Docker's shares of 2 to 262144 onto weights of 1 to 10000: 1024 gives 1 + 1022 * 9999 /
    // 262142 = 39 in whole numbers. One share is handled apart because subtracting 2 from it would
    // wrap round in unsigned arithmetic, and larger values are cut to 262144.
    if (auto s = nonneg("CpuShares"))
        l.cpu_weight = *s == 1 ? 1 : static_cast<std::uint32_t>(1 + (std::min<std::uint64_t>(*s, 262144) - 2) * 9999 / 262142);
    if (auto p = positive("PidsLimit")) l.pids_max = static_cast<std::uint32_t>(*p);
    return l;
}

// Only the body's check is tested against the limits. Durations are in nanoseconds and 0 means
// "not given", so 0 passes, while 999999 and negative values are refused.
Result<std::optional<health::Healthcheck>> healthcheck_from(const json& body, const json& image_cfg) {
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
    // With one side missing the other is taken whole; with both missing the result is an empty
    // optional, which is no error.
    if (!mine || !theirs) return mine ? mine : theirs;
    // Merged member by member over the image's, where an empty test or a zero keeps the image's
    // value. A body giving just an interval of 5000000000 runs the image's test every five
    // seconds.
    health::Healthcheck h = *theirs;
    if (!mine->test.empty()) h.test = mine->test;
    if (mine->interval) h.interval = mine->interval;
    if (mine->timeout) h.timeout = mine->timeout;
    if (mine->start_period) h.start_period = mine->start_period;
    if (mine->start_interval) h.start_interval = mine->start_interval;
    if (mine->retries) h.retries = mine->retries;
    return h;
}

// An empty text means "not given" and passes unchecked. Callers may parse the non-empty ones again
// without testing for failure, as read_endpoint does, so what is accepted here must stay within
// what those parsers read.
Result<std::array<std::string, 3>> endpoint_address(const json& endpoint) {
    const json& ipam = member(endpoint, "IPAMConfig");
    std::string v4 = text(ipam, "IPv4Address"), v6 = text(ipam, "IPv6Address"), mac = text(endpoint, "MacAddress");
    if (!v4.empty() && !valid_ip4(v4)) return bad(fmt::format("invalid IPv4 address: {}", v4));
    if (!v6.empty() && !network::parse_ip6(v6)) return bad(fmt::format("invalid IPv6 address: {}", v6));
    if (!mac.empty() && !valid_mac(mac)) return bad(fmt::format("invalid MAC address: {}", mac));
    return std::array<std::string, 3>{v4, v6, mac};
}

// Works from the raw request and not from the specification, because the specification has already
// changed values: a "host-gateway" entry has become an address there, while inspection shows the
// text that was sent.
json as_given(const json& body, const json& image_config) {
    const json& hc = member(body, "HostConfig");
    json out = json::object();
    out["PortBindings"] = port_bindings_shown(member(hc, "PortBindings"));
    for (const char* k : {"Binds", "ExtraHosts", "Dns", "DnsOptions", "DnsSearch"}) out[k] = texts_or_null(member(hc, k));
    json tmpfs = json::object();
    if (const json& t = member(hc, "Tmpfs"); t.is_object())
        for (const auto& [path, opts] : t.items())
            if (opts.is_string()) tmpfs[path] = opts;
    out["Tmpfs"] = std::move(tmpfs);
    out["MemorySwap"] = signed_of(member(hc, "MemorySwap"));
    const json& image = member(image_config, "config");
    const json& signal = member(body, "StopSignal");
    const json& image_signal = member(image, "StopSignal");
    // The signal is shown as the text given, "SIGTERM" and not 15. An empty text in the body
    // counts as none and gives way to the image's.
    out["StopSignal"] = signal.is_string() && signal != "" ? signal
                        : image_signal.is_string()        ? image_signal
                                                          : json("");
    // The keys are the union of the body's and the image's, each with an empty object as its
    // value, which is the form Docker gives this set.
    json exposed = json::object();
    for (const json* from : {&member(body, "ExposedPorts"), &member(image, "ExposedPorts")})
        if (from->is_object())
            for (const auto& [key, _] : from->items()) exposed[key] = json::object();
    out["ExposedPorts"] = std::move(exposed);
    return out;
}

}  // namespace zarv::daemon::api
