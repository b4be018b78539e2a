/*
 * Turns a container request into the JSON configuration an OCI runtime reads. Text from outside is
 * parsed first: user specs against the image's passwd and group files, mount and option lines into
 * structs, with errors for values that do not fit. `config_json` then assembles the whole
 * document, taking the process part from `process_json`, which in turn fills in the environment,
 * capabilities and limits. Capabilities travel as a bit mask whose positions are indexes into one
 * table of names, and both the process part and the seccomp section take their mask from
 * `capability_set`, so the two agree.
 */
#include "runtime/oci.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "runtime/ids.hpp"
#include "runtime/seccomp.hpp"
#include "util/text.hpp"

namespace agent::runtime::oci {

using json = nlohmann::json;
using util::Kind;

// The position of a name is its capability number in Linux, from CHOWN at 0 to CHECKPOINT_RESTORE
// at 40. The masks here and the prctl call in `capability_set` rely on that, so new names go at
// the end, in kernel order.
const std::vector<std::string>& capability_names() {
    static const std::vector<std::string> names = {
        "CHOWN", "DAC_OVERRIDE", "DAC_READ_SEARCH", "FOWNER", "FSETID", "KILL", "SETGID", "SETUID",
        "SETPCAP", "LINUX_IMMUTABLE", "NET_BIND_SERVICE", "NET_BROADCAST", "NET_ADMIN", "NET_RAW",
        "IPC_LOCK", "IPC_OWNER", "SYS_MODULE", "SYS_RAWIO", "SYS_CHROOT", "SYS_PTRACE", "SYS_PACCT",
        "SYS_ADMIN", "SYS_BOOT", "SYS_NICE", "SYS_RESOURCE", "SYS_TIME", "SYS_TTY_CONFIG", "MKNOD",
        "LEASE", "AUDIT_WRITE", "AUDIT_CONTROL", "SETFCAP", "MAC_OVERRIDE", "MAC_ADMIN", "SYSLOG",
        "WAKE_ALARM", "BLOCK_SUSPEND", "AUDIT_READ", "PERFMON", "BPF", "CHECKPOINT_RESTORE"};
    return names;
}

// A mask of 0 means the default set, not an empty one, and `privileged` overrides the mask
// altogether. For example 0x401 has bits 0 and 10 and gives CAP_CHOWN and CAP_NET_BIND_SERVICE;
// bits past the end of the table are dropped.
std::vector<std::string> capabilities(std::uint64_t caps, bool privileged) {
    const auto& names = capability_names();
    std::uint64_t set = caps;
    if (privileged) {
        // With 41 names this sets bits 0 to 40. The shift needs the table to stay shorter than 64
        // names.
        set = (std::uint64_t(1) << names.size()) - 1;
    } else if (caps == 0) {
        // Docker's default set.
        set = 0;
        // Bits are indexes into the table: 13 is NET_RAW and 27 is MKNOD, while SYS_ADMIN, at 21,
        // is left out.
        for (int bit : {0, 1, 3, 4, 5, 6, 7, 8, 10, 13, 18, 27, 29, 31}) set |= std::uint64_t(1) << bit;
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (set & (std::uint64_t(1) << i)) out.push_back("CAP_" + names[i]);
    return out;
}

namespace {

// An id: 4294967295 is not one, the runtime reads it as "leave unchanged" (root stays root).
constexpr std::uint64_t MAX_ID = 0xfffffffeu;

// A leading '+' is refused, so "+5" is looked up as a name and never taken for id 5.
std::optional<std::uint32_t> number(std::string_view s) {
    auto v = util::parse_u64(s);
    if (!v || *v > MAX_ID || s.starts_with('+')) return std::nullopt;
    return std::uint32_t(*v);
}

// Tells an id that is too large from a name: "4294967295" fails `number` but is all digits, so the
// callers report it as out of range instead of searching a file for it.
bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

util::Error out_of_range(std::string_view what, std::string_view spec) {
    return util::Error{Kind::invalid_input, 0,
                       fmt::format("unable to find {} {}: uids and gids must be in range 0-{}", what, spec, MAX_ID)};
}

// name:x:uid:gid:... lines of a passwd or group file.
std::optional<std::vector<std::string_view>> find_entry(std::string_view file, std::string_view key, bool by_id,
                                                        std::size_t id_field) {
    // The first match wins. The returned fields are views into `file`, so the caller must keep
    // that text alive as long as it uses them.
    for (auto line : util::split(file, '\n')) {
        auto f = util::split(line, ':');
        // Short or blank lines are passed over, which also guarantees that the id field exists for
        // the comparison and for the caller. Ids are compared as text: a key of "007" does not
        // find an entry with 7.
        if (f.size() <= id_field) continue;
        if (by_id ? f[id_field] == key : f[0] == key) return f;
    }
    return std::nullopt;
}

}  // namespace

// A numeric group needs no entry, so "50" gives 50 without the file being read; only a name such
// as "staff" is looked up. A name whose entry has an unreadable gid is an out-of-range error, not
// a missing group.
util::Result<std::uint32_t> resolve_group(std::string_view spec, const FileReader& read_file) {
    if (auto n = number(spec)) return *n;
    if (digits(spec)) return std::unexpected(out_of_range("group", spec));
    auto group = read_file("/etc/group");
    if (group) {
        if (auto f = find_entry(*group, spec, false, 2)) {
            if (auto n = number((*f)[2])) return *n;
            return std::unexpected(out_of_range("group", spec));
        }
    }
    return util::fail(Kind::not_found, fmt::format("unable to find group {}: no matching entries in group file", spec));
}

// Accepts a user, optionally followed by ":" and a group, each a name or a number. With the entry
// "app:x:1000:1001::/srv:/bin/sh", both "app" and "1000" give uid 1000, gid 1001 and home /srv,
// and "app:50" changes the gid to 50. A number without an entry is still accepted: "2000" gets gid
// 0 and home "/".
util::Result<User> resolve_user(std::string_view spec, const FileReader& read_file) {
    User u;
    // No user asked for is uid 0, with what the image's files say about it.
    std::string_view name = spec.empty() ? "0" : spec, group;
    // A trailing colon, as in "app:", leaves the group empty, which counts as no group named.
    if (auto c = spec.find(':'); c != std::string_view::npos) {
        name = spec.substr(0, c);
        group = spec.substr(c + 1);
    }
    // Must live until the end of the method, because `entry` holds views into it.
    auto passwd = read_file("/etc/passwd");
    std::optional<std::vector<std::string_view>> entry;
    if (digits(name) && !number(name)) return std::unexpected(out_of_range("user", name));
    if (auto n = number(name)) {
        u.uid = *n;
        // The file is optional for a numeric user; an entry only adds the primary group, the home
        // and the name used for the group search below.
        if (passwd) entry = find_entry(*passwd, name, true, 2);
        if (entry && entry->size() > 3) u.gid = number((*entry)[3]).value_or(0);
    } else {
        // A name has no meaning without the file, so here a missing file or an entry of fewer than
        // four fields is an error.
        if (passwd) entry = find_entry(*passwd, name, false, 2);
        if (!entry || entry->size() < 4)
            return util::fail(Kind::not_found, fmt::format("unable to find user {}: no matching entries in passwd file", name));
        // An entry whose ids do not read would otherwise run as root.
        auto uid = number((*entry)[2]), gid = number((*entry)[3]);
        if (!uid || !gid) return std::unexpected(out_of_range("user", name));
        u.uid = *uid;
        u.gid = *gid;
    }
    // The home is the sixth field; when it is absent or empty, uid 0 gets /root and the others
    // "/".
    u.home = entry && entry->size() > 5 && !(*entry)[5].empty() ? std::string((*entry)[5]) : (u.uid == 0 ? "/root" : "/");
    if (!group.empty()) u.gid = ZARV_TRY(resolve_group(group, read_file));
    // The process's groups: the primary one first, then, unless a group was named, those of the
    // group file that list the user.
    u.groups.push_back(u.gid);
    // Membership is listed by user name, so a numeric user without a passwd entry gets only the
    // primary group. For "app" with gid 1001, the line "wheel:x:10:app" makes the groups 1001 and
    // 10; a gid already in the list is not added twice.
    if (auto groups = group.empty() && entry ? read_file("/etc/group") : std::nullopt) {
        std::string_view uname = (*entry)[0];
        for (auto line : util::split(*groups, '\n')) {
            auto f = util::split(line, ':');
            if (f.size() < 4) continue;
            for (auto member : util::split(f[3], ','))
                if (member == uname)
                    if (auto g = number(f[2]); g && std::ranges::find(u.groups, *g) == u.groups.end()) u.groups.push_back(*g);
        }
    }
    return u;
}

// Uid 0 is root whatever the file says. For another uid only the first matching entry counts: if
// its name is empty or holds a control character there is no result, and later entries are not
// tried.
std::optional<std::string> user_name(std::string_view uid, std::string_view passwd) {
    if (uid == "0") return std::string("root");
    auto f = find_entry(passwd, uid, true, 2);
    if (!f || (*f)[0].empty()) return std::nullopt;
    for (unsigned char c : (*f)[0])
        if (c < ' ' || c == 0x7f) return std::nullopt;
    return std::string((*f)[0]);
}

// Compares whole options, so "size" does not match "size=64m".
bool Mount::has(std::string_view word) const {
    for (const auto& o : options)
        if (o == word) return true;
    return false;
}

// `parse_mount` recognises volumes by this same layout, so its prefix and "/_data" ending must
// change together with this.
std::string volume_dir(std::string_view name) { return fmt::format("/var/lib/zarv/volumes/{}/_data", name); }

// Fields are separated by tabs: source, target and comma-separated options, then for a volume with
// its own file system the type, device, hexadecimal flags and data.
// "/var/lib/zarv/volumes/db/_data", "/data" and "ro" make a volume mount named "db" at /data with
// one option, provided `ids` accepts the name.
util::Result<Mount> parse_mount(std::string_view line) {
    auto f = util::split(line, '\t');
    auto bad = [&](std::string_view why) {
        return util::fail(Kind::invalid_input, fmt::format("bad mount {}: {}", util::lossy_utf8(line), why));
    };
    if (f.size() != 3 && f.size() != 7) return bad("expected 3 or 7 fields");
    // The cast keeps UTF-8 text acceptable: where char is signed, bytes from 0x80 up would be
    // negative and count as control characters.
    for (auto field : f)
        for (char c : field)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad("a field holds a control character");
    Mount m;
    m.target = std::string(f[1]);
    if (m.target.empty() || m.target[0] != '/') return bad("the target must be an absolute path");
    // Empty pieces are dropped, so an empty field gives no options and "ro,,nosuid" gives two.
    for (auto o : util::split(f[2], ','))
        if (!o.empty()) m.options.emplace_back(o);
    std::string_view src = f[0];
    // The bare word stands in place of a path, and `source` stays empty for this kind.
    if (src == "tmpfs") {
        m.kind = Mount::Kind::tmpfs;
    } else {
        if (src.empty() || src[0] != '/') return bad("the source must be an absolute path");
        // Checked by whole component: "/a/../b" is refused, while "/a..b" is an ordinary name.
        for (auto c : util::split(src, '/'))
            if (c == "..") return bad("the source must not contain ..");
        m.source = std::string(src);
        constexpr std::string_view vol = "/var/lib/zarv/volumes/";
        if (src.starts_with(vol)) {
            auto rest = src.substr(vol.size());
            auto slash = rest.find('/');
            // For "db/_data" the slash is at 2, so the name is "db" and the remainder "/_data". A
            // path with no slash after the name has an empty remainder and is refused, as is
            // anything below the "_data" folder.
            std::string_view name = rest.substr(0, slash);
            if (!ids::valid_volume_name(name) || rest.substr(slash == std::string_view::npos ? rest.size() : slash) != "/_data")
                return bad("not a volume's folder");
            m.kind = Mount::Kind::volume;
            m.volume = std::string(name);
        }
    }
    if (f.size() == 7) {
        if (m.kind != Mount::Kind::volume) return bad("only volumes have a file system of their own");
        auto word = [](std::string_view s, std::string_view allowed) {
            return !s.empty() && s.size() <= 16 && s.find_first_not_of(allowed) == std::string_view::npos;
        };
        if (!word(f[3], "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"))
            return bad("the file system type must be one word");
        // Up to 16 hexadecimal digits fit in 64 bits, and since nothing else passes, the
        // conversion below reads the whole field: "1a" becomes 26, while "0x1a" is refused for its
        // x.
        if (!word(f[5], "0123456789abcdefABCDEF")) return bad("the flags must be a hexadecimal number");
        m.fs_type = std::string(f[3]);
        m.fs_device = std::string(f[4]);
        m.fs_flags = std::strtoul(std::string(f[5]).c_str(), nullptr, 16);
        m.fs_data = std::string(f[6]);
    }
    return m;
}

// The first field and the exact number of fields choose the branch. A line that matches a branch
// but holds a bad rlimit or device rule fails the whole call; a known word with a different number
// of fields is skipped like an unknown one.
util::Result<Options> parse_options(const std::vector<std::string>& lines) {
    Options o;
    for (const auto& line : lines) {
        auto f = util::split(line, '\t');
        auto bad = [&] { return util::fail(Kind::invalid_input, fmt::format("bad option line {}", util::lossy_utf8(line))); };
        if (f[0] == "rlimit" && f.size() == 4) {
            auto r = util::parse_u64(f[1]);
            auto soft = util::parse_u64(f[2]);
            auto hard = util::parse_u64(f[3]);
            // The bound on the resource number keeps it inside the table that `rlimit_name`
            // indexes.
            if (!r || !soft || !hard || *r >= RLIM_NLIMITS) return bad();
            o.rlimits.push_back({int(*r), *soft, *hard});
        } else if (f[0] == "sysctl" && f.size() == 4) {
            // Both spellings end up dotted: "net/ipv4/ip_forward" becomes "net.ipv4.ip_forward".
            std::string name(f[2]);
            for (auto& c : name)
                if (c == '/') c = '.';
            o.sysctls.emplace_back(name, std::string(f[3]));
        } else if (f[0] == "device" && f.size() == 4) {
            o.devices.push_back({std::string(f[1]), std::string(f[2]), std::string(f[3])});
        } else if (f[0] == "devrule" && f.size() == 5) {
            // Type a, b or c; numbers or "*"; access a non-empty set of r, w and m.
            auto id = [](std::string_view v) { return v == "*" || number(v).has_value(); };
            bool access = !f[4].empty() && f[4].size() <= 3 && f[4].find_first_not_of("rwm") == std::string_view::npos;
            if ((f[1] != "a" && f[1] != "b" && f[1] != "c") || !id(f[2]) || !id(f[3]) || !access) return bad();
            o.rules.push_back({std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4])});
        } else if (f[0] == "group" && f.size() == 2) {
            o.groups.emplace_back(f[1]);
        } else {
            // Lines of a newer host: nothing this guest knows how to apply.
            continue;
        }
    }
    return o;
}

