/*
 * Turns a Docker-format system-call profile into the OCI section for one process, in two steps.
 * compact settles what depends on the architecture and leaves capability conditions in each rule
 * as "caps" and "without"; section later settles those against one capability mask. The parsed
 * compact profile is kept for the life of the process. A second cache maps a section's text to its
 * compiled filter: known looks there, and learn fills it from the file that compiled reads, so
 * learn is of use only once crun has written that file.
 */
#include "runtime/seccomp.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "runtime/oci.hpp"
#include "runtime/paths.hpp"
#include "util/fd.hpp"

namespace agent::runtime::seccomp {

using json = nlohmann::json;
using util::Kind;

namespace {

// The errno of the default answer. redundant drops rules by comparing with it and compact writes
// it out as defaultErrnoRet, so the two uses must agree.
constexpr int EPERM_RET = 1;

// Where Docker's default profile differs from the packaged one, whose users rely on capabilities
// alone: calls it allows only to a holder of a capability (a new user namespace needs none, and in
// it every namespaced capability is had), calls it refuses to everyone (the kernel's keyring is
// not namespaced), and calls it allows that the packaged profile refuses.
struct Gate {
    const char* cap;
    std::vector<std::string> names;
};
const std::vector<Gate>& docker_gates() {
    // Each entry becomes an allow rule of its own, so a call listed twice, as syslog is, is open
    // to a holder of either capability.
    static const std::vector<Gate> gates = {
        {"CAP_SYS_ADMIN", {"clone", "clone3", "fsconfig", "fsmount", "fsopen", "fspick", "mount", "mount_setattr",
                           "move_mount", "open_tree", "sethostname", "setns", "syslog", "umount", "umount2", "unshare"}},
        {"CAP_SYS_PTRACE", {"pidfd_getfd", "process_vm_readv", "process_vm_writev"}},
        {"CAP_SYS_NICE", {"get_mempolicy", "mbind", "set_mempolicy"}},
        {"CAP_SYS_BOOT", {"reboot"}},
        {"CAP_SYSLOG", {"syslog"}},
    };
    return gates;
}
const std::vector<std::string> docker_refuses = {"keyctl", "pivot_root"};
const std::vector<std::string> docker_allows = {"io_pgetevents", "vmsplice"};
// Without CAP_SYS_ADMIN a clone may make no namespace (the flags CLONE_NEWNS, NEWCGROUP, NEWUTS,
// NEWIPC, NEWUSER, NEWPID and NEWNET), and clone3, whose flags a filter cannot see, answers ENOSYS,
// so that the C library falls back to clone.
constexpr std::uint64_t CLONE_NAMESPACES = 0x7E020000;
constexpr int ENOSYS_RET = 38;

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::ranges::find(v, s) != v.end(); }

// Null, or anything else that is no array, gives an empty list, and elements that are not strings
// are skipped; callers read an empty list as "no condition".
std::vector<std::string> texts(const json& j) {
    std::vector<std::string> out;
    if (j.is_array())
        for (const auto& e : j)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// A missing key or a non-object gives a shared null, so lookups can be chained without checks.
// Otherwise the reference points into `j`, which must outlive it.
const json& member(const json& j, const char* key) {
    static const json null;
    if (!j.is_object()) return null;
    auto it = j.find(key);
    return it == j.end() ? null : *it;
}

std::unexpected<util::Error> bad(std::string why) { return util::fail(Kind::invalid_input, "seccomp profile: " + why); }

// An ERRNO rule that answers what the default answers adds nothing.
bool redundant(const json& rule) {
    // A const json must hold the key that [] is given; compact sets "action" in every rule, while
    // "errnoRet" may be absent and is tested first.
    return rule["action"] == "SCMP_ACT_ERRNO" && (!rule.contains("errnoRet") || rule["errnoRet"] == EPERM_RET);
}

// Looks at capabilities only: a rule limited by "args" still counts as unconditional, so compact
// takes gated names out of it too.
bool unconditional(const json& rule) { return !rule.contains("caps") && !rule.contains("without"); }

}  // namespace

util::Result<json> compact(const json& profile, std::string_view arch) {
    static const std::pair<std::string_view, const char*> scmp_arch[] = {{"amd64", "SCMP_ARCH_X86_64"},
                                                                         {"arm64", "SCMP_ARCH_AARCH64"}};
    const char* main_arch = nullptr;
    for (const auto& [go, scmp] : scmp_arch)
        if (go == arch) main_arch = scmp;
    if (!main_arch) return bad(fmt::format("no architecture {}", arch));
    if (!profile.is_object() || !member(profile, "syscalls").is_array()) return bad("no list of system calls");
    // The steps below take a call that no rule names to be refused, so another default, or none,
    // cannot be converted.
    if (member(profile, "defaultAction") != "SCMP_ACT_ERRNO") return bad("the default action is not SCMP_ACT_ERRNO");

    // The main architecture comes first, then its subordinate ones; without an archMap the loop
    // sees null and adds nothing.
    json archs = json::array({main_arch});
    for (const auto& m : member(profile, "archMap"))
        if (member(m, "architecture") == main_arch)
            for (const auto& s : texts(member(m, "subArchitectures"))) archs.push_back(s);

    std::vector<json> rules;
    for (const auto& call : member(profile, "syscalls")) {
        auto names = texts(member(call, "names"));
        if (member(call, "name").is_string()) names.push_back(member(call, "name").get<std::string>());
        const json& action = member(call, "action");
        if (!action.is_string()) return bad("a rule without an action");
        const json& inc = member(call, "includes");
        const json& exc = member(call, "excludes");
        auto inc_arches = texts(member(inc, "arches"));
        // An empty include list means every architecture, whereas an empty exclude list bars none.
        if (!inc_arches.empty() && !contains(inc_arches, std::string(arch))) continue;
        if (contains(texts(member(exc, "arches")), std::string(arch))) continue;
        // minKernel: the guest's kernel is newer than any the profile names.
        json rule{{"names", names}, {"action", action}};
        // Empty arguments are dropped, so that the presence of "args" later means a real
        // restriction. "caps" and "without" below are likewise set only when they name something,
        // which unconditional relies on.
        if (const json& args = member(call, "args"); args.is_array() && !args.empty()) rule["args"] = args;
        if (const json& e = member(call, "errnoRet"); e.is_number_unsigned()) rule["errnoRet"] = e;
        if (auto caps = texts(member(inc, "caps")); !caps.empty()) rule["caps"] = caps;
        if (auto caps = texts(member(exc, "caps")); !caps.empty()) rule["without"] = caps;
        rules.push_back(std::move(rule));
    }

    // Docker's rules in place of the package's, for the names concerned.
    std::set<std::string> gated;
    for (const auto& g : docker_gates()) gated.insert(g.names.begin(), g.names.end());
    for (auto& rule : rules) {
        auto names = rule["names"].get<std::vector<std::string>>();
        // An allow rule tied to a capability keeps its names; one open to all loses the gated and
        // refused ones. ERRNO rules lose the names that are allowed to everyone below, which would
        // otherwise have two contrary answers.
        std::erase_if(names, [&](const std::string& n) {
            if (rule["action"] == "SCMP_ACT_ALLOW" && unconditional(rule)) return gated.contains(n) || contains(docker_refuses, n);
            return rule["action"] == "SCMP_ACT_ERRNO" && contains(docker_allows, n);
        });
        rule["names"] = names;
    }
    // Runs after the names were thinned out, since that can leave a rule with none.
    std::erase_if(rules, [](const json& r) { return r["names"].empty() || redundant(r); });
    rules.push_back({{"names", docker_allows}, {"action", "SCMP_ACT_ALLOW"}});
    for (const auto& g : docker_gates()) {
        // Left out where the package already allows the call to the same capability.
        std::vector<std::string> names;
        for (const auto& n : g.names) {
            // Only a rule that asks for exactly this one capability, without argument limits or
            // exclusions, makes the gate superfluous. A rule needing two capabilities would leave
            // out holders of just this one.
            bool had = std::ranges::any_of(rules, [&](const json& r) {
                return r["action"] == "SCMP_ACT_ALLOW" && !r.contains("args") && r.value("caps", json()) == json::array({g.cap}) &&
                       !r.contains("without") && contains(r["names"].get<std::vector<std::string>>(), n);
            });
            if (!had) names.push_back(n);
        }
        if (!names.empty()) rules.push_back({{"names", names}, {"action", "SCMP_ACT_ALLOW"}, {"caps", {g.cap}}});
    }
    // Matches when flags & value == valueTwo. Plain fork flags such as 0x11 give 0 and are
    // allowed; CLONE_NEWUSER, 0x10000000, stays nonzero under the mask, so the rule does not match
    // and the default refuses it.
    rules.push_back({{"names", {"clone"}},
                     {"action", "SCMP_ACT_ALLOW"},
                     {"args", {{{"index", 0}, {"value", CLONE_NAMESPACES}, {"valueTwo", 0}, {"op", "SCMP_CMP_MASKED_EQ"}}}},
                     {"without", {"CAP_SYS_ADMIN"}}});
    rules.push_back({{"names", {"clone3"}}, {"action", "SCMP_ACT_ERRNO"}, {"errnoRet", ENOSYS_RET}, {"without", {"CAP_SYS_ADMIN"}}});
    return json{{"defaultErrnoRet", EPERM_RET}, {"architectures", archs}, {"syscalls", json(rules)}};
}

// Equal masks over the same profile give equal JSON text, as the library keeps object keys sorted;
// this lets the text serve as the key for known and learn.
json section(const json& profile, std::uint64_t caps) {
    std::set<std::string> held;
    const auto& names = oci::capability_names();
    // Bit i stands for names[i], which lacks the "CAP_" prefix that the rules spell out. Bits past
    // the end of the list are ignored.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (caps & (std::uint64_t(1) << i)) held.insert("CAP_" + names[i]);
    json calls = json::array();
    for (const auto& rule : member(profile, "syscalls")) {
        auto need = texts(member(rule, "caps"));
        auto bar = texts(member(rule, "without"));
        // A rule with neither list passes both tests. With an empty mask the masked clone rule and
        // the ENOSYS answer for clone3 stay and the gates go; with CAP_SYS_ADMIN its gate stays
        // and those two go.
        if (!std::ranges::all_of(need, [&](const std::string& c) { return held.contains(c); })) continue;
        if (std::ranges::any_of(bar, [&](const std::string& c) { return held.contains(c); })) continue;
        json call{{"names", member(rule, "names")}, {"action", member(rule, "action")}};
        if (rule.contains("args")) call["args"] = rule["args"];
        if (rule.contains("errnoRet")) call["errnoRet"] = rule["errnoRet"];
        calls.push_back(std::move(call));
    }
    return json{{"defaultAction", "SCMP_ACT_ERRNO"},
                {"defaultErrnoRet", member(profile, "defaultErrnoRet")},
                {"architectures", member(profile, "architectures")},
                {"syscalls", std::move(calls)}};
}

util::Result<std::shared_ptr<const json>> shipped() {
    static std::mutex mu;
    static std::shared_ptr<const json> profile;
    std::lock_guard lk(mu);
    // Only success is stored: after a failure the next call reads the file again.
    if (profile) return profile;
    auto path = paths::seccomp_profile().string();
    auto text = util::read_file(path, 1 << 20);
    if (!text) return util::fail(Kind::not_found, fmt::format("the system-call filter {} cannot be read: {}", path, text.error().message));
    json j = json::parse(*text, nullptr, false);
    // Parsing without exceptions yields a discarded value on bad text, which is no object. That
    // test must come first, as [] would throw on other types; for a missing key it inserts null,
    // which then fails is_array.
    if (!j.is_object() || !j["syscalls"].is_array() || !j["architectures"].is_array())
        return util::fail(Kind::invalid_input, fmt::format("the system-call filter {} is not a profile", path));
    profile = std::make_shared<const json>(std::move(j));
    return profile;
}

util::Result<std::vector<sock_filter>> compiled(const std::string& container_id) {
    auto path = (paths::crun_root() / container_id / "seccomp.bpf").string();
    auto bytes = util::read_file(path, BPF_MAXINSNS * sizeof(sock_filter));
    if (!bytes) return util::fail(bytes.error().kind, fmt::format("the container's system-call filter cannot be read: {}", bytes.error().message));
    // The file must hold whole instructions of 8 bytes: 24 bytes make three, 20 are refused.
    if (bytes->empty() || bytes->size() % sizeof(sock_filter) != 0)
        return util::fail(Kind::invalid_input, fmt::format("the container's system-call filter {} is not a filter", path));
    std::vector<sock_filter> prog(bytes->size() / sizeof(sock_filter));
    std::memcpy(prog.data(), bytes->data(), bytes->size());
    return prog;
}

namespace {

struct Known {
    std::mutex mu;
    std::map<std::string, std::string> bpf;  // section text to base64
};
// Never freed, so a thread still running at exit cannot find the map destroyed.
Known& known_filters() {
    static Known* k = new Known;
    return *k;
}

}  // namespace

std::optional<std::string> known(const std::string& section_text) {
    auto& k = known_filters();
    std::lock_guard lk(k.mu);
    auto it = k.bpf.find(section_text);
    if (it == k.bpf.end()) return std::nullopt;
    return it->second;
}

// Failure is silent, since the section merely stays unknown. The lock is not held while the file
// is read, so two callers may encode the same section; emplace keeps the first.
void learn(const std::string& section_text, const std::string& container_id) {
    auto& k = known_filters();
    {
        std::lock_guard lk(k.mu);
        // One a set of capabilities; a few sets are all that runs.
        if (k.bpf.contains(section_text) || k.bpf.size() >= 64) return;
    }
    auto prog = compiled(container_id);
    if (!prog) return;
    std::size_t bytes = prog->size() * sizeof(sock_filter);
    // Four characters for every three bytes begun: 32 bytes give 4 * 11 = 44. EVP_EncodeBlock also
    // writes a closing NUL, which lands on the string's own terminator and is not in the count it
    // returns.
    std::string b64(4 * ((bytes + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(prog->data()), int(bytes));
    b64.resize(std::size_t(n));
    std::lock_guard lk(k.mu);
    k.bpf.emplace(section_text, std::move(b64));
}

}  // namespace agent::runtime::seccomp
