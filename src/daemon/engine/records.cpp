// The container file: its records written in their one compact form, and read back by the
// typed JSON reader with the strict rules (duplicates, missing fields, positional form, widths).
#include <fmt/format.h>

#include "daemon/engine/engine.hpp"

namespace zarv::daemon::engine {

namespace jr = util::json_reader;
using jr::Need;
using jr::Type;

std::string_view status_text(Status s) {
    switch (s) {
        case Status::Created: return "created";
        case Status::Running: return "running";
        case Status::Exited: return "exited";
    }
    return "created";
}

namespace {

// ---- descriptions for the reader

constexpr std::string_view STATUS_NAMES[] = {"created", "running", "exited"};

constexpr jr::Field PROBE_FIELDS[] = {
    jr::text("Start", Need::required), jr::text("End", Need::required),
    jr::number("ExitCode", Type::i64, Need::required), jr::text("Output", Need::required)};
constexpr jr::Record PROBE{"struct Probe", PROBE_FIELDS, true};

constexpr jr::Field HEALTH_FIELDS[] = {jr::text("Status", Need::required),
                                       jr::number("FailingStreak", Type::u32, Need::required),
                                       jr::records("Log", PROBE)};
constexpr jr::Record HEALTH{"struct Health", HEALTH_FIELDS, true};

constexpr jr::Field HEALTHCHECK_FIELDS[] = {
    jr::texts("Test"), jr::number("Interval", Type::i64), jr::number("Timeout", Type::i64),
    jr::number("StartPeriod", Type::i64), jr::number("StartInterval", Type::i64), jr::number("Retries", Type::i64)};
constexpr jr::Record HEALTHCHECK{"struct Healthcheck", HEALTHCHECK_FIELDS, true};

constexpr jr::Field LOGCONFIG_FIELDS[] = {jr::text("type", Need::required), jr::any("config")};
constexpr jr::Record LOGCONFIG{"struct LogConfig", LOGCONFIG_FIELDS, true};

constexpr jr::Field BINDING_FIELDS[] = {
    jr::number("container_port", Type::u16, Need::required), jr::text("proto", Need::required),
    jr::text("host_ip", Need::required), jr::number("host_port", Type::u16, Need::required)};
constexpr jr::Record BINDING{"struct Binding", BINDING_FIELDS, true};

constexpr jr::Field RESTART_FIELDS[] = {jr::text("name", Need::required),
                                        jr::number("max_retries", Type::u32, Need::required)};
constexpr jr::Record RESTART{"struct RestartPolicy", RESTART_FIELDS, true};

constexpr jr::Field LIMITS_FIELDS[] = {
    jr::u64("memory_max", Need::required),           jr::u64("cpu_quota", Need::required),
    jr::number("cpu_period", Type::u32, Need::required), jr::number("cpu_weight", Type::u32, Need::required),
    jr::number("pids_max", Type::u32, Need::required), jr::u64("shm_size")};
constexpr jr::Record LIMITS{"struct Limits", LIMITS_FIELDS, true};

constexpr jr::Field LINK_FIELDS[] = {jr::text("id", Need::required), jr::text("name", Need::required),
                                     jr::text("alias", Need::required)};
constexpr jr::Record LINK{"struct Link", LINK_FIELDS, true};

constexpr jr::Field EXTRA_FIELDS[] = {jr::text("name", Need::required), jr::texts("aliases"),
                                      jr::text("ipv4_address"), jr::text("ipv6_address"), jr::text("mac_address")};
constexpr jr::Record EXTRA{"struct ExtraNetwork", EXTRA_FIELDS, true};

constexpr jr::Field SPEC_FIELDS[] = {
    jr::text("image", Need::required),
    jr::text("image_id", Need::required),
    jr::texts("entrypoint", Need::required),
    jr::texts("cmd", Need::required),
    jr::texts("env", Need::required),
    jr::text("cwd", Need::required),
    jr::text("user", Need::required),
    jr::boolean("auto_remove", Need::required),
    jr::text("network_mode", Need::required),
    jr::any("labels", Need::required),
    jr::boolean("tty"),
    jr::boolean("open_stdin"),
    jr::boolean("stdin_once"),
    jr::record("restart", RESTART),
    jr::Field{"console_size", Type::list, Need::nullable, nullptr, Type::u16, {}, 2},
    jr::texts("aliases"),
    jr::texts("extra_hosts"),
    jr::records("ports", BINDING),
    jr::list_of("exposed", Type::u16),
    jr::texts("mounts"),
    jr::list_of("mount_info", Type::any),
    jr::texts("volumes"),
    jr::texts("anon_volumes"),
    jr::boolean("privileged"),
    jr::record("limits", LIMITS),
    jr::u64("caps"),
    jr::texts("cap_add"),
    jr::texts("cap_drop"),
    jr::texts("security_opt"),
    jr::boolean("readonly_rootfs"),
    jr::text("hostname"),
    jr::number("stop_signal", Type::u32, Need::nullable),
    jr::number("stop_timeout", Type::i64, Need::nullable),
    jr::record("healthcheck", HEALTHCHECK, Need::nullable),
    jr::texts("shell"),
    jr::boolean("init", Need::nullable),
    jr::records("extra_networks", EXTRA),
    jr::record("log_config", LOGCONFIG),
    jr::text("ipv4_address"),
    jr::text("ipv6_address"),
    jr::text("mac_address"),
    jr::texts("dns"),
    jr::texts("dns_search"),
    jr::texts("dns_options"),
    jr::text("domainname"),
    jr::records("links", LINK),
    jr::any("host_opts"),
    jr::boolean("left_first"),
    jr::any("as_given"),
};
constexpr jr::Record SPEC{"struct Spec", SPEC_FIELDS, true};

constexpr jr::Field SAVED_FIELDS[] = {
    jr::text("id", Need::required),
    jr::text("name", Need::required),
    jr::record("spec", SPEC, Need::required),
    jr::texts("layers", Need::required),
    jr::u64("created_ns", Need::required),
    jr::Field{"status", Type::text, Need::required, nullptr, Type::text, STATUS_NAMES},
    jr::u64("started_ns", Need::nullable),
    jr::u64("finished_ns", Need::nullable),
    jr::number("exit_code", Type::i32, Need::required),
    jr::boolean("oom_killed"),
    jr::boolean("vm_stopped"),
    jr::boolean("stopped_by_user", Need::required),
    jr::number("restart_count", Type::u32, Need::required),
    jr::record("health", HEALTH, Need::nullable),
};
constexpr jr::Record SAVED{"struct Saved", SAVED_FIELDS, true};

// ---- getters over a checked record: an absent or null member reads as its default

const nlohmann::json* get(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
}
std::string str(const nlohmann::json& o, const char* key) {
    auto* v = get(o, key);
    return v ? v->get<std::string>() : std::string();
}
bool flag(const nlohmann::json& o, const char* key) {
    auto* v = get(o, key);
    return v && v->get<bool>();
}
template <class T>
T num(const nlohmann::json& o, const char* key) {
    auto* v = get(o, key);
    return v ? v->get<T>() : T{};
}
template <class T>
std::optional<T> opt_num(const nlohmann::json& o, const char* key) {
    auto* v = get(o, key);
    if (!v) return std::nullopt;
    return v->get<T>();
}
std::vector<std::string> strs(const nlohmann::json& o, const char* key) {
    std::vector<std::string> out;
    if (auto* v = get(o, key))
        for (const auto& e : *v) out.push_back(e.get<std::string>());
    return out;
}

// The nested records of other modules, already checked by the reader above.
template <class T>
T read_checked(const nlohmann::json& v) {
    auto r = T::read(v);
    return r ? std::move(*r) : T{};
}

Spec spec_of(const nlohmann::json& o) {
    Spec s;
    s.image = str(o, "image");
    s.image_id = str(o, "image_id");
    s.entrypoint = strs(o, "entrypoint");
    s.cmd = strs(o, "cmd");
    s.env = strs(o, "env");
    s.cwd = str(o, "cwd");
    s.user = str(o, "user");
    s.auto_remove = flag(o, "auto_remove");
    s.network_mode = str(o, "network_mode");
    s.labels = o.contains("labels") ? o.at("labels") : nlohmann::json();
    s.tty = flag(o, "tty");
    s.open_stdin = flag(o, "open_stdin");
    s.stdin_once = flag(o, "stdin_once");
    if (auto* r = get(o, "restart")) s.restart = {str(*r, "name"), num<std::uint32_t>(*r, "max_retries")};
    if (auto* c = get(o, "console_size")) s.console_size = {(*c)[0].get<std::uint16_t>(), (*c)[1].get<std::uint16_t>()};
    s.aliases = strs(o, "aliases");
    s.extra_hosts = strs(o, "extra_hosts");
    if (auto* v = get(o, "ports"))
        for (const auto& b : *v)
            s.ports.push_back({num<std::uint16_t>(b, "container_port"), str(b, "proto"), str(b, "host_ip"),
                               num<std::uint16_t>(b, "host_port")});
    if (auto* v = get(o, "exposed"))
        for (const auto& p : *v) s.exposed.push_back(p.get<std::uint16_t>());
    s.mounts = strs(o, "mounts");
    if (auto* v = get(o, "mount_info"))
        for (const auto& m : *v) s.mount_info.push_back(m);
    s.volumes = strs(o, "volumes");
    s.anon_volumes = strs(o, "anon_volumes");
    s.privileged = flag(o, "privileged");
    if (auto* l = get(o, "limits"))
        s.limits = {num<std::uint64_t>(*l, "memory_max"), num<std::uint64_t>(*l, "cpu_quota"),
                    num<std::uint32_t>(*l, "cpu_period"), num<std::uint32_t>(*l, "cpu_weight"),
                    num<std::uint32_t>(*l, "pids_max"),   num<std::uint64_t>(*l, "shm_size")};
    s.caps = num<std::uint64_t>(o, "caps");
    s.cap_add = strs(o, "cap_add");
    s.cap_drop = strs(o, "cap_drop");
    s.security_opt = strs(o, "security_opt");
    s.readonly_rootfs = flag(o, "readonly_rootfs");
    s.hostname = str(o, "hostname");
    s.stop_signal = opt_num<std::uint32_t>(o, "stop_signal");
    s.stop_timeout = opt_num<std::int64_t>(o, "stop_timeout");
    if (auto* h = get(o, "healthcheck")) s.healthcheck = read_checked<health::Healthcheck>(*h);
    s.shell = strs(o, "shell");
    if (auto* v = get(o, "init")) s.init = v->get<bool>();
    if (auto* v = get(o, "extra_networks"))
        for (const auto& e : *v)
            s.extra_networks.push_back(
                {str(e, "name"), strs(e, "aliases"), str(e, "ipv4_address"), str(e, "ipv6_address"), str(e, "mac_address")});
    if (auto* v = get(o, "log_config")) s.log_config = read_checked<logfile::LogConfig>(*v);
    s.ipv4_address = str(o, "ipv4_address");
    s.ipv6_address = str(o, "ipv6_address");
    s.mac_address = str(o, "mac_address");
    s.dns = strs(o, "dns");
    s.dns_search = strs(o, "dns_search");
    s.dns_options = strs(o, "dns_options");
    s.domainname = str(o, "domainname");
    if (auto* v = get(o, "links"))
        for (const auto& l : *v) s.links.push_back({str(l, "id"), str(l, "name"), str(l, "alias")});
    if (auto it = o.find("host_opts"); it != o.end()) s.host_opts = *it;
    s.left_first = flag(o, "left_first");
    if (auto it = o.find("as_given"); it != o.end()) s.as_given = *it;
    return s;
}

Saved saved_of(const nlohmann::json& o) {
    Saved r;
    r.id = str(o, "id");
    r.name = str(o, "name");
    r.spec = spec_of(o.at("spec"));
    r.layers = strs(o, "layers");
    r.created_ns = num<std::uint64_t>(o, "created_ns");
    std::string st = str(o, "status");
    r.status = st == "running" ? Status::Running : st == "exited" ? Status::Exited : Status::Created;
    r.started_ns = opt_num<std::uint64_t>(o, "started_ns");
    r.finished_ns = opt_num<std::uint64_t>(o, "finished_ns");
    r.exit_code = num<std::int32_t>(o, "exit_code");
    r.oom_killed = flag(o, "oom_killed");
    r.vm_stopped = flag(o, "vm_stopped");
    r.stopped_by_user = flag(o, "stopped_by_user");
    r.restart_count = num<std::uint32_t>(o, "restart_count");
    if (auto* h = get(o, "health")) r.health = read_checked<health::Health>(*h);
    return r;
}

// ---- the writer: members in table order, everything written

class Out {
public:
    explicit Out(std::string& s) : s_(s) {}
    void raw(std::string_view t) { s_ += t; }
    void key(std::string_view k) {
        if (!first_) s_ += ',';
        first_ = false;
        s_ += '"';
        s_ += k;
        s_ += "\":";
    }
    void open() {
        s_ += '{';
        first_ = true;
    }
    void close() {
        s_ += '}';
        first_ = false;
    }
    void str(std::string_view k, std::string_view v) {
        key(k);
        string(v);
    }
    void string(std::string_view v) { s_ += nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
    void strs(std::string_view k, const std::vector<std::string>& v) {
        key(k);
        s_ += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) s_ += ',';
            string(v[i]);
        }
        s_ += ']';
    }
    void flag(std::string_view k, bool v) {
        key(k);
        s_ += v ? "true" : "false";
    }
    template <class T>
    void num(std::string_view k, T v) {
        key(k);
        s_ += fmt::format("{}", v);
    }
    template <class T>
    void opt(std::string_view k, const std::optional<T>& v) {
        key(k);
        s_ += v ? fmt::format("{}", *v) : "null";
    }
    void json(std::string_view k, const nlohmann::json& v) {
        key(k);
        s_ += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // A nested record or list that writes itself.
    template <class F>
    void nested(std::string_view k, F&& f) {
        key(k);
        bool saved = first_;
        f();
        first_ = saved;
    }

private:
    std::string& s_;
    bool first_ = true;
};

template <class T, class F>
void write_list(std::string& s, const std::vector<T>& v, F&& each) {
    s += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ',';
        each(v[i]);
    }
    s += ']';
}

void write_spec(std::string& s, const Spec& sp) {
    Out o(s);
    o.open();
    o.str("image", sp.image);
    o.str("image_id", sp.image_id);
    o.strs("entrypoint", sp.entrypoint);
    o.strs("cmd", sp.cmd);
    o.strs("env", sp.env);
    o.str("cwd", sp.cwd);
    o.str("user", sp.user);
    o.flag("auto_remove", sp.auto_remove);
    o.str("network_mode", sp.network_mode);
    o.json("labels", sp.labels);
    o.flag("tty", sp.tty);
    o.flag("open_stdin", sp.open_stdin);
    o.flag("stdin_once", sp.stdin_once);
    o.nested("restart", [&] {
        Out r(s);
        r.open();
        r.str("name", sp.restart.name);
        r.num("max_retries", sp.restart.max_retries);
        r.close();
    });
    o.key("console_size");
    s += sp.console_size ? fmt::format("[{},{}]", sp.console_size->first, sp.console_size->second) : "null";
    o.strs("aliases", sp.aliases);
    o.strs("extra_hosts", sp.extra_hosts);
    o.nested("ports", [&] {
        write_list(s, sp.ports, [&](const ports::Binding& b) {
            Out bo(s);
            bo.open();
            bo.num("container_port", b.container_port);
            bo.str("proto", b.proto);
            bo.str("host_ip", b.host_ip);
            bo.num("host_port", b.host_port);
            bo.close();
        });
    });
    o.nested("exposed", [&] { write_list(s, sp.exposed, [&](std::uint16_t p) { s += std::to_string(p); }); });
    o.strs("mounts", sp.mounts);
    o.nested("mount_info", [&] {
        write_list(s, sp.mount_info,
                   [&](const nlohmann::json& m) { s += m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); });
    });
    o.strs("volumes", sp.volumes);
    o.strs("anon_volumes", sp.anon_volumes);
    o.flag("privileged", sp.privileged);
    o.nested("limits", [&] {
        Out l(s);
        l.open();
        l.num("memory_max", sp.limits.memory_max);
        l.num("cpu_quota", sp.limits.cpu_quota);
        l.num("cpu_period", sp.limits.cpu_period);
        l.num("cpu_weight", sp.limits.cpu_weight);
        l.num("pids_max", sp.limits.pids_max);
        l.num("shm_size", sp.limits.shm_size);
        l.close();
    });
    o.num("caps", sp.caps);
    o.strs("cap_add", sp.cap_add);
    o.strs("cap_drop", sp.cap_drop);
    o.strs("security_opt", sp.security_opt);
    o.flag("readonly_rootfs", sp.readonly_rootfs);
    o.str("hostname", sp.hostname);
    o.opt("stop_signal", sp.stop_signal);
    o.opt("stop_timeout", sp.stop_timeout);
    o.nested("healthcheck", [&] {
        if (sp.healthcheck) sp.healthcheck->write(s);
        else s += "null";
    });
    o.strs("shell", sp.shell);
    o.key("init");
    s += sp.init ? (*sp.init ? "true" : "false") : "null";
    o.nested("extra_networks", [&] {
        write_list(s, sp.extra_networks, [&](const ExtraNetwork& e) {
            Out eo(s);
            eo.open();
            eo.str("name", e.name);
            eo.strs("aliases", e.aliases);
            eo.str("ipv4_address", e.ipv4_address);
            eo.str("ipv6_address", e.ipv6_address);
            eo.str("mac_address", e.mac_address);
            eo.close();
        });
    });
    o.nested("log_config", [&] { sp.log_config.write(s); });
    o.str("ipv4_address", sp.ipv4_address);
    o.str("ipv6_address", sp.ipv6_address);
    o.str("mac_address", sp.mac_address);
    o.strs("dns", sp.dns);
    o.strs("dns_search", sp.dns_search);
    o.strs("dns_options", sp.dns_options);
    o.str("domainname", sp.domainname);
    o.nested("links", [&] {
        write_list(s, sp.links, [&](const Link& l) {
            Out lo(s);
            lo.open();
            lo.str("id", l.id);
            lo.str("name", l.name);
            lo.str("alias", l.alias);
            lo.close();
        });
    });
    o.json("host_opts", sp.host_opts);
    // Written only when set, so that the records of containers that use neither stay as they were.
    if (sp.left_first) o.flag("left_first", true);
    if (!sp.as_given.is_null()) o.json("as_given", sp.as_given);
    o.close();
}

