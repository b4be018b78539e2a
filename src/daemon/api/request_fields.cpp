// The member types of the create bodies (container, network, volume) as the Docker API types
// them: a member of the wrong type is refused with the text Docker's decoder gives, naming it,
// instead of being read as absent (a "true" text for a boolean would silently mean false) or
// stored as it came (labels that are no map of texts break every later listing).
#include <algorithm>

#include "daemon/api/request.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

using engine::Error;
using engine::RestartPolicy;
using engine::Result;
using engine::fail;

namespace {

using nlohmann::json;

auto bad(std::string m) { return fail(Error::bad_request(std::move(m))); }

// Member points at a Type and Type holds a span of Member, so one of the two has to be declared
// ahead of the other.
struct Type;

// One checked member of a record. The key is matched by its exact spelling, and what is pointed at
// must have static storage, as the tables below do.
struct Member {
    std::string_view key;
    const Type* type;
};

// One node of the type tables. The kind decides which other fields are read: element for a list or
// map, members for a record, min and max for an integer. A list or map without an element would be
// dereferenced as null in Walk::value(), so those two kinds must set it. The constants fill the
// fields by position, so a new field belongs at the end.
struct Type {
    enum Kind { boolean, text, integer, strslice, list, map, record };
    Kind kind;
    std::string_view go;  // how the decoder names the type: "bool", "[]string", "container.HostConfig"
    const Type* element = nullptr;  // of a list or map
    std::span<const Member> members = {};  // of a record; members not listed are not checked
    // Of an integer: its range.
    std::int64_t min = 0;
    // Unsigned while min is signed, so that one pair of fields can hold both INT64_MIN and
    // UINT64_MAX. fits() keeps the two signs apart when it compares.
    std::uint64_t max = 0;
};

// The tables are built from the leaves up, because each constant takes the address of the ones it
// refers to. The name given here goes word for word into the refusal, so changing it changes what
// a client reads.
constexpr Type BOOL{Type::boolean, "bool"};
constexpr Type STRING{Type::text, "string"};
constexpr Type INT64{Type::integer, "int64", nullptr, {}, INT64_MIN, INT64_MAX};
constexpr Type INT{Type::integer, "int", nullptr, {}, INT64_MIN, INT64_MAX};
constexpr Type UINT{Type::integer, "uint", nullptr, {}, 0, UINT64_MAX};
constexpr Type UINT16{Type::integer, "uint16", nullptr, {}, 0, 0xffff};
constexpr Type FILE_MODE{Type::integer, "fs.FileMode", nullptr, {}, 0, 0xffffffff};
// A duration is a plain integer here: a text such as "30s" is refused as a string that cannot go
// into time.Duration.
constexpr Type DURATION{Type::integer, "time.Duration", nullptr, {}, INT64_MIN, INT64_MAX};
// Has no element type, since Walk::value() checks the entries of this kind itself and lets a
// single text stand for a list.
constexpr Type STRSLICE{Type::strslice, "strslice.StrSlice"};
constexpr Type STRINGS{Type::list, "[]string", &STRING};
constexpr Type STRINGS_LIST{Type::list, "[][]string", &STRINGS};
constexpr Type STRING_MAP{Type::map, "map[string]string", &STRING};
// A record with no members listed: any object passes whatever it holds, while true or a text is
// refused. It serves as the value of the set-like maps below, such as {"80/tcp": {}}.
constexpr Type EMPTY{Type::record, "struct {}"};
constexpr Type EMPTY_SET{Type::map, "map[string]struct {}", &EMPTY};
constexpr Type PORT_SET{Type::map, "nat.PortSet", &EMPTY};
// The number of entries is not checked here, only that each is an unsigned integer or null.
// console_size() deals with a list that is too short.
constexpr Type CONSOLE_SIZE{Type::list, "[2]uint", &UINT};

constexpr Member HEALTH_MEMBERS[] = {{"Test", &STRINGS},          {"Interval", &DURATION},      {"Timeout", &DURATION},
                                     {"StartPeriod", &DURATION},  {"StartInterval", &DURATION}, {"Retries", &INT}};
constexpr Type HEALTH{Type::record, "container.HealthConfig", nullptr, HEALTH_MEMBERS};

constexpr Member LOG_MEMBERS[] = {{"Type", &STRING}, {"Config", &STRING_MAP}};
constexpr Type LOG_CONFIG{Type::record, "container.LogConfig", nullptr, LOG_MEMBERS};

// The host port is a text in this API, so {"HostPort": 8080} is refused and {"HostPort": "8080"}
// passes.
constexpr Member BINDING_MEMBERS[] = {{"HostIp", &STRING}, {"HostPort", &STRING}};
constexpr Type BINDING{Type::record, "nat.PortBinding", nullptr, BINDING_MEMBERS};
constexpr Type BINDINGS{Type::list, "[]nat.PortBinding", &BINDING};
// Three levels deep: a map whose values are lists whose entries are records. Walk::value() goes
// down one level per call.
constexpr Type PORT_MAP{Type::map, "nat.PortMap", &BINDINGS};

constexpr Member RESTART_MEMBERS[] = {{"Name", &STRING}, {"MaximumRetryCount", &INT}};
constexpr Type RESTART{Type::record, "container.RestartPolicy", nullptr, RESTART_MEMBERS};

constexpr Member ULIMIT_MEMBERS[] = {{"Name", &STRING}, {"Hard", &INT64}, {"Soft", &INT64}};
constexpr Type ULIMIT{Type::record, "units.Ulimit", nullptr, ULIMIT_MEMBERS};
constexpr Type ULIMITS{Type::list, "[]*units.Ulimit", &ULIMIT};

constexpr Member DEVICE_MEMBERS[] = {{"PathOnHost", &STRING}, {"PathInContainer", &STRING}, {"CgroupPermissions", &STRING}};
constexpr Type DEVICE{Type::record, "container.DeviceMapping", nullptr, DEVICE_MEMBERS};
constexpr Type DEVICES{Type::list, "[]container.DeviceMapping", &DEVICE};

constexpr Member REQUEST_MEMBERS[] = {{"Driver", &STRING},   {"Count", &INT}, {"DeviceIDs", &STRINGS},
                                      {"Capabilities", &STRINGS_LIST}, {"Options", &STRING_MAP}};
constexpr Type REQUEST{Type::record, "container.DeviceRequest", nullptr, REQUEST_MEMBERS};
constexpr Type REQUESTS{Type::list, "[]container.DeviceRequest", &REQUEST};

constexpr Member BIND_OPTION_MEMBERS[] = {{"Propagation", &STRING}, {"NonRecursive", &BOOL}, {"CreateMountpoint", &BOOL},
                                          {"ReadOnlyNonRecursive", &BOOL}, {"ReadOnlyForceRecursive", &BOOL}};
constexpr Type BIND_OPTIONS{Type::record, "mount.BindOptions", nullptr, BIND_OPTION_MEMBERS};
constexpr Member DRIVER_MEMBERS[] = {{"Name", &STRING}, {"Options", &STRING_MAP}};
constexpr Type DRIVER{Type::record, "mount.Driver", nullptr, DRIVER_MEMBERS};
constexpr Member VOLUME_OPTION_MEMBERS[] = {
    {"NoCopy", &BOOL}, {"Labels", &STRING_MAP}, {"Subpath", &STRING}, {"DriverConfig", &DRIVER}};
constexpr Type VOLUME_OPTIONS{Type::record, "mount.VolumeOptions", nullptr, VOLUME_OPTION_MEMBERS};
constexpr Member TMPFS_OPTION_MEMBERS[] = {{"SizeBytes", &INT64}, {"Mode", &FILE_MODE}, {"Options", &STRINGS_LIST}};
constexpr Type TMPFS_OPTIONS{Type::record, "mount.TmpfsOptions", nullptr, TMPFS_OPTION_MEMBERS};
constexpr Member MOUNT_MEMBERS[] = {{"Type", &STRING},          {"Source", &STRING},        {"Target", &STRING},
                                    {"ReadOnly", &BOOL},        {"Consistency", &STRING},   {"BindOptions", &BIND_OPTIONS},
                                    {"VolumeOptions", &VOLUME_OPTIONS}, {"TmpfsOptions", &TMPFS_OPTIONS}};
constexpr Type MOUNT{Type::record, "mount.Mount", nullptr, MOUNT_MEMBERS};
constexpr Type MOUNTS{Type::list, "[]mount.Mount", &MOUNT};

// A member missing from this table is let through unchecked, so a HostConfig member that other
// code starts to read needs a line here as well. When several members are wrong, the one listed
// first is the one reported.
constexpr Member HOST_MEMBERS[] = {
    {"Binds", &STRINGS},          {"ContainerIDFile", &STRING},   {"LogConfig", &LOG_CONFIG},
    {"NetworkMode", &STRING},     {"PortBindings", &PORT_MAP},    {"RestartPolicy", &RESTART},
    {"AutoRemove", &BOOL},        {"VolumeDriver", &STRING},      {"VolumesFrom", &STRINGS},
    {"ConsoleSize", &CONSOLE_SIZE}, {"Annotations", &STRING_MAP}, {"CapAdd", &STRSLICE},
    {"CapDrop", &STRSLICE},       {"CgroupnsMode", &STRING},      {"Dns", &STRINGS},
    {"DnsOptions", &STRINGS},     {"DnsSearch", &STRINGS},        {"ExtraHosts", &STRINGS},
    {"GroupAdd", &STRINGS},       {"IpcMode", &STRING},           {"Cgroup", &STRING},
    {"Links", &STRINGS},          {"OomScoreAdj", &INT},          {"PidMode", &STRING},
    {"Privileged", &BOOL},        {"PublishAllPorts", &BOOL},     {"ReadonlyRootfs", &BOOL},
    {"SecurityOpt", &STRINGS},    {"StorageOpt", &STRING_MAP},    {"Tmpfs", &STRING_MAP},
    {"UTSMode", &STRING},         {"UsernsMode", &STRING},        {"ShmSize", &INT64},
    {"Sysctls", &STRING_MAP},     {"Runtime", &STRING},           {"Isolation", &STRING},
    {"CpuShares", &INT64},        {"Memory", &INT64},             {"NanoCpus", &INT64},
    {"CgroupParent", &STRING},    {"BlkioWeight", &UINT16},       {"CpuPeriod", &INT64},
    {"CpuQuota", &INT64},         {"CpuRealtimePeriod", &INT64},  {"CpuRealtimeRuntime", &INT64},
    {"CpusetCpus", &STRING},      {"CpusetMems", &STRING},        {"Devices", &DEVICES},
    {"DeviceCgroupRules", &STRINGS}, {"DeviceRequests", &REQUESTS}, {"MemoryReservation", &INT64},
    {"MemorySwap", &INT64},       {"MemorySwappiness", &INT64},   {"OomKillDisable", &BOOL},
    {"PidsLimit", &INT64},        {"Ulimits", &ULIMITS},          {"Mounts", &MOUNTS},
    {"MaskedPaths", &STRINGS},    {"ReadonlyPaths", &STRINGS},    {"Init", &BOOL},
};
constexpr Type HOST_CONFIG{Type::record, "container.HostConfig", nullptr, HOST_MEMBERS};

constexpr Member IPAM_ENDPOINT_MEMBERS[] = {
    {"IPv4Address", &STRING}, {"IPv6Address", &STRING}, {"LinkLocalIPs", &STRINGS}};
constexpr Type IPAM_ENDPOINT{Type::record, "network.EndpointIPAMConfig", nullptr, IPAM_ENDPOINT_MEMBERS};
constexpr Member ENDPOINT_MEMBERS[] = {
    {"IPAMConfig", &IPAM_ENDPOINT}, {"Links", &STRINGS},       {"Aliases", &STRINGS},    {"MacAddress", &STRING},
    {"DriverOpts", &STRING_MAP},    {"NetworkID", &STRING},    {"EndpointID", &STRING},  {"Gateway", &STRING},
    {"IPAddress", &STRING},         {"IPPrefixLen", &INT},     {"IPv6Gateway", &STRING}, {"GlobalIPv6Address", &STRING},
    {"GlobalIPv6PrefixLen", &INT},  {"DNSNames", &STRINGS}};
constexpr Type ENDPOINT{Type::record, "network.EndpointSettings", nullptr, ENDPOINT_MEMBERS};
// The keys are free and are not checked. Each value must be an endpoint record or null.
constexpr Type ENDPOINTS{Type::map, "map[string]*network.EndpointSettings", &ENDPOINT};
constexpr Member NETWORKING_MEMBERS[] = {{"EndpointsConfig", &ENDPOINTS}};
constexpr Type NETWORKING{Type::record, "network.NetworkingConfig", nullptr, NETWORKING_MEMBERS};

// The container's own members lie flat at the top of the body, with HostConfig and
// NetworkingConfig as nested records beside them.
constexpr Member CREATE_MEMBERS[] = {
    {"Hostname", &STRING},     {"Domainname", &STRING},   {"User", &STRING},          {"AttachStdin", &BOOL},
    {"AttachStdout", &BOOL},   {"AttachStderr", &BOOL},   {"ExposedPorts", &PORT_SET}, {"Tty", &BOOL},
    {"OpenStdin", &BOOL},      {"StdinOnce", &BOOL},      {"Env", &STRINGS},          {"Cmd", &STRSLICE},
    {"Healthcheck", &HEALTH},  {"ArgsEscaped", &BOOL},    {"Image", &STRING},         {"Volumes", &EMPTY_SET},
    {"WorkingDir", &STRING},   {"Entrypoint", &STRSLICE}, {"NetworkDisabled", &BOOL}, {"MacAddress", &STRING},
    {"OnBuild", &STRINGS},     {"Labels", &STRING_MAP},   {"StopSignal", &STRING},    {"StopTimeout", &INT},
    {"Shell", &STRSLICE},      {"HostConfig", &HOST_CONFIG}, {"NetworkingConfig", &NETWORKING}};
constexpr Type CREATE{Type::record, "container.CreateRequest", nullptr, CREATE_MEMBERS};

constexpr Member IPAM_CONFIG_MEMBERS[] = {
    {"Subnet", &STRING}, {"IPRange", &STRING}, {"Gateway", &STRING}, {"AuxiliaryAddresses", &STRING_MAP}};
constexpr Type IPAM_CONFIG{Type::record, "network.IPAMConfig", nullptr, IPAM_CONFIG_MEMBERS};
constexpr Type IPAM_CONFIGS{Type::list, "[]network.IPAMConfig", &IPAM_CONFIG};
constexpr Member IPAM_MEMBERS[] = {{"Driver", &STRING}, {"Options", &STRING_MAP}, {"Config", &IPAM_CONFIGS}};
constexpr Type IPAM{Type::record, "network.IPAM", nullptr, IPAM_MEMBERS};
constexpr Member CONFIG_FROM_MEMBERS[] = {{"Network", &STRING}};
constexpr Type CONFIG_FROM{Type::record, "network.ConfigReference", nullptr, CONFIG_FROM_MEMBERS};
constexpr Member NETWORK_MEMBERS[] = {
    {"Name", &STRING},       {"CheckDuplicate", &BOOL}, {"Driver", &STRING},     {"Scope", &STRING},
    {"EnableIPv4", &BOOL},   {"EnableIPv6", &BOOL},     {"IPAM", &IPAM},         {"Internal", &BOOL},
    {"Attachable", &BOOL},   {"Ingress", &BOOL},        {"ConfigOnly", &BOOL},   {"ConfigFrom", &CONFIG_FROM},
    {"Options", &STRING_MAP}, {"Labels", &STRING_MAP}};
constexpr Type NETWORK{Type::record, "network.CreateRequest", nullptr, NETWORK_MEMBERS};

constexpr Member VOLUME_MEMBERS[] = {
    {"Name", &STRING}, {"Driver", &STRING}, {"DriverOpts", &STRING_MAP}, {"Labels", &STRING_MAP}};
constexpr Type VOLUME{Type::record, "volume.CreateOptions", nullptr, VOLUME_MEMBERS};

// How the decoder names a value it cannot store: its JSON kind, and for a number that does not
// fit an integer type the number too.
std::string value_name(const json& v) {
    switch (v.type()) {
        case json::value_t::boolean: return "bool";
        case json::value_t::string: return "string";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        // Covers signed, unsigned and floating numbers. Null would land here too, but
        // Walk::value() returns on null before it asks for a name, and the strslice loop skips
        // null entries.
        default: return "number";
    }
}

// Whether a number can be stored in the integer type t. The unsigned case is asked first because
// the library's is_number_integer() is true for unsigned values as well. 70000 for a uint16 fails
// on 70000 <= 65535, and -1 for a uint fails on -1 >= 0.
bool fits(const json& v, const Type& t) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= t.max;
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // A negative number must skip the upper comparison: -5 cast to unsigned becomes
        // 18446744073709551611, which is above INT64_MAX, and a valid int64 would be refused.
        return n >= t.min && (n < 0 || static_cast<std::uint64_t>(n) <= t.max);
    }
    // A floating number fits no integer type, even one with a whole value: the parser keeps 1.0
    // and 1e3 as floating, so they are refused like 1.5.
    return false;
}

