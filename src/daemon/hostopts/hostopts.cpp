/*
 * Turns a container's stored JSON host options into tab-separated lines, checking each option as
 * it goes. guest_lines hands one shared list to five builders in a fixed order, and the first
 * error ends the run with no lines returned. The builders look keys up through member, so an
 * absent section adds nothing of its own, while a bad entry inside a section is refused with a
 * message for the client. Tabs and newlines delimit the output, so free text is checked for them
 * before it is appended. check_device_requests and inspect stand apart from that path and read the
 * JSON directly.
 */
#include "daemon/hostopts/hostopts.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "util/text.hpp"

namespace zarv::daemon::hostopts {

namespace {

constexpr std::uint64_t NOFILE_DEFAULT = 1048576;

// The position of a name is the number sent in the rlimit line and matches Linux's common RLIMIT_
// numbering (cpu 0, nofile 7, rttime 15), so the order must not change.
constexpr std::array<std::string_view, 16> RLIMITS = {
    "cpu", "fsize", "data", "stack", "core", "rss", "nproc", "nofile",
    "memlock", "as", "locks", "sigpending", "msgqueue", "nice", "rtprio", "rttime",
};

// Gives null for a non-object as well as for a missing key, so callers can probe array elements of
// any type. The pointer refers into obj and lasts only as long as obj is unchanged.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The replace handler substitutes U+FFFD for invalid UTF-8; the default handler would throw while
// a message or value is being built.
std::string compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A negative number means no limit and becomes UINT64_MAX, so -1 compares above every finite
// limit. A missing value, a fraction or a string counts as 0.
std::uint64_t limit_of(const nlohmann::json* v) {
    if (!v) return 0;
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and
    // those above INT64_MAX would not survive the signed read.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        return n < 0 ? UINT64_MAX : static_cast<std::uint64_t>(n);
    }
    return 0;
}

bool has_tab_or_newline(std::string_view s) { return s.find_first_of("\t\n") != std::string_view::npos; }

using Lines = std::vector<std::string>;
// The options come with a create request: what they get wrong is the request's fault.
std::unexpected<util::Error> refuse(std::string message) {
    return util::fail(util::Kind::invalid_input, std::move(message));
}

// Emits one rlimit line per entry, plus a default for open files when no entry sets it. An entry
// that is no object, or has no string name, ends up with an empty name and is refused.
util::Result<void> ulimits(const nlohmann::json& opts, Lines& out) {
    bool nofile = false;
    if (const auto* arr = member(opts, "Ulimits"); arr && arr->is_array()) {
        for (const auto& u : *arr) {
            const auto* name = member(u, "Name");
            std::string n = name && name->is_string() ? name->get<std::string>() : std::string();
            // The table size, 16, serves as the "not found" mark, since valid indexes stop at 15.
            std::size_t number = RLIMITS.size();
            for (std::size_t i = 0; i < RLIMITS.size(); ++i)
                if (RLIMITS[i] == n) number = i;
            if (number == RLIMITS.size()) return refuse(fmt::format("invalid ulimit type: {}", n));
            const auto* soft = member(u, "Soft");
            const auto* hard = member(u, "Hard");
            std::uint64_t s = limit_of(soft), h = limit_of(hard);
            // A missing hard limit counts as 0, so a soft limit of 1024 alone is refused as "1024
            // > null". Soft -1 with hard 1024 is refused too, because -1 has become the largest
            // value.
            if (h < s)
                return refuse(fmt::format("ulimit soft limit must be less than or equal to hard limit: {} > {}",
                                        soft ? compact(*soft) : "null", hard ? compact(*hard) : "null"));
            // 7 is the index of "nofile" in RLIMITS; the flag suppresses the default line below.
            if (number == 7) nofile = true;
            out.push_back(fmt::format("rlimit\t{}\t{}\t{}", number, s, h));
        }
    }
    if (!nofile) out.push_back(fmt::format("rlimit\t7\t{}\t{}", NOFILE_DEFAULT, NOFILE_DEFAULT));
    return {};
}

bool sysctl_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@+-.:_").find(c) != std::string_view::npos;
}

