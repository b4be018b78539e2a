// Readers of Docker host-configuration values.
#include <algorithm>
#include <array>

#include "daemon/api/request.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

using engine::Error;
using engine::Result;
using engine::fail;

namespace {

auto bad(std::string m) { return fail(Error::bad_request(std::move(m))); }

// Names without "SIG", in capitals, as parse_signal() looks them up. The numbers are Linux's and
// must not be taken from the host's headers: SIGUSR1 is 10 here but 30 on macOS. Some numbers have
// two names, such as CHLD and CLD for 17.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 34> SIGNALS{{
    {"HUP", 1},     {"INT", 2},     {"QUIT", 3},    {"ILL", 4},    {"TRAP", 5},    {"ABRT", 6},   {"IOT", 6},
    {"BUS", 7},     {"FPE", 8},     {"KILL", 9},    {"USR1", 10},  {"SEGV", 11},   {"USR2", 12},  {"PIPE", 13},
    {"ALRM", 14},   {"TERM", 15},   {"STKFLT", 16}, {"CHLD", 17},  {"CLD", 17},    {"CONT", 18},  {"STOP", 19},
    {"TSTP", 20},   {"TTIN", 21},   {"TTOU", 22},   {"URG", 23},   {"XCPU", 24},   {"XFSZ", 25},  {"VTALRM", 26},
    {"PROF", 27},   {"WINCH", 28},  {"IO", 29},     {"POLL", 29},  {"PWR", 30},    {"SYS", 31},
}};

// The position of a name is its Linux capability number and so its bit in the sets below: CHOWN is
// bit 0 and NET_ADMIN bit 12. Entries must not be reordered, and a new one goes at the end.
constexpr std::array<std::string_view, 41> CAPS{
    "CHOWN",        "DAC_OVERRIDE",  "DAC_READ_SEARCH", "FOWNER",       "FSETID",        "KILL",
    "SETGID",       "SETUID",        "SETPCAP",         "LINUX_IMMUTABLE", "NET_BIND_SERVICE", "NET_BROADCAST",
    "NET_ADMIN",    "NET_RAW",       "IPC_LOCK",        "IPC_OWNER",    "SYS_MODULE",    "SYS_RAWIO",
    "SYS_CHROOT",   "SYS_PTRACE",    "SYS_PACCT",       "SYS_ADMIN",    "SYS_BOOT",      "SYS_NICE",
    "SYS_RESOURCE", "SYS_TIME",      "SYS_TTY_CONFIG",  "MKNOD",        "LEASE",         "AUDIT_WRITE",
    "AUDIT_CONTROL", "SETFCAP",      "MAC_OVERRIDE",    "MAC_ADMIN",    "SYSLOG",        "WAKE_ALARM",
    "BLOCK_SUSPEND", "AUDIT_READ",   "PERFMON",         "BPF",          "CHECKPOINT_RESTORE",
};

// Bits 0 to 40, one for each entry of CAPS. It has to grow together with that list, or "ALL" would
// leave the new capability out.
constexpr std::uint64_t ALL_CAPS = 0x1FFFFFFFFFFull;

// The set a container starts from before its own lists are applied. A name that is not in CAPS
// would add nothing and raise no error, so the spelling has to match.
std::uint64_t default_caps() {
    std::uint64_t set = 0;
    for (std::string_view name : {"CHOWN", "DAC_OVERRIDE", "FOWNER", "FSETID", "KILL", "SETGID", "SETUID", "SETPCAP",
                                  "NET_BIND_SERVICE", "NET_RAW", "SYS_CHROOT", "MKNOD", "AUDIT_WRITE", "SETFCAP"})
        for (std::size_t i = 0; i < CAPS.size(); ++i)
            if (CAPS[i] == name) set |= 1ull << i;
    return set;
}

// The bits of one entry, whatever its case and with or without "CAP_". " cap_net_admin " is
// trimmed, raised to "CAP_NET_ADMIN", cut to "NET_ADMIN", found at 12 and gives 0x1000. "ALL" is
// compared after the cut, so "CAP_ALL" works too.
Result<std::uint64_t> cap_bits(std::string_view entry) {
    std::string name(util::trim(entry));
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string_view n = name;
    if (n.starts_with("CAP_")) n.remove_prefix(4);
    if (n == "ALL") return ALL_CAPS;
    for (std::size_t i = 0; i < CAPS.size(); ++i)
        if (CAPS[i] == n) return 1ull << i;
    return bad(fmt::format("unknown capability: {}", util::debug_quote(entry)));
}

// A decimal number that fits a signed 64-bit one, with one optional sign.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        // Tested before multiplying: with v at most 922337203685477580, v * 10 + 9 still fits in
        // 64 unsigned bits, so the exact limit can be tested after the loop.
        if (v > (std::uint64_t(1) << 63) / 10) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The negative side reaches one further: 9223372036854775808 passes with a "-" and is refused
    // without.
    if (v > (std::uint64_t(1) << 63) - (neg ? 0 : 1)) return std::nullopt;
    // Negated while still unsigned, because the lowest value has no positive counterpart in a
    // signed 64-bit number.
    return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// A small decimal number after an optional "+".
std::optional<std::uint64_t> small_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    // At most four digits, and nothing but digits, so std::stoull has no input it could throw on.
    if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoull(std::string(s));
}

}  // namespace