// Goes through a JSON value and its Type side by side. record() looks up the members and hands
// each to value(), which calls itself for the entries of lists and maps and record() for nested
// objects. The first refusal ends the walk and is passed up unchanged; an empty result means that
// all the listed members fit. The object holds no state, so the place reached travels in the
// arguments.
class Walk {
public:
    // Checks the listed members of an object. The path is the dotted way from the body to this
    // record, empty at the top. For {"HostConfig": {"Memory": "1g"}} the outer call passes
    // "HostConfig" down, the inner one makes "HostConfig.Memory", and the text ends in "Go struct
    // field HostConfig.HostConfig.Memory of type int64": first the struct's name, then the path.
    std::optional<std::string> record(const json& v, const Type& t, const std::string& path) {
        // Matters for the top-level body, which is passed in directly: one that is no object is
        // not refused here. For nested records value() has already refused it.
        if (!v.is_object()) return std::nullopt;
        // The struct's name without its package: "container.HostConfig" gives "HostConfig". With
        // no dot, rfind() gives npos, npos + 1 wraps to 0 and the whole name is kept.
        std::string_view name = t.go.substr(t.go.rfind('.') + 1);
        // The loop follows the table and not the body, so the same body gives the same refusal
        // whatever the order of its members, and unknown members are never looked at.
        for (const auto& m : t.members) {
            auto it = v.find(m.key);
            if (it == v.end()) continue;
            std::string at = path.empty() ? std::string(m.key) : fmt::format("{}.{}", path, m.key);
            if (auto why = value(*it, *m.type, name, at)) return why;
        }
        return std::nullopt;
    }

private:
    // The in argument is the struct that holds the member, and type is what was expected at the
    // point of failure, which for an entry of a list or map is the entry's type and not the
    // member's.
    static std::string refuse(std::string value, std::string_view in, const std::string& path, std::string_view type) {
        return fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value, in, path, type);
    }

    // Checks one value against its type. The in and path arguments stay the same for the entries
    // of a list or map, so the refusal names the member but no index or key. For "Env": ["A=1", 5]
    // the second entry fails as "cannot unmarshal number into Go struct field CreateRequest.Env of
    // type string".
    std::optional<std::string> value(const json& v, const Type& t, std::string_view in, const std::string& path) {
        if (v.is_null()) return std::nullopt;  // null leaves any member at its zero value
        switch (t.kind) {
            case Type::boolean:
                if (!v.is_boolean()) return refuse(value_name(v), in, path, t.go);
                return std::nullopt;
            case Type::text:
                if (!v.is_string()) return refuse(value_name(v), in, path, t.go);
                return std::nullopt;
            case Type::integer:
                // Two different refusals: a value that is no number is named by its kind, while a
                // number that does not fit is quoted, as in "number 70000" for a BlkioWeight.
                if (!v.is_number()) return refuse(value_name(v), in, path, t.go);
                if (!fits(v, t)) return refuse("number " + v.dump(), in, path, t.go);
                return std::nullopt;
            case Type::strslice:
                // A single text is accepted in place of a list, so both "Cmd": "ls" and "Cmd":
                // ["ls"] pass.
                if (v.is_string()) return std::nullopt;
                if (!v.is_array()) return refuse(value_name(v), in, path, t.go);
                // The entries are checked in place because this kind has no element type. A null
                // entry passes, as it does in other lists.
                for (const auto& e : v)
                    if (!e.is_null() && !e.is_string()) return refuse(value_name(e), in, path, STRING.go);
                return std::nullopt;
            case Type::list:
                if (!v.is_array()) return refuse(value_name(v), in, path, t.go);
                // Nested lists need nothing more: for "[][]string" the element is itself a list
                // and comes back to this case.
                for (const auto& e : v)
                    if (auto why = value(e, *t.element, in, path)) return why;
                return std::nullopt;
            case Type::map:
                if (!v.is_object()) return refuse(value_name(v), in, path, t.go);
                // Only the values are checked, and the key is left out of the path. A number as
                // HostPort under "80/tcp" is reported at
                // PortBinding.HostConfig.PortBindings.HostPort, with no trace of "80/tcp".
                for (const auto& [_, e] : v.items())
                    if (auto why = value(e, *t.element, in, path)) return why;
                return std::nullopt;
            case Type::record:
                // This check cannot be left to record(), which returns without a refusal when it
                // is given something other than an object.
                if (!v.is_object()) return refuse(value_name(v), in, path, t.go);
                return record(v, t, path);
        }
        // Each kind returns within the switch. This line gives the function a result for a kind
        // value outside the enumeration.
        return std::nullopt;
    }
};