void write_saved(std::string& s, const Saved& r) {
    Out o(s);
    o.open();
    o.str("id", r.id);
    o.str("name", r.name);
    o.nested("spec", [&] { write_spec(s, r.spec); });
    o.strs("layers", r.layers);
    o.num("created_ns", r.created_ns);
    o.str("status", status_text(r.status));
    o.opt("started_ns", r.started_ns);
    o.opt("finished_ns", r.finished_ns);
    o.num("exit_code", r.exit_code);
    o.flag("oom_killed", r.oom_killed);
    o.flag("vm_stopped", r.vm_stopped);
    o.flag("stopped_by_user", r.stopped_by_user);
    o.num("restart_count", r.restart_count);
    o.nested("health", [&] {
        if (r.health) r.health->write(s);
        else s += "null";
    });
    o.close();
}

}  // namespace

std::string encode_saved(const std::vector<Saved>& records) {
    std::string s;
    s.reserve(128);
    s += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) s += ',';
        write_saved(s, records[i]);
    }
    s += ']';
    return s;
}

void encode_saved_record(std::string& out, const Saved& record) { write_saved(out, record); }

util::Result<std::vector<Saved>> decode_saved(std::string_view text) {
    auto doc = jr::read(text, jr::Shape::list_of(SAVED), jr::STORED_DEPTH);
    if (!doc) return util::fail(util::Kind::invalid_data, doc.error().text());
    std::vector<Saved> out;
    out.reserve(doc->size());
    for (const auto& r : *doc) out.push_back(saved_of(r));
    return out;
}

}  // namespace zarv::daemon::engine
