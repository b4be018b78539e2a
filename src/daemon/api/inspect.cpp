// Container inspect and the container list: Docker's records of the engine's containers.
#include <algorithm>

#include "daemon/api/api.hpp"
#include "daemon/filters/filters.hpp"
#include "daemon/hostopts/hostopts.hpp"
#include "daemon/time/time.hpp"
#include "daemon/api/images.hpp"

namespace zarv::daemon::api {

namespace {

using nlohmann::json;
using engine::ContainerCopy;
using engine::Status;
using network::Network;

// Stands in for a start or finish time that the container does not have, so those inspect fields
// are always strings.
constexpr std::string_view NEVER = "0001-01-01T00:00:00Z";

std::string time_text(std::optional<engine::Clock::time_point> t) {
    return t ? daemon::time::rfc3339(*t) : std::string(NEVER);
}

// Times before the epoch are shown as 0 rather than as a negative number.
std::int64_t unix_seconds(engine::Clock::time_point t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// Paused wins over the engine's own status. The list's status filter compares against this same
// word, so a paused container matches "paused" and not the status underneath.
std::string state_word(const ContainerCopy& c) {
    if (c.paused) return "paused";
    return std::string(engine::status_text(c.status));
}

// Accepts a name or an id and returns null when neither matches. The pointer leads into nets, so
// the vector must outlive it and stay unchanged.
const Network* find_net(const std::vector<Network>& nets, std::string_view key) {
    for (const auto& n : nets)
        if (n.name == key || n.id == key) return &n;
    return nullptr;
}

bool zero(const network::Ip4& ip) { return ip == network::Ip4{}; }

json string_list(const std::vector<std::string>& v) { return json(v); }

// Docker's swap default: twice the memory limit when only the memory limit is given.
std::int64_t memory_swap(std::int64_t memory, std::int64_t swap) {
    // A limit of 536870912 with no swap gives 1073741824. An explicit swap value, negative ones
    // included, is returned as it is, and the bound on memory keeps the doubling from overflowing.
    return memory > 0 && swap == 0 && memory <= INT64_MAX / 2 ? memory * 2 : swap;
}

// The request's own shapes where the create kept them; for older records, what the record holds.
void show_as_given(json& o, const engine::Spec& s) {
    // Expects the record that inspect() built and overwrites parts of it in place, so it has to
    // run after that.
    json& hc = o["HostConfig"];
    json& cfg = o["Config"];
    const json& given = s.as_given;
    // The limit is unsigned in the record; it is capped first so that the cast cannot turn a very
    // large value negative.
    auto mem = static_cast<std::int64_t>(std::min<std::uint64_t>(s.limits.memory_max, INT64_MAX));
    // Without a stored request the fields are rebuilt from the parsed ports. The swap is then
    // worked out as if none had been given.
    if (!given.is_object()) {
        json bindings = json::object();
        for (const auto& b : s.ports) {
            std::string key = fmt::format("{}/{}", b.container_port, b.proto);
            if (!bindings.contains(key)) bindings[key] = json::array();
            // Several bindings of one container port share an array under a key such as "80/tcp".
            // A host port of 0 is shown as an empty string, not as "0".
            bindings[key].push_back({{"HostIp", b.host_ip}, {"HostPort", b.host_port ? std::to_string(b.host_port) : ""}});
        }
        hc["PortBindings"] = std::move(bindings);
        hc["MemorySwap"] = memory_swap(mem, 0);
        json exposed = json::object();
        for (auto p : s.exposed) exposed[fmt::format("{}/tcp", p)] = json::object();
        if (!exposed.empty()) cfg["ExposedPorts"] = std::move(exposed);
        return;
    }
    // These replace what inspect() put there, so for Dns, DnsOptions and DnsSearch the request's
    // own form wins over the parsed lists.
    for (const char* k : {"PortBindings", "Binds", "ExtraHosts", "Dns", "DnsOptions", "DnsSearch"}) hc[k] = member(given, k);
    // The key is added only for a non-empty object, so a container without such mounts has no
    // Tmpfs entry at all. StopSignal and ExposedPorts below follow the same rule.
    if (const json& t = member(given, "Tmpfs"); t.is_object() && !t.empty()) hc["Tmpfs"] = t;
    // Against the memory limit in force: an update may have changed it.
    hc["MemorySwap"] = memory_swap(mem, signed_of(member(given, "MemorySwap")));
    if (const json& sig = member(given, "StopSignal"); sig.is_string() && sig != "") cfg["StopSignal"] = sig;
    if (const json& ex = member(given, "ExposedPorts"); ex.is_object() && !ex.empty()) cfg["ExposedPorts"] = ex;
}

json endpoint(const ContainerCopy& c, const std::vector<Network>& nets, std::string_view key,
              const std::optional<network::Ip4>& ip, const std::optional<network::Ip6>& ip6,
              const std::vector<std::string>& aliases, const std::string& want4, const std::string& want6) {
    // rec may be null when the network is no longer in the list. The addresses are still shown
    // then, with a prefix length of 16, but the gateways and NetworkID stay empty.
    const Network* rec = find_net(nets, key);
    bool running = c.status == Status::Running;
    // An IPv4 address counts only while the container runs and the network has IPv4. The address,
    // its prefix length and the gateway all hang on this one flag, so they appear and vanish
    // together.
    bool active = running && ip && !(rec && rec->no_ipv4);
    bool six = running && ip6.has_value();
    // IPAMConfig shows the addresses the user asked for, so it is filled in even for a stopped
    // container whose address fields are empty.
    return {
        {"Aliases", aliases.empty() ? json() : string_list(aliases)},
        {"DNSNames", nullptr},
        {"DriverOpts", nullptr},
        {"EndpointID", running ? c.id : ""},
        {"Gateway", active && rec && !zero(rec->gateway) ? network::ip4_str(rec->gateway) : ""},
        {"GlobalIPv6Address", six ? network::ip6_str(*ip6) : ""},
        {"GlobalIPv6PrefixLen", six && rec && rec->v6 ? rec->v6->prefix : 0},
        {"IPAMConfig", ipam_config(want4, want6)},
        {"IPAddress", active ? network::ip4_str(*ip) : ""},
        {"IPPrefixLen", active ? (rec ? rec->prefix : 16) : 0},
        {"IPv6Gateway", six && rec && rec->v6 ? network::ip6_str(rec->v6->gateway) : ""},
        {"Links", nullptr},
        {"MacAddress", ""},
        {"NetworkID", rec ? rec->id : ""},
    };
}

// Lists what is really bound, unlike PortBindings, which shows what was asked for. A port
// published on two addresses gets two entries in the array under its one key.
json ports_of(const ContainerCopy& c) {
    json ports = json::object();
    for (const auto& l : c.published) {
        std::string key = fmt::format("{}/{}", l.binding.container_port, l.binding.proto);
        if (!ports.contains(key)) ports[key] = json::array();
        ports[key].push_back({{"HostIp", l.address},
                              {"HostPort", std::to_string(l.bound_port)}});
    }
    return ports;
}

json network_settings(const ContainerCopy& c, const std::vector<Network>& nets) {
    const auto& s = c.spec;
    // Such a container uses the network of another one, so it has no addresses, networks or ports
    // of its own to show.
    if (s.network_mode.starts_with("container:"))
        return {{"IPAddress", ""}, {"IPPrefixLen", 0}, {"MacAddress", ""}, {"Networks", json::object()}, {"Ports", json::object()}};
    const Network* primary = nullptr;
    for (const auto& n : nets)
        if (n.name == s.network_mode) primary = &n;
    // The address is left out when the main network has no IPv4, and the empty string then also
    // sets the prefix length below to 0.
    std::string ip = c.ip && !(primary && primary->no_ipv4) ? network::ip4_str(*c.ip) : "";
    std::string ip6, gw6;
    std::uint32_t prefix6 = 0;
    if (c.ip6) {
        ip6 = network::ip6_str(*c.ip6);
        if (primary && primary->v6) {
            prefix6 = primary->v6->prefix;
            gw6 = network::ip6_str(primary->v6->gateway);
        }
    }
    // Networks stays empty here; container_inspect() fills it from endpoints() afterwards.
    return {
        {"GlobalIPv6Address", ip6},
        {"GlobalIPv6PrefixLen", prefix6},
        {"IPAddress", ip},
        {"IPPrefixLen", ip.empty() ? 0 : (primary ? primary->prefix : 16)},
        {"IPv6Gateway", gw6},
        {"MacAddress", s.mac_address},
        {"Networks", json::object()},
        {"Ports", ports_of(c)},
    };
}

json inspect(const ContainerCopy& c, const std::vector<Network>& nets) {
    const auto& s = c.spec;
    // Path and Args come from entrypoint and command joined in that order. An entrypoint of
    // "/bin/sh", "-c" with the command "ls" gives the path "/bin/sh" and the arguments "-c" and
    // "ls".
    std::vector<std::string> argv = s.entrypoint;
    argv.insert(argv.end(), s.cmd.begin(), s.cmd.end());
    json args = json::array();
    // Starts at 1 because the first word is the path. With no words at all the loop does not run
    // and Path is empty.
    for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
    // Maps a cgroup weight of 1 to 10000 back onto CPU shares of 2 to 262144: weight 1 gives 2,
    // 100 gives 2597 and 10000 gives 262144. A weight of 0 means none was set and must stay out of
    // the formula, whose subtraction would wrap.
    std::uint64_t shares = s.limits.cpu_weight == 0 ? 0 : 2 + (std::uint64_t(s.limits.cpu_weight) - 1) * 262142 / 9999;
    // Quota over period in billionths of a CPU: 50000 over 100000 gives 500000000, half a CPU. The
    // check on the period avoids a division by zero.
    std::uint64_t nano = s.limits.cpu_period == 0 ? 0 : s.limits.cpu_quota * 1000000000 / s.limits.cpu_period;
    // Left as null when there are no links; the first push_back turns it into an array.
    json links;
    // For a container "web" linked to "db" under the alias "store" this gives "/db:/web/store".
    for (const auto& l : s.links) links.push_back(fmt::format("/{}:/{}/{}", l.name, c.name, l.alias));
    json log_cfg = json::object();
    for (const auto& [k, v] : s.log_config.config) log_cfg[k] = v;
    std::string log_path;
    // There is a path only if the log type keeps a log and the container has a log folder;
    // otherwise LogPath is empty.
    if (s.log_config.type != "none" && c.log_dir) log_path = (*c.log_dir / "container.log").string();
    // Some unset values are shown as what they stand for: an empty hostname as the first 12
    // characters of the id, a PidsLimit of 0 as null, and a ShmSize of 0 as 67108864 bytes, which
    // is 64 MiB.
    return {
        {"Args", args},
        {"Config",
         {{"AttachStderr", true},
          {"AttachStdout", true},
          {"Cmd", string_list(s.cmd)},
          {"Domainname", s.domainname},
          {"Entrypoint", s.entrypoint.empty() ? json() : string_list(s.entrypoint)},
          {"Env", string_list(s.env)},
          {"Hostname", s.hostname.empty() ? c.id.substr(0, 12) : s.hostname},
          {"Image", s.image},
          {"Labels", s.labels.is_object() ? s.labels : json::object()},
          {"OpenStdin", s.open_stdin},
          {"StdinOnce", s.stdin_once},
          {"Tty", s.tty},
          {"User", s.user},
          {"WorkingDir", s.cwd}}},
        {"Created", daemon::time::rfc3339(c.created)},
        {"Driver", "overlayfs"},
        {"HostConfig",
         {{"AutoRemove", s.auto_remove},
          {"CapAdd", string_list(s.cap_add)},
          {"CapDrop", string_list(s.cap_drop)},
          {"CpuPeriod", s.limits.cpu_period},
          {"CpuQuota", s.limits.cpu_quota},
          {"CpuShares", shares},
          {"DeviceCgroupRules", hostopts::inspect(s.host_opts, "DeviceCgroupRules")},
          {"Devices", hostopts::inspect(s.host_opts, "Devices")},
          {"Dns", string_list(s.dns)},
          {"DnsOptions", string_list(s.dns_options)},
          {"DnsSearch", string_list(s.dns_search)},
          {"GroupAdd", hostopts::inspect(s.host_opts, "GroupAdd")},
          {"Links", links},
          {"LogConfig", {{"Config", log_cfg}, {"Type", s.log_config.type}}},
          {"Memory", s.limits.memory_max},
          {"NanoCpus", nano},
          {"NetworkMode", s.network_mode},
          {"PidsLimit", s.limits.pids_max == 0 ? json() : json(s.limits.pids_max)},
          {"Privileged", s.privileged},
          {"ReadonlyRootfs", s.readonly_rootfs},
          {"RestartPolicy", {{"MaximumRetryCount", s.restart.max_retries}, {"Name", s.restart.name}}},
          {"SecurityOpt", string_list(s.security_opt)},
          {"ShmSize", s.limits.shm_size == 0 ? 67108864 : s.limits.shm_size},
          {"Sysctls", hostopts::inspect(s.host_opts, "Sysctls")},
          {"Ulimits", hostopts::inspect(s.host_opts, "Ulimits")}}},
        {"Id", c.id},
        {"Image", s.image_id},
        {"LogPath", log_path},
        {"Mounts", json(s.mount_info)},
        {"Name", "/" + c.name},
        {"NetworkSettings", network_settings(c, nets)},
        {"Path", argv.empty() ? "" : argv[0]},
        {"Platform", "linux"},
        {"RestartCount", c.restart_count},
        {"State",
         {{"Dead", false},
          {"Error", ""},
          {"ExitCode", c.exit_code},
          {"FinishedAt", time_text(c.finished)},
          {"OOMKilled", c.oom_killed},
          {"Paused", c.paused},
          {"Pid", c.pid},
          {"Restarting", false},
          {"Running", c.status == Status::Running},
          {"StartedAt", time_text(c.started)},
          {"Status", state_word(c)}}},
    };
}

}  // namespace

// Null means that no fixed address was asked for. Otherwise only the families that were requested
// get a key.
json ipam_config(const std::string& v4, const std::string& v6) {
    if (v4.empty() && v6.empty()) return nullptr;
    json o = json::object();
    if (!v4.empty()) o["IPv4Address"] = v4;
    if (!v6.empty()) o["IPv6Address"] = v6;
    return o;
}

// One entry per network, keyed by the name the container's spec uses, shared by inspect and the
// list rows. A container that lives in another's network gets an empty object.
json endpoints(const ContainerCopy& c, const std::vector<Network>& nets) {
    json out = json::object();
    const auto& s = c.spec;
    if (s.network_mode.starts_with("container:")) return out;
    // left_first marks that the container no longer belongs to the network it was created with, so
    // that entry is dropped while the extra networks remain.
    if (!s.left_first) out[s.network_mode] = endpoint(c, nets, s.network_mode, c.ip, c.ip6, s.aliases, s.ipv4_address, s.ipv6_address);
    for (const auto& x : s.extra_networks) {
        std::optional<network::Ip4> ip;
        std::optional<network::Ip6> ip6;
        // Addresses are kept in lists beside the spec and matched by network name; the first match
        // is taken. With no match the optional stays empty and endpoint() shows no address.
        for (const auto& [name, a] : c.extra_ips)
            if (name == x.name && !ip) ip = a;
        for (const auto& [name, a] : c.extra_ip6s)
            if (name == x.name && !ip6) ip6 = a;
        out[x.name] = endpoint(c, nets, x.name, ip, ip6, x.aliases, x.ipv4_address, x.ipv6_address);
    }
    return out;
}

engine::Result<json> container_inspect(Engine& engine, std::string_view id) {
    // An unknown or ambiguous id fails here, before any other work is done.
    auto first = engine.resolve(id);
    if (!first) return engine::fail(first.error());
    auto nets = std::move(engine.networks().list);
    auto copy = engine.container(id);
    // Checked again although resolve() succeeded, since the container may have been removed
    // between the two calls.
    if (!copy) return engine::fail(copy.error());
    const ContainerCopy& c = *copy;
    json o = inspect(c, nets);
    o["NetworkSettings"]["Networks"] = endpoints(c, nets);
    // For the default bridge the endpoint's values are repeated at the top level of
    // NetworkSettings. This needs Networks to be filled first, and the bridge entry exists only
    // while the container has not left that network.
    if (c.spec.network_mode == "bridge" && !c.spec.left_first) {
        const json& b = o["NetworkSettings"]["Networks"]["bridge"];
        for (const char* k : {"EndpointID", "Gateway", "IPPrefixLen", "MacAddress"})
            o["NetworkSettings"][k] = b.contains(k) ? b[k] : json();
    }
    // These keys are added only when the container has the value, so a missing key means it was
    // never set.
    if (c.health) o["State"]["Health"] = c.health->to_json();
    if (c.spec.healthcheck) o["Config"]["Healthcheck"] = c.spec.healthcheck->to_json();
    if (c.spec.stop_timeout) o["Config"]["StopTimeout"] = *c.spec.stop_timeout;
    if (!c.spec.shell.empty()) o["Config"]["Shell"] = c.spec.shell;
    if (c.spec.init) o["HostConfig"]["Init"] = *c.spec.init;
    // Runs last because it replaces fields that inspect() has already written.
    show_as_given(o, c.spec);
    return o;
}

// Gives the age in its largest whole unit, rounded down: 59 seconds stays "59 seconds", 7199
// becomes "1 hours" and 90000 becomes "1 days". A missing start, or one later than now after a
// clock change, reads as less than a second.
std::string status_text(std::optional<engine::Clock::time_point> since, engine::Clock::time_point now) {
    if (!since || *since > now) return "Less than a second";
    auto d = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
    if (d <= 1) return "Less than a second";
    if (d < 60) return fmt::format("{} seconds", d);
    if (d < 3600) return fmt::format("{} minutes", d / 60);
    if (d < 86400) return fmt::format("{} hours", d / 3600);
    return fmt::format("{} days", d / 86400);
}

namespace {

// The values of a list filter, or none when it has none.
const std::vector<std::string>* values_of(const filters::Filters& f, std::string_view key) {
    // A key with an empty value list is treated as not given, so it does not filter out every
    // container. The pointer leads into f.
    const auto* v = f.values(key);
    return v && !v->empty() ? v : nullptr;
}

// Whether a container passes the list's filters (of known keys and health values).
bool list_matches(const filters::Filters& f, const ContainerCopy& c, const std::vector<Network>& nets) {
    // Different filter keys must all hold, while within most keys one matching value is enough.
    // Each block below therefore returns false as soon as its own key fails.
    const auto& s = c.spec;
    auto vals = [&](std::string_view key) { return values_of(f, key); };
    json labels = s.labels.is_object() ? s.labels : json::object();
    const Network* primary = nullptr;
    // The container's network may be recorded by name, by id or as "default", which means the
    // network named "bridge". The first match is used for the network filter below.
    for (const auto& n : nets)
        if (n.name == s.network_mode || n.id == s.network_mode || (s.network_mode == "default" && n.name == "bridge")) {
            primary = &n;
            break;
        }
    auto any = [](const std::vector<std::string>* v, auto pred) { return std::ranges::any_of(*v, pred); };
    if (const auto* v = vals("id"); v && !any(v, [&](const std::string& p) { return c.id.starts_with(p); })) return false;
    // Name and label matching is left to the filter object. It gets an empty object when the
    // container has no labels, so a label filter still has something to test.
    if (!f.name(c.name) || !f.labels(labels)) return false;
    std::string word = state_word(c);
    if (const auto* v = vals("status"); v && !any(v, [&](const std::string& x) { return x == word; })) return false;
    if (const auto* v = vals("exited")) {
        // Containers in any other state are ruled out first, because their exit code of 0 would
        // otherwise match "exited=0".
        if (c.status != Status::Exited) return false;
        if (!any(v, [&](const std::string& x) {
                auto n = x.empty() ? std::nullopt : std::optional<long long>();
                try {
                    std::size_t used = 0;
                    long long k = std::stoll(x, &used);
                    // The whole text must be a number in the 32-bit range: "137" counts, but "1x"
                    // does not, because stoll() stops after one character. Text that cannot be
                    // parsed throws and is caught, leaving no value and so no match.
                    if (used == x.size() && k >= INT32_MIN && k <= INT32_MAX) n = k;
                } catch (const std::exception&) {
                }
                return n && *n == c.exit_code;
            }))
            return false;
    }
    // An image matches by the exact name used at creation, by the start of its id, or through
    // reference_matches(). The "sha256:" prefix is removed from both sides, so "sha256:ab12" and
    // "ab12" find the same images.
    if (const auto* v = vals("ancestor")) {
        auto strip = [](std::string_view t) {
            while (t.starts_with("sha256:")) t.remove_prefix(7);
            return t;
        };
        if (!any(v, [&](const std::string& x) {
                return x == s.image || strip(s.image_id).starts_with(strip(x)) || reference_matches(x, s.image);
            }))
            return false;
    }
    // A container whose network is not in the list cannot match at all. Otherwise the full name or
    // the start of the id will do.
    if (const auto* v = vals("network");
        v && !(primary && any(v, [&](const std::string& x) { return x == primary->name || primary->id.starts_with(x); })))
        return false;
    if (const auto* v = vals("volume")) {
        // A value may be a named volume, an anonymous one, or the source or destination path of a
        // mount.
        auto uses = [&](const std::string& x) {
            if (std::ranges::find(s.volumes, x) != s.volumes.end()) return true;
            if (std::ranges::find(s.anon_volumes, x) != s.anon_volumes.end()) return true;
            // contains() has to come first: reading a missing key from a const json object is
            // undefined behaviour.
            return std::ranges::any_of(s.mount_info, [&](const json& m) {
                return (m.contains("Destination") && m["Destination"] == x) || (m.contains("Source") && m["Source"] == x);
            });
        };
        if (!any(v, uses)) return false;
    }
    if (const auto* v = vals("health")) {
        bool ok = any(v, [&](const std::string& x) {
            // A container without a health check matches only "none"; one that has a check is
            // compared by its current status.
            if (!c.health) return x == "none";
            return x == c.health->status;
        });
        if (!ok) return false;
    }
    return true;
}

// One row of the container list.
json list_row(const ContainerCopy& c, const std::vector<Network>& nets, engine::Clock::time_point now) {
    const auto& s = c.spec;
    std::string status;
    // Exited and created are tested before paused, so the "Up" wording is used only for the states
    // left over. A typical result is "Exited (137) 5 minutes ago".
    if (c.status == Status::Exited) status = fmt::format("Exited ({}) {} ago", c.exit_code, status_text(c.finished, now));
    else if (c.status == Status::Created) status = "Created";
    else if (c.paused) status = fmt::format("Up {} (Paused)", status_text(c.started, now));
    else {
        status = fmt::format("Up {}", status_text(c.started, now));
        if (c.health) {
            // Only "starting" gets a prefix, giving "Up 10 seconds (health: starting)"; the other
            // words are shown bare, as in "Up 2 hours (healthy)".
            const auto& hs = c.health->status;
            status += fmt::format(" ({})", hs == "starting" ? "health: starting" : hs);
        }
    }
    std::vector<std::string> words = s.entrypoint;
    words.insert(words.end(), s.cmd.begin(), s.cmd.end());
    std::string command;
    // The words are joined with single spaces and no quoting, so this is text for display and
    // cannot be split back into the original arguments.
    for (const auto& w : words) command += (command.empty() ? "" : " ") + w;
    json ports = json::array();
    for (const auto& l : c.published)
        ports.push_back({{"IP", l.address},
                         {"PrivatePort", l.binding.container_port},
                         {"PublicPort", l.bound_port},
                         {"Type", l.binding.proto}});
    // The times in a row are Unix seconds, with null for a container that has not started or
    // finished, whereas inspect shows formatted text.
    return json{
        {"Command", command},
        {"Created", unix_seconds(c.created)},
        {"HostConfig", {{"NetworkMode", s.network_mode}}},
        {"Id", c.id},
        {"Image", s.image},
        {"ImageID", s.image_id},
        {"Labels", s.labels.is_object() ? s.labels : json::object()},
        {"Mounts", json(s.mount_info)},
        {"Names", json::array({"/" + c.name})},
        {"NetworkSettings", {{"Networks", endpoints(c, nets)}}},
        {"Ports", ports},
        {"State", state_word(c)},
        {"Status", status},
        {"ZarvExitCode", c.exit_code},
        {"ZarvFinishedAt", c.finished ? json(unix_seconds(*c.finished)) : json()},
        {"ZarvOOMKilled", c.oom_killed},
        {"ZarvStartedAt", c.started ? json(unix_seconds(*c.started)) : json()},
        {"ZarvVmStopped", c.vm_stopped},
    };
}

}  // namespace

engine::Result<json> list(const http::Pairs& query, Engine& engine) {
    static constexpr std::string_view ALLOWED[] = {"id", "name", "label", "label!", "status", "ancestor",
                                                   "network", "exited", "volume", "health"};
    auto parsed = filters(query, ALLOWED);
    if (!parsed) return engine::fail(engine::Error::bad_request(parsed.error().text()));
    const filters::Filters& f = *parsed;
    // Unknown health values are refused up front, as they could never match and would just give an
    // empty list.
    if (const auto* h = values_of(f, "health"))
        for (const auto& v : *h)
            if (v != "none" && v != "healthy" && v != "starting" && v != "unhealthy")
                return engine::fail(engine::Error::bad_request(fmt::format("Unrecognised filter value for health: {}", v)));
    bool all = false;
    // Only the first "all" in the query counts, and any value other than these three means false.
    for (const auto& [k, v] : query)
        if (k == "all") {
            all = v == "1" || v == "true" || v == "True";
            break;
        }
    // Asking for a status or an exit code implies stopped containers too; without this, a filter
    // such as "exited=0" would find nothing.
    if (!all) all = values_of(f, "status") || values_of(f, "exited");
    // The networks and the current time are read once, so all rows are built against the same
    // network list and their ages are measured from the same moment.
    auto nets = std::move(engine.networks().list);
    auto now = engine::Clock::now();
    std::vector<std::pair<std::int64_t, json>> rows;
    for (const auto& c : engine.containers()) {
        if (c.status != Status::Running && !all) continue;
        if (!list_matches(f, c, nets)) continue;
        // The creation time is kept beside each row as the sort key, so the JSON need not be read
        // back while sorting.
        rows.emplace_back(unix_seconds(c.created), list_row(c, nets, now));
    }
    // Newest first. The key is in whole seconds, so ties do occur, and the stable sort leaves
    // those containers in the order the engine gave them.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    json out = json::array();
    for (auto& [_, row] : rows) out.push_back(std::move(row));
    return out;
}

}  // namespace zarv::daemon::api