// The cast is needed where char is signed: the bytes of a UTF-8 letter would be negative, compare
// below 0x20 and be taken for control characters.
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool has_control(std::string_view s) { return std::ranges::any_of(s, control); }

bool address(std::string_view s) { return network::parse_ip4(s) || network::parse_ip6(s); }

// Letters, digits, "-", "_" and "." in labels of at most 63 bytes: what a hosts or resolv.conf
// line can hold as one name.
bool host_name(std::string_view s) {
    // An empty name, one longer than 255 bytes, and one with a leading "-" or "." are refused
    // before the letters are looked at. A leading "-" could be read as an option.
    if (s.empty() || s.size() > 255 || s.front() == '-' || s.front() == '.') return false;
    std::size_t label = 0;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
        // Counts the bytes since the last dot. The 64th byte in a row without a dot makes label 64
        // and refuses the name.
        label = c == '.' ? 0 : label + 1;
        if (label > 63) return false;
    }
    return true;
}

// The text entries of a list, in their order. Anything else gives an empty list, so the callers
// need no test for a missing member, and null entries, which the type check lets pass, are
// dropped.
std::vector<std::string> texts(const json& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& e : v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

}  // namespace

// Splits one extra host into its name and address and checks both. "db=host-gateway" has its "="
// at 2, giving "db" and "host-gateway". bad_value() calls it just for the error, so whatever is
// accepted here is also what passes the check of the body.
Result<std::pair<std::string, std::string>> extra_host(std::string_view entry) {
    // "name:address" or "name=address"; an IPv6 address holds colons but never "=".
    std::size_t at = entry.find('=');
    // The colon is tried after "=" has failed, and it is the first colon that counts: a host name
    // holds none, so further colons belong to an IPv6 address.
    if (at == std::string_view::npos) at = entry.find(':');
    if (at == std::string_view::npos || !host_name(entry.substr(0, at)))
        return bad(fmt::format("bad format for add-host: {}", util::debug_quote(entry)));
    std::string_view addr = entry.substr(at + 1);
    // Takes the brackets off an address written as "[...]". The size test leaves "[]" as it is,
    // which the next check then refuses.
    if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    // "host-gateway" is a word and not an address. It is returned as it stands, so whoever uses
    // the result has to put an address in its place.
    if (addr != "host-gateway" && !address(addr))
        return bad(fmt::format("invalid IP address in add-host: {}", util::debug_quote(addr)));
    return std::pair{std::string(entry.substr(0, at)), std::string(addr)};
}

