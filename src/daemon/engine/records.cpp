// The container file: its records described once, below; the description gives the strict
// reader's rules (duplicates, missing fields, positional form, widths), the one compact form
// they are written in, and their decoding.
#include <fmt/format.h>

#include "daemon/engine/engine.hpp"
#include "util/json_record.hpp"

namespace eng = zarv::daemon::engine;
namespace hl = zarv::daemon::health;
namespace jr = util::json_reader;

namespace {

// The index is the numeric value of `Status`, so the order must follow the enum: Created is 0 and
// gives "created", Exited is 2 and gives "exited". The same words are stored in the container
// file, so changing one changes what existing files are read against.
constexpr std::string_view STATUS_NAMES[] = {"created", "running", "exited"};

// The log setting reads and writes itself; this is how the file's reader checks it, in either
// form, before it does.
constexpr jr::Field LOGCONFIG_FIELDS[] = {jr::text("type", jr::Need::required), jr::any("config")};
// Only `type` is marked as required here. `config` is declared without a shape of its own, so its
// content is left to `LogConfig::read`.
constexpr jr::Record LOGCONFIG{"struct LogConfig", LOGCONFIG_FIELDS, true};

}  // namespace

// Binds the enum to the table by reference, so the file's reader and writer and `status_text`
// share one list of words and cannot drift apart.
template <>
struct util::json_record::Names<eng::Status> {
    static constexpr auto& names = STATUS_NAMES;
};

// The type keeps its own conversion. The record pointer tells the reader what to check, and the
// two functions hand writing and decoding to the type itself. An empty result of `from_json` is
// passed on as it is, unlike the log setting below, which is replaced.
template <>
struct util::json_record::Opaque<hl::Healthcheck> {
    static constexpr const jr::Record* record = &hl::HEALTHCHECK;
    static void write(std::string& out, const hl::Healthcheck& v) { v.write(out); }
    static std::optional<hl::Healthcheck> decode(const nlohmann::json& v) { return hl::Healthcheck::from_json(v); }
};

template <>
struct util::json_record::Opaque<hl::Health> {
    static constexpr const jr::Record* record = &hl::HEALTH;
    static void write(std::string& out, const hl::Health& v) { v.write(out); }
    static std::optional<hl::Health> decode(const nlohmann::json& v) { return hl::Health::from_json(v); }
};

// The reader checks the value against LOGCONFIG first, so the fallback in `decode` is reached only
// by a setting of the right shape whose content `read` refuses.
template <>
struct util::json_record::Opaque<zarv::daemon::logfile::LogConfig> {
    using T = zarv::daemon::logfile::LogConfig;
    static constexpr const jr::Record* record = &LOGCONFIG;
    static void write(std::string& out, const T& v) { v.write(out); }
    // A setting it cannot take reads as the default one.
    static std::optional<T> decode(const nlohmann::json& v) {
        // This never returns an empty optional: a refused setting becomes `T{}`, so one bad log
        // setting does not cost the container its whole record.
        auto r = T::read(v);
        return r ? std::move(*r) : T{};
    }
};

// Each entry ties a key in the file to a struct member. Keep the order of the entries as well as
// their names, since in the positional form a value is known by its place and not by a key.
template <>
struct util::json_record::Fields<eng::RestartPolicy> {
    using T = eng::RestartPolicy;
    static constexpr std::string_view name = "struct RestartPolicy";
    static constexpr auto members = std::tuple{required("name", &T::name), required("max_retries", &T::max_retries)};
};

// All four members are required, so a binding that lacks its host address or port is refused and
// not filled in with a default.
template <>
struct util::json_record::Fields<zarv::daemon::ports::Binding> {
    using T = zarv::daemon::ports::Binding;
    static constexpr std::string_view name = "struct Binding";
    static constexpr auto members = std::tuple{required("container_port", &T::container_port), required("proto", &T::proto),
                                               required("host_ip", &T::host_ip), required("host_port", &T::host_port)};
};

// The struct belongs to the guest protocol, so a member added there is not kept in the container
// file until it is listed here too. Only `shm_size` may be missing.
template <>
struct util::json_record::Fields<eng::Limits> {
    using T = eng::Limits;
    static constexpr std::string_view name = "struct Limits";
    static constexpr auto members =
        std::tuple{required("memory_max", &T::memory_max), required("cpu_quota", &T::cpu_quota),
                   required("cpu_period", &T::cpu_period), required("cpu_weight", &T::cpu_weight),
                   required("pids_max", &T::pids_max),     optional("shm_size", &T::shm_size)};
};

// `plan_links` finds the other container by `id` and uses the stored `name` only in its error when
// that container is gone.
template <>
struct util::json_record::Fields<eng::Link> {
    using T = eng::Link;
    static constexpr std::string_view name = "struct Link";
    static constexpr auto members =
        std::tuple{required("id", &T::id), required("name", &T::name), required("alias", &T::alias)};
};

// Only the network's name must be present; a record with nothing else reads as a network with no
// aliases and no fixed addresses.
template <>
struct util::json_record::Fields<eng::ExtraNetwork> {
    using T = eng::ExtraNetwork;
    static constexpr std::string_view name = "struct ExtraNetwork";
    static constexpr auto members =
        std::tuple{required("name", &T::name), optional("aliases", &T::aliases), optional("ipv4_address", &T::ipv4_address),
                   optional("ipv6_address", &T::ipv6_address), optional("mac_address", &T::mac_address)};
};