// Adds defaults only for variables that are not set; "PATH=" counts as set, a bare "PATH" without
// "=" does not. From "A=1" with hostname "h" and no terminal the result is PATH, HOSTNAME=h, A=1,
// HOME.
std::vector<std::string> full_env(std::vector<std::string> env, const User& user, bool terminal, std::string_view hostname) {
    // Searched again at each use, because an insertion invalidates earlier iterators. PATH is
    // certain to be found when HOSTNAME is placed after it, since it has been added by then.
    auto find = [&](std::string_view key) {
        return std::ranges::find_if(env, [&](const std::string& e) {
            return e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=';
        });
    };
    auto has = [&](std::string_view key) { return find(key) != env.end(); };
    if (!has("PATH")) env.insert(env.begin(), "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    // Where Docker puts it: right after PATH.
    if (!hostname.empty() && !has("HOSTNAME")) env.insert(find("PATH") + 1, fmt::format("HOSTNAME={}", hostname));
    if (!has("HOME")) env.push_back("HOME=" + user.home);
    if (terminal && !has("TERM")) env.push_back("TERM=xterm");
    return env;
}

namespace {

// Indexed by the RLIMIT_* number, 7 being NOFILE, so the order of the names must not change.
const char* rlimit_name(int r) {
    static const char* names[] = {"RLIMIT_CPU", "RLIMIT_FSIZE", "RLIMIT_DATA", "RLIMIT_STACK", "RLIMIT_CORE",
                                  "RLIMIT_RSS", "RLIMIT_NPROC", "RLIMIT_NOFILE", "RLIMIT_MEMLOCK", "RLIMIT_AS",
                                  "RLIMIT_LOCKS", "RLIMIT_SIGPENDING", "RLIMIT_MSGQUEUE", "RLIMIT_NICE",
                                  "RLIMIT_RTPRIO", "RLIMIT_RTTIME"};
    return r >= 0 && r < 16 ? names[r] : "RLIMIT_NOFILE";
}

json mount_json(std::string dest, std::string type, std::string source, std::vector<std::string> options) {
    return json{{"destination", std::move(dest)}, {"type", std::move(type)}, {"source", std::move(source)},
                {"options", std::move(options)}};
}

}  // namespace

// Builds the part of the configuration that describes one process. It applies the defaults and the
// agent's own bounds through `full_env`, `capability_set` and `rlimits_of`, so callers pass the
// values as requested.
json process_json(const Process& p) {
    json proc;
    proc["terminal"] = p.terminal;
    json user{{"uid", p.user.uid}, {"gid", p.user.gid}};
    if (!p.user.groups.empty()) user["additionalGids"] = p.user.groups;
    proc["user"] = user;
    proc["args"] = p.argv;
    proc["env"] = full_env(p.env, p.user, p.terminal, p.hostname);
    proc["cwd"] = p.cwd.empty() ? "/" : p.cwd;
    std::vector<std::string> caps;
    // The mask is already cut down to what the agent can grant; taking the names straight from
    // `capabilities` would bring back those it dropped.
    std::uint64_t set = capability_set(p);
    for (std::size_t i = 0; i < capability_names().size(); ++i)
        if (set & (std::uint64_t(1) << i)) caps.push_back("CAP_" + capability_names()[i]);
    // No ambient set is listed, so by Linux's exec rules a plain program started as a non-root
    // user keeps none of these; the bounding list still limits what a set-uid file can gain.
    proc["capabilities"] = {{"bounding", caps}, {"effective", caps}, {"permitted", caps}};
    if (p.user.uid == 0) proc["capabilities"]["inheritable"] = json::array();
    proc["noNewPrivileges"] = p.no_new_privileges;
    json rl = json::array();
    for (const auto& r : rlimits_of(p)) rl.push_back({{"type", rlimit_name(r.resource)}, {"soft", r.soft}, {"hard", r.hard}});
    proc["rlimits"] = rl;
    return proc;
}

// Turns the request into the mask really granted. `config_json` hands the same mask to the seccomp
// section, so a change here alters the filter as well as the process.
std::uint64_t capability_set(const Process& p) {
    std::uint64_t set = 0;
    const auto& names = capability_names();
    for (const auto& cap : capabilities(p.caps, p.privileged)) {
        // Skipping the four characters of "CAP_" gives the name in the table: "CAP_KILL" is found
        // at 5 and sets bit 5. The search cannot miss, as `capabilities` builds its names from the
        // same table.
        auto at = std::size_t(std::find(names.begin(), names.end(), std::string_view(cap).substr(4)) - names.begin());
        // A privileged container gets every capability the agent itself may grant: one outside the
        // agent's bounding set (the machine may lack it) would fail the start.
        if (p.privileged && ::prctl(PR_CAPBSET_READ, static_cast<unsigned long>(at), 0, 0, 0) != 1) continue;
        set |= std::uint64_t(1) << at;
    }
    return set;
}

// Soft and hard values are clamped separately against the agent's hard limit. If that is 524288, a
// request for 1024 and 1048576 becomes 1024 and 524288.
std::vector<Options::Rlimit> rlimits_of(const Process& p) {
    // A limit above the agent's own cannot be raised here (the machine may lack the privilege):
    // the container gets the most it can have.
    auto clamp = [](int resource, std::uint64_t v) {
        rlimit own{};
        // With an unlimited hard limit, or one that cannot be read, the requested value passes
        // unchanged.
        if (::getrlimit(resource, &own) == 0 && own.rlim_max != RLIM_INFINITY && v > own.rlim_max) return std::uint64_t(own.rlim_max);
        return v;
    };
    std::vector<Options::Rlimit> out;
    bool nofile = false;
    for (const auto& r : p.rlimits) {
        out.push_back({r.resource, clamp(r.resource, r.soft), clamp(r.resource, r.hard)});
        if (r.resource == RLIMIT_NOFILE) nofile = true;
    }
    // A limit on open files is always stated: without a request for one, both values are 1048576
    // or the agent's hard limit if that is lower.
    if (!nofile) out.push_back({RLIMIT_NOFILE, clamp(RLIMIT_NOFILE, 1048576), clamp(RLIMIT_NOFILE, 1048576)});
    return out;
}

// Maps cgroup v2 weights 1 to 10000 linearly onto the v1 shares 2 to 262144: 1 gives 2, 100 gives
// 2 + 99 * 262142 / 9999 = 2597 and 10000 gives 262144. Zero means no weight was set, and must
// return early because the subtraction would wrap around.
std::uint64_t weight_to_shares(std::uint32_t weight) {
    if (weight == 0) return 0;
    return 2 + (std::uint64_t(weight) - 1) * 262142 / 9999;
}

// Fails only when a requested device is missing or is not a device node. The mounts are listed in
// the order they must be made: the system ones, then the user's, then the engine's files.
util::Result<json> config_json(const Config& c) {
    json cfg;
    cfg["ociVersion"] = "1.0.2";
    cfg["process"] = process_json(c.process);
    cfg["root"] = {{"path", c.rootfs}, {"readonly", c.readonly}};
    cfg["hostname"] = c.hostname;
    if (!c.domainname.empty()) cfg["domainname"] = c.domainname;
    bool priv = c.process.privileged;

    json mounts = json::array();
    mounts.push_back(mount_json("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}));
    mounts.push_back(mount_json("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}));
    mounts.push_back(mount_json("/dev/pts", "devpts", "devpts",
                                {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}));
    // Without a requested size /dev/shm gets 64 MiB, written out as 67108864 bytes.
    std::uint64_t shm = c.limits.shm_size ? c.limits.shm_size : 64ull << 20;
    mounts.push_back(mount_json("/dev/shm", "tmpfs", "shm",
                                {"nosuid", "noexec", "nodev", "mode=1777", fmt::format("size={}", shm)}));
    mounts.push_back(mount_json("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}));
    std::vector<std::string> sys_opts = {"nosuid", "noexec", "nodev"};
    if (!priv) sys_opts.push_back("ro");
    mounts.push_back(mount_json("/sys", "sysfs", "sysfs", sys_opts));
    mounts.push_back(mount_json("/sys/fs/cgroup", "cgroup", "cgroup",
                                {"nosuid", "noexec", "nodev", "relatime", priv ? "rw" : "ro"}));
    // These follow the system mounts so that one at the same target, such as /dev/shm, covers the
    // default.
    for (const auto& m : c.mounts) {
        if (m.kind == Mount::Kind::tmpfs) {
            std::vector<std::string> o;
            // The word "tmpfs" only marks the kind and is not an option the file system would
            // understand.
            for (const auto& w : m.options)
                if (w != "tmpfs") o.push_back(w);
            mounts.push_back(mount_json(m.target, "tmpfs", "tmpfs", o));
            continue;
        }
        // Volumes are bound from their folder like any other source. `rbind` brings along what is
        // mounted below the source, and `rprivate` keeps later mounts on either side from
        // spreading to the other. Of the user's options only the four below reach the runtime;
        // other words are dropped here.
        std::vector<std::string> o = {"rbind", "rprivate"};
        for (const auto& w : m.options) {
            if (w == "ro" || w == "noexec" || w == "nosuid" || w == "nodev") o.push_back(w);
        }
        mounts.push_back(mount_json(m.target, "bind", m.source, o));
    }
    // The engine's files go over what the user mounted (a folder over /etc keeps them), and
    // give way to a file the user mounts at their place.
    for (const auto& [dest, file] : c.etc_files)
        if (std::ranges::none_of(c.mounts, [&](const Mount& m) { return m.target == dest; }))
            mounts.push_back(mount_json(dest, "bind", file, {"rbind", "rprivate"}));
    cfg["mounts"] = mounts;

    json linux_;
    // No user namespace is listed, so uid 0 in the container is uid 0 of the guest, limited by the
    // capabilities and rules given here.
    json ns = json::array({{{"type", "pid"}}, {{"type", "ipc"}}, {{"type", "uts"}}, {{"type", "mount"}},
                           {{"type", "cgroup"}}});
    // Leaving the entry out keeps the container in the network namespace the runtime was started
    // in. An entry without a path asks for a new namespace, and one with a path joins that
    // namespace.
    if (!c.host_network) {
        json net{{"type", "network"}};
        if (!c.netns_path.empty()) net["path"] = c.netns_path;
        ns.push_back(net);
    }
    linux_["namespaces"] = ns;
    linux_["cgroupsPath"] = c.cgroup_path;

    json res;
    json devices = json::array();
    if (priv) {
        devices.push_back({{"allow", true}, {"access", "rwm"}});
    } else {
        // Must stay the first rule: the rules apply in order, and the allowing ones added below
        // are exceptions to it.
        devices.push_back({{"allow", false}, {"access", "rwm"}});
    }
    json dev_nodes = json::array();
    for (const auto& d : c.options.devices) {
        // Follows symbolic links, so a link to a device works, and `st_rdev` is the number of the
        // device itself: /dev/null gives type "c", major 1, minor 3.
        struct stat st{};
        if (::stat(d.host.c_str(), &st) != 0)
            return util::fail(Kind::not_found, fmt::format("error gathering device information while adding custom device \"{}\": no such file or directory", d.host));
        if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode))
            return util::fail(Kind::invalid_input, fmt::format("{} is not a device node", d.host));
        std::string type = S_ISCHR(st.st_mode) ? "c" : "b";
        // The node makes the device appear in the container, and the rule after it permits its
        // use; one without the other is not enough for an unprivileged container.
        dev_nodes.push_back({{"path", d.container}, {"type", type}, {"major", major(st.st_rdev)},
                             {"minor", minor(st.st_rdev)}, {"fileMode", st.st_mode & 0777}, {"uid", 0}, {"gid", 0}});
        devices.push_back({{"allow", true}, {"type", type}, {"major", major(st.st_rdev)}, {"minor", minor(st.st_rdev)},
                           {"access", d.perms}});
    }
    for (const auto& r : c.options.rules) {
        // A "*" is not a number, so its key is left out, which the runtime specification reads as
        // any major or minor.
        json rule{{"allow", true}, {"type", r.type}, {"access", r.perms}};
        // Checked when the options were parsed.
        if (auto n = number(r.major)) rule["major"] = *n;
        if (auto n = number(r.minor)) rule["minor"] = *n;
        devices.push_back(rule);
    }
    if (!dev_nodes.empty()) linux_["devices"] = dev_nodes;
    res["devices"] = devices;
    // In the limits a zero means not set: the key is omitted, since writing it would state a limit
    // of 0.
    if (c.limits.memory_max) res["memory"] = {{"limit", c.limits.memory_max}};
    json cpu = json::object();
    if (c.limits.cpu_quota) cpu["quota"] = c.limits.cpu_quota;
    if (c.limits.cpu_period) cpu["period"] = c.limits.cpu_period;
    if (c.limits.cpu_weight) cpu["shares"] = weight_to_shares(c.limits.cpu_weight);
    if (!cpu.empty()) res["cpu"] = cpu;
    if (c.limits.pids_max) res["pids"] = {{"limit", c.limits.pids_max}};
    linux_["resources"] = res;
    if (!c.options.sysctls.empty()) {
        json sysctl = json::object();
        for (const auto& [k, v] : c.options.sysctls) sysctl[k] = v;
        linux_["sysctl"] = sysctl;
    }
    // A privileged container gets none of this: no masked or read-only paths, and no seccomp
    // filter even when a profile is given.
    if (!priv) {
        linux_["maskedPaths"] = {"/proc/asound", "/proc/acpi", "/proc/kcore", "/proc/keys", "/proc/latency_stats",
                                 "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug", "/proc/scsi",
                                 "/sys/firmware"};
        linux_["readonlyPaths"] = {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
        if (c.seccomp) {
            // The section depends on the capabilities granted, so it takes the filtered mask, not
            // the requested one.
            linux_["seccomp"] = seccomp::section(*c.seccomp, capability_set(c.process));
            // The lookup uses the section's serialized text, so it has to come after the section
            // is complete. The section stays in the configuration whether or not the annotation is
            // added.
            if (auto bpf = seccomp::known(linux_["seccomp"].dump())) cfg["annotations"] = {{"run.oci.seccomp_bpf_data", *bpf}};
        }
    }
    cfg["linux"] = linux_;
    return cfg;
}

// Serializing throws when a string is not valid UTF-8, which names, arguments or paths from a
// request can be; here that becomes an ordinary error for the caller.
util::Result<std::string> json_text(const nlohmann::json& j) {
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return util::fail(Kind::invalid_input, fmt::format("bad request: {}", e.what()));
    }
}

}  // namespace agent::runtime::oci