// The reason to refuse a "user[:group]" text, or nothing when it is acceptable. "1000:4294967295"
// splits into "1000", which passes, and "4294967295", which is above the limit and refuses the
// whole text.
std::optional<std::string> bad_user(std::string_view user) {
    // The runtime reads the id 4294967295 as "leave unchanged", which would keep root.
    std::string_view name = user.substr(0, user.find(':'));
    // A name shorter than the whole text means that a colon was found. Without one the group stays
    // empty, and the loop skips it.
    std::string_view group = name.size() < user.size() ? user.substr(name.size() + 1) : std::string_view();
    for (std::string_view id : {name, group}) {
        // Only parts made of digits are judged by range. A name such as "postgres" is passed over,
        // as this function does not look it up.
        if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
        auto n = util::parse_u64(id);
        // Digits that do not parse as a 64-bit number are refused together with the ones out of
        // range.
        if (!n || *n > 4294967294u)
            return fmt::format("invalid user {}: uids and gids must be in range 0-4294967294", util::debug_quote(user));
    }
    if (has_control(user)) return fmt::format("invalid user {}", util::debug_quote(user));
    return std::nullopt;
}

// An environment entry is handed to a process as a NUL-terminated string, so a NUL inside would
// cut it short. JSON can carry one as an escaped character, and std::string keeps it, which is why
// the search can find it.
std::optional<std::string> bad_env(const json& env) {
    for (const auto& e : texts(env))
        if (e.find('\0') != std::string::npos)
            return fmt::format("invalid environment variable: {}", util::debug_quote(e));
    return std::nullopt;
}