// Checks each kernel parameter's name, then sorts it by the namespace it belongs to; a name
// outside the ipc, uts and net groups is refused, as it is not confined to a namespace of the
// container.
util::Result<void> sysctls(const nlohmann::json& opts, bool host_network, Lines& out) {
    const auto* obj = member(opts, "Sysctls");
    if (!obj || !obj->is_object()) return {};
    for (const auto& [key, v] : obj->items()) {  // nlohmann keeps object members in key order
        std::string value = v.is_string() ? v.get<std::string>() : compact(v);
        if (key.empty()) return refuse(fmt::format("invalid sysctl {}", util::debug_quote(key)));
        // Two spellings are derived: dotted for matching names, path for the output line.
        // "net.ipv4.ip_forward" gives the path "net/ipv4/ip_forward".
        std::string dotted = key, path = key;
        for (char& c : dotted)
            if (c == '/') c = '.';
        // A key already written with slashes keeps its dots, which may belong to an interface
        // name: in "net/ipv4/conf/eth0.1/forwarding" the segment "eth0.1" must stay whole.
        if (key.find('/') == std::string::npos)
            for (char& c : path)
                if (c == '.') c = '/';
        bool ok = true;
        // Empty, "." and ".." segments are refused so that the path cannot climb or collapse:
        // "net..x" becomes "net//x" and fails here.
        for (auto seg : util::split(path, '/'))
            if (seg.empty() || seg == "." || seg == "..") ok = false;
        // The character check runs on dotted, where slashes are already dots, so "/" need not be
        // in the allowed set. It also keeps tabs and newlines out of the path field.
        for (char c : dotted)
            if (!sysctl_char(c)) ok = false;
        if (!ok) return refuse(fmt::format("invalid sysctl {}", util::debug_quote(key)));
        static constexpr std::string_view IPC[] = {"kernel.msgmax", "kernel.msgmnb", "kernel.msgmni",
                                                   "kernel.sem", "kernel.shmall", "kernel.shmmax",
                                                   "kernel.shmmni", "kernel.shm_rmid_forced"};
        std::string ns;
        if (std::find(std::begin(IPC), std::end(IPC), dotted) != std::end(IPC) || dotted.starts_with("fs.mqueue.")) {
            ns = "ipc";
        } else if (dotted == "kernel.hostname") {
            return refuse(fmt::format("sysctl {} is not allowed as it conflicts with the OCI \"hostname\" field",
                                    util::debug_quote(dotted)));
        } else if (dotted == "kernel.domainname") {
            ns = "uts";
        } else if (dotted.starts_with("net.")) {
            // With a shared network namespace the setting would change the VM's own network, not
            // just the container's.
            if (host_network)
                return refuse(fmt::format("sysctl {} not allowed in host network namespace", util::debug_quote(dotted)));
            ns = "net";
        } else {
            return refuse(fmt::format("sysctl {} is not in a separate kernel namespace", util::debug_quote(dotted)));
        }
        // The name was covered by the character check, but the value is free text and could
        // otherwise split the line or add a field.
        if (has_tab_or_newline(value)) return refuse(fmt::format("invalid value for sysctl {}", util::debug_quote(key)));
        out.push_back(fmt::format("sysctl\t{}\t{}\t{}", ns, path, value));
    }
    return {};
}

// Only a whole ".." segment is refused, so "/dev/..x" passes. The absolute-path test comes first,
// which also covers an empty path.
util::Result<void> check_device_path(const std::string& p) {
    if (p.empty() || p[0] != '/') return refuse(fmt::format("{} is not an absolute path", p));
    bool dotdot = false;
    for (auto seg : util::split(p, '/'))
        if (seg == "..") dotdot = true;
    if (has_tab_or_newline(p) || dotdot) return refuse(fmt::format("invalid device path {}", util::debug_quote(p)));
    return {};
}

// A missing container path falls back to the host path and missing permissions to "rwm", so
// {"PathOnHost": "/dev/fuse"} gives the fields /dev/fuse, /dev/fuse and rwm. A missing host path
// stays empty and fails the path check.
util::Result<void> devices(const nlohmann::json& opts, Lines& out) {
    const auto* arr = member(opts, "Devices");
    if (!arr || !arr->is_array()) return {};
    for (const auto& d : *arr) {
        auto text = [&](const char* key) {
            const auto* v = member(d, key);
            return v && v->is_string() ? v->get<std::string>() : std::string();
        };
        std::string host = text("PathOnHost");
        std::string inside = text("PathInContainer");
        if (inside.empty()) inside = host;
        std::string perms = text("CgroupPermissions");
        if (perms.empty()) perms = "rwm";
        if (auto r = check_device_path(host); !r) return r;
        if (auto r = check_device_path(inside); !r) return r;
        if (!valid_perms(perms)) return refuse(fmt::format("invalid device mode: {}", perms));
        out.push_back(fmt::format("device\t{}\t{}\t{}", host, inside, perms));
    }
    return {};
}