// One text counts as a list of one. Nothing is returned for a value that is neither text nor list,
// which lets a caller tell it from an empty list; entries that are not text are dropped.
std::optional<std::vector<std::string>> strings(const nlohmann::json& value) {
    if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : value)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Reads a number first and a name after that. "sigterm" is raised to "SIGTERM", loses "SIG" and is
// found as 15; "9" is taken as it is.
Result<std::uint32_t> parse_signal(std::string_view text) {
    if (auto n = parse_i64(text)) {
        if (*n == 0) return bad(fmt::format("Invalid signal: {}", text));
        // 32 and 33 are left out because the C library on Linux keeps them for its threads.
        if ((*n >= 1 && *n <= 31) || (*n >= 34 && *n <= 64)) return static_cast<std::uint32_t>(*n);
        return bad(fmt::format("the linux daemon does not support signal {}", *n));
    }
    std::string up(text);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string_view name = up;
    if (name.size() >= 3 && name.starts_with("SIG")) name.remove_prefix(3);
    for (auto [n, v] : SIGNALS)
        if (n == name) return v;
    if (name == "RTMIN") return 34u;
    // The two real-time forms meet without overlapping: RTMIN+1 to RTMIN+15 give 35 to 49, and
    // RTMAX-14 to RTMAX-1 give 50 to 63.
    if (name.starts_with("RTMIN+"))
        if (auto n = small_number(name.substr(6)); n && *n >= 1 && *n <= 15) return static_cast<std::uint32_t>(34 + *n);
    if (name == "RTMAX") return 64u;
    if (name.starts_with("RTMAX-"))
        if (auto n = small_number(name.substr(6)); n && *n >= 1 && *n <= 14) return static_cast<std::uint32_t>(64 - *n);
    return bad(fmt::format("Invalid signal: {}", text));
}

// For callers that cannot report an error: a text that names no signal counts as 15, SIGTERM.
std::uint32_t signal(std::string_view text) { return parse_signal(text).value_or(15); }

// The capability set of a container, where 0 means that neither list asks for anything and the
// default is left to the reader of the value. An unknown name in either list fails the whole
// request.
Result<std::uint64_t> caps_from(const nlohmann::json& host_config) {
    auto list = [&](const char* key) {
        if (!host_config.is_object() || !host_config.contains(key)) return std::vector<std::string>();
        return strings(host_config[key]).value_or(std::vector<std::string>());
    };
    auto add = list("CapAdd"), drop = list("CapDrop");
    if (add.empty() && drop.empty()) return 0;
    std::uint64_t set = default_caps();
    // Drops come before adds, so that "CapDrop": ["ALL"] with "CapAdd": ["NET_ADMIN"] leaves
    // exactly 0x1000. The other way round, the drop would clear what was added.
    for (const auto& d : drop) {
        auto bits = cap_bits(d);
        if (!bits) return std::unexpected(bits.error());
        set &= ~*bits;
    }
    for (const auto& a : add) {
        auto bits = cap_bits(a);
        if (!bits) return std::unexpected(bits.error());
        set |= *bits;
    }
    // An empty set cannot be returned as 0, which already means that nothing was asked. Bit 63
    // stands for it, far above the last capability at bit 40.
    return set == 0 ? 0x8000000000000000ull : set;
}

// Looks up a member without throwing: a value that is no object, or lacks the key, gives one
// shared null, so lookups can be nested. The result refers into o and must not outlive it.
const nlohmann::json& member(const nlohmann::json& o, std::string_view key) {
    static const nlohmann::json null;
    if (!o.is_object()) return null;
    auto it = o.find(key);
    return it == o.end() ? null : *it;
}

// Nothing for a negative or floating number and for anything that is no number, so callers can
// treat all of these as not given.
std::optional<std::uint64_t> non_negative(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::int64_t signed_of(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
    return 0;
}

// Height first, then width: [24, 80] gives {24, 80}. A zero in either place, as in [0, 0], counts
// as no size.
std::optional<std::pair<std::uint16_t, std::uint16_t>> console_size(const nlohmann::json& value) {
    if (!value.is_array() || value.size() < 2) return std::nullopt;
    auto first = non_negative(value[0]), second = non_negative(value[1]);
    if (!first || !second) return std::nullopt;
    auto h = static_cast<std::uint16_t>(*first);
    auto w = static_cast<std::uint16_t>(*second);
    if (h == 0 || w == 0) return std::nullopt;
    return std::pair{h, w};
}

// Splits a port key: "53/udp" gives 53 and "udp", and "80" has no slash and so becomes 80 with
// "tcp". The protocol is compared in lower case only.
Result<std::pair<std::uint16_t, std::string>> port_key(std::string_view key) {
    std::size_t slash = key.find('/');
    std::string_view port = key.substr(0, slash);
    std::string_view proto = slash == std::string_view::npos ? std::string_view("tcp") : key.substr(slash + 1);
    auto n = util::parse_u64(port);
    if (!n || *n > 65535) return bad(fmt::format("invalid port {}", key));
    if (proto != "tcp" && proto != "udp") return bad(fmt::format("Zarv forwards TCP and UDP ports, not {}", key));
    return std::pair{static_cast<std::uint16_t>(*n), std::string(proto)};
}

}  // namespace zarv::daemon::api