// The first ten members must be present. The others may be missing and keep the struct's default:
// a record without "stop_timeout" reads as having none. A new member should be optional or
// `when_set`, because a required one would make existing files unreadable. A member of `Spec` that
// is not listed here is lost over a restart, although `operator==` still compares it.
template <>
struct util::json_record::Fields<eng::Spec> {
    using T = eng::Spec;
    static constexpr std::string_view name = "struct Spec";
    static constexpr auto members = std::tuple{
        required("image", &T::image),
        required("image_id", &T::image_id),
        required("entrypoint", &T::entrypoint),
        required("cmd", &T::cmd),
        required("env", &T::env),
        required("cwd", &T::cwd),
        required("user", &T::user),
        required("auto_remove", &T::auto_remove),
        required("network_mode", &T::network_mode),
        required("labels", &T::labels),
        optional("tty", &T::tty),
        optional("open_stdin", &T::open_stdin),
        optional("stdin_once", &T::stdin_once),
        optional("restart", &T::restart),
        optional("console_size", &T::console_size),
        optional("aliases", &T::aliases),
        optional("extra_hosts", &T::extra_hosts),
        optional("ports", &T::ports),
        optional("exposed", &T::exposed),
        optional("mounts", &T::mounts),
        optional("mount_info", &T::mount_info),
        optional("volumes", &T::volumes),
        optional("anon_volumes", &T::anon_volumes),
        optional("privileged", &T::privileged),
        optional("limits", &T::limits),
        optional("caps", &T::caps),
        optional("cap_add", &T::cap_add),
        optional("cap_drop", &T::cap_drop),
        optional("security_opt", &T::security_opt),
        optional("readonly_rootfs", &T::readonly_rootfs),
        optional("hostname", &T::hostname),
        optional("stop_signal", &T::stop_signal),
        optional("stop_timeout", &T::stop_timeout),
        optional("healthcheck", &T::healthcheck),
        optional("shell", &T::shell),
        optional("init", &T::init),
        optional("extra_networks", &T::extra_networks),
        optional("log_config", &T::log_config),
        optional("ipv4_address", &T::ipv4_address),
        optional("ipv6_address", &T::ipv6_address),
        optional("mac_address", &T::mac_address),
        optional("dns", &T::dns),
        optional("dns_search", &T::dns_search),
        optional("dns_options", &T::dns_options),
        optional("domainname", &T::domainname),
        optional("links", &T::links),
        optional("host_opts", &T::host_opts),
        // Written only when set, so that the records of containers that use neither stay as they were.
        when_set("left_first", &T::left_first),
        when_set("as_given", &T::as_given),
    };
};

// The spec is nested through its own field list above. The times of start and finish are optional
// because a container that was only created has neither, while the exit code and the restart count
// are always expected.
template <>
struct util::json_record::Fields<eng::Saved> {
    using T = eng::Saved;
    static constexpr std::string_view name = "struct Saved";
    static constexpr auto members = std::tuple{
        required("id", &T::id),
        required("name", &T::name),
        required("spec", &T::spec),
        required("layers", &T::layers),
        required("created_ns", &T::created_ns),
        required("status", &T::status),
        optional("started_ns", &T::started_ns),
        optional("finished_ns", &T::finished_ns),
        required("exit_code", &T::exit_code),
        optional("oom_killed", &T::oom_killed),
        optional("vm_stopped", &T::vm_stopped),
        required("stopped_by_user", &T::stopped_by_user),
        required("restart_count", &T::restart_count),
        optional("health", &T::health),
    };
};

namespace zarv::daemon::engine {

namespace jrec = util::json_record;

// A value outside the table reads as "created": 7 is not below 3, so the first entry is returned
// and the array is never read past its end.
std::string_view status_text(Status s) {
    auto i = static_cast<std::size_t>(s);
    return i < std::size(STATUS_NAMES) ? STATUS_NAMES[i] : STATUS_NAMES[0];
}

std::string encode_saved(const std::vector<Saved>& records) {
    std::string s;
    // Only a starting size; the string grows as records are appended.
    s.reserve(128);
    s += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The comma goes before every record but the first, so two records give "[a,b]" and none
        // gives "[]".
        if (i) s += ',';
        jrec::write(s, records[i]);
    }
    s += ']';
    return s;
}

// Uses the same writer as the loop above, so the bytes are identical. It appends to `out` without
// brackets or commas; a caller that builds a list from single records has to add them.
void encode_saved_record(std::string& out, const Saved& record) { jrec::write(out, record); }

util::Result<std::vector<Saved>> decode_saved(std::string_view text) {
    // The whole text is checked against the list's shape and the depth limit before anything is
    // decoded, so the decoding below sees only values the reader has accepted. One bad record
    // therefore fails the entire file, and no partial list is returned.
    auto doc = jr::read(text, jr::Shape::list_of(jrec::RECORD<Saved>), jr::STORED_DEPTH);
    if (!doc) return util::fail(util::Kind::invalid_data, doc.error().text());
    std::vector<Saved> out;
    out.reserve(doc->size());
    // Keeps the file's order, and `doc` is known to be a list here because of the shape asked for
    // above.
    for (const auto& r : *doc) out.push_back(jrec::decode<Saved>(r));
    return out;
}

}  // namespace zarv::daemon::engine