// Accepts "*" or a decimal number that fits 32 bits.
bool device_number(std::string_view s) {
    if (s == "*") return true;
    // Ten digits are enough for 4294967295 and keep the sum far below 64-bit overflow; the final
    // comparison then turns away 4294967296 and above.
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + std::uint64_t(c - '0');
    }
    return n <= UINT32_MAX;
}

// A rule has three space-separated fields: type, major:minor, permissions. "c 10:* rwm" becomes a
// devrule line with the fields c, 10, * and rwm.
util::Result<void> device_rules(const nlohmann::json& opts, Lines& out) {
    const auto* v = member(opts, "DeviceCgroupRules");
    if (!v) return {};
    for (const auto& rule : strings(*v)) {
        auto fields = util::split(rule, ' ');
        bool ok = fields.size() == 3 && (fields[0] == "a" || fields[0] == "b" || fields[0] == "c");
        // Holds views into rule, declared outside the block because the output line needs them
        // after the check.
        std::vector<std::string_view> mm;
        if (ok) {
            mm = util::split(fields[1], ':');
            ok = mm.size() == 2 && device_number(mm[0]) && device_number(mm[1]) && valid_perms(fields[2]);
        }
        if (!ok) return refuse(fmt::format("invalid device cgroup format '{}'", rule));
        out.push_back(fmt::format("devrule\t{}\t{}\t{}\t{}", fields[0], mm[0], mm[1], fields[2]));
    }
    return {};
}

// Group names or ids are passed on as written; just the empty string and the characters ":", tab
// and newline are refused.
util::Result<void> groups(const nlohmann::json& opts, Lines& out) {
    const auto* v = member(opts, "GroupAdd");
    if (!v) return {};
    for (const auto& g : strings(*v)) {
        if (g.empty() || g.find_first_of(":\t\n") != std::string::npos)
            return refuse(fmt::format("invalid group {}", util::debug_quote(g)));
        out.push_back("group\t" + g);
    }
    return {};
}

}  // namespace

util::Result<std::vector<std::string>> guest_lines(const nlohmann::json& opts, bool host_network) {
    // Builders append as they go, so after an error out may be partly filled; ZARV_TRY returns the
    // error and the list is dropped.
    Lines out;
    ZARV_TRY(ulimits(opts, out));
    ZARV_TRY(sysctls(opts, host_network, out));
    ZARV_TRY(devices(opts, out));
    ZARV_TRY(device_rules(opts, out));
    ZARV_TRY(groups(opts, out));
    return out;
}

// Order is free and letters may repeat: "mr" passes, while "" and "rwx" do not.
bool valid_perms(std::string_view perms) {
    if (perms.empty() || perms.size() > 3) return false;
    for (char c : perms)
        if (c != 'r' && c != 'w' && c != 'm') return false;
    return true;
}

// Elements of an array that are not strings are skipped without an error.
std::vector<std::string> strings(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const auto& e : value)
            if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

// Any non-empty request list is refused, and the message describes its first entry. Capabilities
// of [["gpu"]] print as [["gpu"]], the outer brackets coming from the format text and the inner
// ones from the dumped element.
std::optional<std::string> check_device_requests(const nlohmann::json& host_config) {
    const auto* reqs = member(host_config, "DeviceRequests");
    if (!reqs || !reqs->is_array() || reqs->empty()) return std::nullopt;
    const auto& first = (*reqs)[0];
    const auto* drv = member(first, "Driver");
    std::string driver = drv && drv->is_string() ? drv->get<std::string>() : std::string();
    std::string caps;
    if (const auto* c = member(first, "Capabilities"); c && c->is_array())
        for (const auto& e : *c) {
            if (!caps.empty()) caps += ' ';
            caps += compact(e);
        }
    return fmt::format("could not select device driver {} with capabilities: [{}]: Zarv does not support GPUs or "
                       "other device requests",
                       util::debug_quote(driver), caps);
}

nlohmann::json inspect(const nlohmann::json& opts, std::string_view name) {
    // A stored null is treated like an absent member, so "Ulimits": null also shows as an empty
    // array.
    if (opts.is_object())
        if (auto it = opts.find(std::string(name)); it != opts.end() && !it->is_null()) return *it;
    if (name == "Ulimits" || name == "Devices") return nlohmann::json::array();
    return nullptr;
}

}  // namespace zarv::daemon::hostopts