// Checks what the members say, where wrong_type() checks their types. A member of another type is
// skipped here and not refused, so this check does not replace the other one. The first bad value
// ends it.
std::optional<std::string> bad_value(const json& body) {
    // With no HostConfig this is the shared null value, and each later lookup in it gives null
    // again and so an empty list.
    const json& hc = member(body, "HostConfig");
    if (const json& u = member(body, "User"); u.is_string())
        if (auto why = bad_user(u.get_ref<const std::string&>())) return why;
    if (auto why = bad_env(member(body, "Env"))) return why;
    for (const char* key : {"Hostname", "Domainname"})
        if (const json& h = member(body, key); h.is_string() && has_control(h.get_ref<const std::string&>()))
            return fmt::format("invalid {}: {}", key, util::debug_quote(h.get_ref<const std::string&>()));
    for (const auto& e : texts(member(hc, "ExtraHosts")))
        if (auto h = extra_host(e); !h) return h.error().text();
    // Name servers have to be literal addresses; a host name is refused.
    for (const auto& d : texts(member(hc, "Dns")))
        if (!address(d)) return fmt::format("invalid IP address in dns: {}", util::debug_quote(d));
    // A lone "." is compared on its own because host_name() refuses a name that starts with a dot.
    for (const auto& d : texts(member(hc, "DnsSearch")))
        if (d != "." && !host_name(d)) return fmt::format("invalid domain in dns-search: {}", util::debug_quote(d));
    // An option becomes one word of a resolv.conf line: a space would split it in two, "#" and ";"
    // introduce comments there, and a line break would begin a new line.
    for (const auto& d : texts(member(hc, "DnsOptions")))
        if (d.empty() || has_control(d) || d.find_first_of(" #;") != std::string::npos)
            return fmt::format("invalid dns-option: {}", util::debug_quote(d));
    return std::nullopt;
}

// The entry to the type tables: the kind of body picks the root record, with anything other than
// container or network taken as a volume, and the walk starts with an empty path. The result is
// the full text for the client, or nothing when the types fit.
std::optional<std::string> wrong_type(const json& body, Body kind) {
    const Type& root = kind == Body::container ? CREATE : kind == Body::network ? NETWORK : VOLUME;
    auto why = Walk().record(body, root, "");
    if (why) return "invalid JSON: " + *why;
    return std::nullopt;
}

}  // namespace zarv::daemon::api
