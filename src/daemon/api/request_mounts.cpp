// The mounts of a create request: binds, volumes and tmpfs as guest mount lines and Docker's
// mount records.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include "daemon/api/request.hpp"

#include "base/paths.hpp"
#include "daemon/binds/binds.hpp"
#include "proto/guest_abi.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::daemon::api {

using engine::Engine;
using engine::Error;
using engine::Result;
using engine::fail;
using engine::MAC_ADDRESS;
using engine::random_hex;

namespace {

using nlohmann::json;

auto bad(std::string m) { return fail(Error::bad_request(std::move(m))); }

// The comma-separated words of an option text, empty ones dropped: ",ro,,z" gives "ro" and "z".
// Callers rely on this when they put texts together and leave a stray comma behind.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    while (!s.empty()) {
        std::size_t c = s.find(',');
        if (auto w = s.substr(0, c); !w.empty()) out.emplace_back(w);
        if (c == std::string_view::npos) break;
        s.remove_prefix(c + 1);
    }
    return out;
}

// Compares whole words, so that "ro" is not found inside a longer option such as "rootcontext".
bool has_word(std::string_view s, std::string_view w) {
    auto all = words(s);
    return std::ranges::find(all, w) != all.end();
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& w : v) out += (out.empty() ? "" : ",") + w;
    return out;
}

// The options field of a guest mount line: the words of the text, with "ro" appended for a
// read-only mount. A true ro and "create" give "create,ro".
std::string mount_options(bool ro, std::string_view text) {
    auto w = words(text);
    if (ro) w.emplace_back("ro");
    return join(w);
}

bool literal_ip(std::string_view s) { return network::parse_ip4(s) || network::parse_ip6(s); }

// Each option word with its bits and whether it sets or clears them. The bits are Linux's mount
// flags, since the guest does the mounting, and not those of the host's own headers. "rbind" is
// the bind flag 0x1000 together with the recursive flag 0x4000.
constexpr std::pair<std::string_view, std::pair<std::uint64_t, bool>> FLAGS[] = {
    {"defaults", {0, true}},        {"ro", {0x1, true}},          {"rw", {0x1, false}},
    {"suid", {0x2, false}},         {"nosuid", {0x2, true}},      {"dev", {0x4, false}},
    {"nodev", {0x4, true}},         {"exec", {0x8, false}},       {"noexec", {0x8, true}},
    {"sync", {0x10, true}},         {"async", {0x10, false}},     {"remount", {0x20, true}},
    {"mand", {0x40, true}},         {"nomand", {0x40, false}},    {"dirsync", {0x80, true}},
    {"atime", {0x400, false}},      {"noatime", {0x400, true}},   {"diratime", {0x800, false}},
    {"nodiratime", {0x800, true}},  {"bind", {0x1000, true}},     {"rbind", {0x5000, true}},
    {"relatime", {0x200000, true}}, {"norelatime", {0x200000, false}},
    {"strictatime", {0x1000000, true}}, {"nostrictatime", {0x1000000, false}},
};
// Recognised so that they can be kept out of a volume's data text. They add no flag either.
constexpr std::string_view PROPAGATION[] = {"shared", "rshared", "private", "rprivate", "slave", "rslave", "unbindable", "runbindable"};

// A host path with every link followed, or the errno of the failure.
std::expected<std::string, int> host_real_path(const std::string& path) {
    // With a null buffer realpath() allocates the result itself, and it has to be released with
    // free(). On failure errno is read at once, before another call can change it.
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return std::unexpected(errno);
    std::string out(r);
    std::free(r);
    return out;
}

// The extra fields of a volume with a mount type of its own: type, device, flags, data.
std::string volume_fields(const volumes::Options& o) {
    auto get = [&](const char* k) { auto it = o.find(k); return it == o.end() ? std::string() : it->second; };
    std::string type = get("type");
    if (type.empty()) return {};
    std::string device = get("device");
    std::uint64_t flags = 0;
    std::vector<std::string> data;
    // The words are applied in order, so the later of two opposite ones wins: "ro,rw" sets bit 0x1
    // and then clears it.
    for (const auto& w : words(get("o"))) {
        auto f = std::ranges::find_if(FLAGS, [&](const auto& e) { return e.first == w; });
        if (f != std::end(FLAGS)) {
            if (f->second.second) flags |= f->second.first;
            else flags &= ~f->second.first;
        } else if (std::ranges::find(PROPAGATION, std::string_view(w)) == std::end(PROPAGATION)) {
            data.push_back(w);
        }
    }
    // True for "bind" and for "rbind", as both carry this bit. The device is then a folder of the
    // host and not a device of the guest.
    if (flags & 0x1000) {
        // Resolved on the host as a bind's source is; one that cannot be resolved fails at the mount.
        if (auto real = host_real_path(device)) device = *real;
        // The guest's prefix goes on after the links are resolved, because the prefixed path means
        // nothing to the host's realpath().
        device = guest_bind_source(device);
    } else if (type == "cifs" && device.starts_with("//")) {
        // Takes "//nas/share/x" apart into the server "nas" and the tail "share/x", looks the
        // server up from the host and puts the address in its place. A literal address is left
        // alone, and a name that does not resolve keeps the device as written.
        std::string_view rest = std::string_view(device).substr(2);
        std::size_t slash = rest.find('/');
        std::string server(rest.substr(0, slash));
        std::string tail = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
        if (!literal_ip(server))
            if (auto a = resolve_server(server)) device = tail.empty() ? "//" + *a : fmt::format("//{}/{}", *a, tail);
    }
    std::string d = join(data);
    // The prefix test takes in "nfs4" as well as "nfs". Servers named inside the data text are
    // looked up with the same resolve_server().
    if (type.starts_with("nfs")) d = volumes::guest_mount_fields(d, resolve_server);
    return fmt::format("\t{}\t{}\t{:x}\t{}", type, device, flags, d);
}

// Whether a bind source means the daemon's own socket, under one of Docker's usual paths or under
// the path this daemon listens on. The source goes through binds::clean() first, so it is the
// cleaned text that is compared.
bool is_docker_socket(std::string_view source) {
    auto own = paths::socket_path();
    if (!own) return false;
    std::string clean = binds::clean(source);
    for (std::string_view s : {"/run/docker.sock", "/var/run/docker.sock", "/private/var/run/docker.sock"})
        if (clean == s) return true;
    return clean == util::lossy_utf8(own->native());
}

// A named or anonymous volume, made when it does not exist yet.
Result<void> add_volume(Engine& engine, const std::string& source, const std::string& target, bool ro,
                        const std::string& options, MountSet& set) {
    // An empty source means an anonymous volume, which gets a random name. The same emptiness
    // later decides which of the set's two lists the name goes into.
    std::string name = source.empty() ? random_hex(32) : source;
    // Has to be asked before ensure_with(), after which the volume exists in either case and the
    // create event could not be told from a reuse.
    bool existed = engine.volume_get(name).has_value();
    volumes::Volume vol;
    {
        // The lock is held for this block only and is released before the event is sent.
        auto vs = engine.lock_volumes();
        auto made = vs->ensure_with(name, json::object(), source.empty(), {});
        if (!made) return bad(made.error().message);
        vol = std::move(*made);
    }
    if (!existed) engine.emit_volume("create", name);
    std::string path = fmt::format("/var/lib/zarv/volumes/{}/_data", name);
    // The callers pass either "nocopy" or an empty text for a volume, so a plain search is enough.
    // "copyup" is left out when "nocopy" is given.
    std::string copy = options.find("nocopy") != std::string::npos ? "create" : "create,copyup";
    set.mounts.push_back(fmt::format("{}\t{}\t{}{}", path, target, mount_options(ro, copy), volume_fields(vol.options)));
    set.mount_info.push_back({{"Destination", target}, {"Driver", "local"}, {"Mode", "z"}, {"Name", name},
                              {"Propagation", ""}, {"RW", !ro}, {"Source", path}, {"Type", "volume"}});
    (source.empty() ? set.anon_volumes : set.volumes).push_back(name);
    return {};
}

// A bind's source as the host has it, every link followed (as Docker's daemon on a Linux host
// does): the guest is asked for that place of the host's share, so that no link, absolute or
// climbing above "/", can lead the guest to a place of its own. A missing source folder of "Binds"
// is made, as Docker does; a missing one of "Mounts", or a source that cannot be resolved, is
// refused before anything is made.
Result<std::string> host_bind_source(const std::string& source, bool from_binds) {
    // Lowers the first letter of the system's text, since Docker's messages carry Go's spelling:
    // "Permission denied" becomes "permission denied".
    auto cannot = [&](int err) {
        std::string why = std::strerror(err);
        if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
        return bad(fmt::format("invalid mount config for type \"bind\": stat {}: {}", source, why));
    };
    auto found = host_real_path(source);
    if (found) return *found;
    // Only a missing path may go on to be created. A path that fails for another reason, such as a
    // folder that may not be entered, is refused as it is.
    if (found.error() != ENOENT) return cannot(found.error());
    if (!from_binds)
        return bad(fmt::format("invalid mount config for type \"bind\": bind source path does not exist: {}", source));
    std::error_code ec;
    std::filesystem::create_directories(source, ec);
    if (ec) return fail(Error(util::sys_error(ec.value())));
    // Resolved a second time after creation, because a parent may be a link: on macOS a new folder
    // under /tmp really lies under /private/tmp.
    found = host_real_path(source);
    if (!found) return cannot(found.error());
    return *found;
}

// The guest's mount line of a bind: the daemon's socket and the SSH agent's as the guest has
// them, host folders through the guest's host root.
Result<std::string> bind_line(const std::string& source, const std::string& target, bool ro, bool from_binds) {
    // The two sockets have to be tested before the general case. They are absolute paths too, and
    // would otherwise be looked up as host files under the guest's host root.
    if (is_docker_socket(source))
        return fmt::format("/run/host-services/docker.sock\t{}\t{}", target, mount_options(ro, ""));
    if (source == "/run/host-services/ssh-auth.sock") return fmt::format("{}\t{}\t{}", source, target, mount_options(ro, ""));
    if (source.starts_with('/') && mac_shared(source))
        return fmt::format("{}\t{}\t{}", guest_bind_source(ZARV_TRY(host_bind_source(source, from_binds))), target,
                           mount_options(ro, ""));
    if (source.starts_with('/'))
        return fmt::format("{}\t{}\t{}", source, target, mount_options(ro, from_binds ? "create" : ""));
    // Reached by a relative source from "Mounts". In "Binds" such a source has already been taken
    // as a volume name.
    return bad(fmt::format("invalid mount source {}: must be an absolute path", source));
}

// The one gate through which binds, mount records, tmpfs entries and declared volumes pass. On
// success it adds one guest line to set.mounts and one matching record to set.mount_info; a
// refusal adds neither. from_binds matters for a bind alone, where it allows a missing source
// folder to be made.
Result<void> add_mount(Engine& engine, std::string_view kind, const std::string& source, const std::string& target,
                       bool ro, const std::string& options, bool from_binds, MountSet& set) {
    // A tab or line break would end a field or the line the guest reads the mount from.
    for (auto [what, text] : {std::pair{"source", &source}, {"target", &target}, {"options", &options}})
        if (std::ranges::any_of(*text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            return bad(fmt::format("invalid mount config: the {} {} holds a control character", what, util::debug_quote(*text)));
    if (target.empty() || !target.starts_with('/'))
        return bad(fmt::format("invalid mount target {}: must be an absolute path", target));
    if (kind == "volume") return add_volume(engine, source, target, ro, options, set);
    if (kind == "tmpfs") {
        // The defaults come first and the caller's options after them. Empty options leave a comma
        // at the end, which mount_options() drops when it splits the text into words.
        set.mounts.push_back(fmt::format("tmpfs\t{}\t{}", target, mount_options(ro, "tmpfs,noexec,nosuid,nodev," + options)));
        set.mount_info.push_back({{"Destination", target}, {"Mode", ""}, {"Propagation", ""}, {"RW", !ro}, {"Source", ""},
                                  {"Type", "tmpfs"}});
        return {};
    }
    if (kind != "bind") return bad(fmt::format("Zarv does not support {} mounts", kind));
    // The line is made before the record is added, so a refused source leaves the set as it was.
    // The record keeps the source as the client wrote it, while the line holds the resolved one.
    set.mounts.push_back(ZARV_TRY(bind_line(source, target, ro, from_binds)));
    set.mount_info.push_back({{"Destination", target}, {"Mode", ""}, {"Propagation", "rprivate"}, {"RW", !ro},
                              {"Source", source}, {"Type", "bind"}});
    return {};
}

// "/data/" and "/data" become equal, while "/" itself stays, because the last character is not
// removed.
std::string trim_slashes(std::string_view s) {
    while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

// HostConfig "Binds": "source:target[:mode]", a bind for an absolute source, else a volume.
Result<void> add_binds(Engine& engine, const json& hc, MountSet& set) {
    for (const auto& entry : strings(member(hc, "Binds")).value_or(std::vector<std::string>())) {
        std::size_t colon = entry.find(':');
        if (colon == std::string::npos) return bad(fmt::format("invalid volume specification: {}", entry));
        std::string source = entry.substr(0, colon);
        std::string_view rest = std::string_view(entry).substr(colon + 1);
        std::string target(rest), mode;
        if (std::size_t c2 = rest.find(':'); c2 != std::string_view::npos) {
            // A third colon is refused, as it would leave open where the target ends.
            if (rest.find(':', c2 + 1) != std::string_view::npos) return bad(fmt::format("invalid volume specification: {}", entry));
            target = rest.substr(0, c2);
            mode = rest.substr(c2 + 1);
        }
        // Only "ro" and "nocopy" are picked out of the mode. Other words, such as "z" or "rw",
        // have no effect here.
        bool ro = has_word(mode, "ro");
        std::string options = has_word(mode, "nocopy") ? "nocopy" : "";
        std::string kind = !source.empty() && source.starts_with('/') ? "bind" : "volume";
        ZARV_TRY(add_mount(engine, kind, source, target, ro, options, true, set));
    }
    return {};
}

// A tmpfs mount's "TmpfsOptions" as mount options: size, mode and the options given as pairs.
std::string tmpfs_options(const json& m) {
    const json& to = member(m, "TmpfsOptions");
    std::vector<std::string> pieces;
    if (auto n = non_negative(member(to, "SizeBytes"))) pieces.push_back(fmt::format("size={}", *n));
    // JSON carries the mode as a decimal number, but tmpfs reads the option as octal, hence the
    // conversion.
    if (auto n = non_negative(member(to, "Mode"))) pieces.push_back(fmt::format("mode={:o}", *n));
    if (const json& opts = member(to, "Options"); opts.is_array())
        for (const auto& o : opts) {
            if (!o.is_array()) continue;
            std::vector<std::string> parts;
            for (const auto& p : o)
                if (p.is_string()) parts.push_back(p.get<std::string>());
            if (parts.empty()) continue;
            std::string joined;
            // A pair becomes "key=value", and a list of one stays a bare word.
            for (const auto& p : parts) joined += (joined.empty() ? "" : "=") + p;
            pieces.push_back(joined);
        }
    return join(pieces);
}

// A volume mount's "VolumeOptions": "nocopy" when asked, and a volume the mount names that does
// not exist yet made with its driver's options and labels.
Result<std::string> volume_options(Engine& engine, const json& m, const std::string& source) {
    std::string options;
    const json& vo = member(m, "VolumeOptions");
    if (member(vo, "NoCopy").is_boolean() && member(vo, "NoCopy").get<bool>()) options = "nocopy";
    const json& dc = member(vo, "DriverConfig");
    // An existing volume is left as it is, whatever options the request gives. An anonymous one
    // has no name to create it under at this point.
    if (!source.empty() && !engine.volume_get(source) && !dc.is_null()) {
        // A missing or empty driver name counts as "local".
        if (const json& n = member(dc, "Name"); n.is_string() && !n.get<std::string>().empty() && n != "local")
            return bad(fmt::format("Zarv supports only local volumes, not {}", n.get<std::string>()));
        auto opts = volumes::local_options(member(dc, "Options"));
        if (!opts) return bad(opts.error().message);
        ZARV_TRY(engine.volume_ensure_with(source, member(vo, "Labels"), *opts));
    }
    return options;
}

// HostConfig "Mounts": records of a type (bind when none), a source and a target.
Result<void> add_mount_records(Engine& engine, const json& hc, MountSet& set) {
    const json& ms = member(hc, "Mounts");
    if (!ms.is_array()) return {};
    for (const auto& m : ms) {
        // Reads a text member, with the default for one that is missing or of another type.
        auto str = [&](const char* k, std::string dflt) { const json& v = member(m, k); return v.is_string() ? v.get<std::string>() : dflt; };
        std::string type = str("Type", "bind"), source = str("Source", ""), target = str("Target", "");
        bool ro = member(m, "ReadOnly").is_boolean() && member(m, "ReadOnly").get<bool>();
        std::string options;
        if (type == "tmpfs") options = tmpfs_options(m);
        else if (type == "volume") options = ZARV_TRY(volume_options(engine, m, source));
        // With from_binds false, a bind whose source does not exist is refused instead of being
        // created.
        ZARV_TRY(add_mount(engine, type, source, target, ro, options, false, set));
    }
    return {};
}

// HostConfig "Tmpfs": target to options.
Result<void> add_tmpfs(Engine& engine, const json& hc, MountSet& set) {
    const json& t = member(hc, "Tmpfs");
    if (!t.is_object()) return {};
    for (const auto& [target, v] : t.items()) {
        std::vector<std::string> kept;
        // The word "tmpfs" is dropped because add_mount() puts it at the head of the options
        // itself.
        for (const auto& w : words(v.is_string() ? v.get<std::string>() : ""))
            if (w != "tmpfs") kept.push_back(w);
        ZARV_TRY(add_mount(engine, "tmpfs", "", target, false, join(kept), false, set));
    }
    return {};
}

// The volume paths of the body and the image that no mount covers yet, as anonymous volumes.
Result<void> add_declared_volumes(Engine& engine, const json& body, const json& image_cfg, MountSet& set) {
    std::vector<std::string> paths;
    for (const json* vols : {&member(body, "Volumes"), &member(member(image_cfg, "config"), "Volumes")})
        if (vols->is_object())
            for (const auto& [p, _] : vols->items()) paths.push_back(p);
    for (const auto& p : paths) {
        // Searches the records as they stand now, including those added by earlier turns of this
        // loop, so a path declared by both the body and the image gets a single volume.
        bool covered = std::ranges::any_of(set.mount_info, [&](const json& rec) {
            const json& d = member(rec, "Destination");
            return d.is_string() && trim_slashes(d.get<std::string>()) == trim_slashes(p);
        });
        if (!covered) ZARV_TRY(add_mount(engine, "volume", "", p, false, "", false, set));
    }
    return {};
}

}  // namespace

// The one place that decides which host paths the guest reaches through its host root. bind_line()
// and guest_bind_source() both ask it, so they agree.
bool mac_shared(std::string_view path) { return path.starts_with('/'); }

// Puts the guest's host root in front of a shared path. The path's own leading slash serves as the
// separator. Other paths come back unchanged.
std::string guest_bind_source(std::string_view path) {
    return mac_shared(path) ? zarv_proto::guest_abi::host_root + std::string(path) : std::string(path);
}

// An address for a server name, as the host sees it. The two internal names stand for the host
// itself and are answered without a lookup. Nothing is returned when the lookup fails.
std::optional<std::string> resolve_server(std::string_view host) {
    if (host == "host.docker.internal" || host == "host.zarv.internal") return std::string(MAC_ADDRESS);
    addrinfo hints{};
    // Without a socket type getaddrinfo() lists each address once per type. One type is enough
    // here, as only the address is used.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(std::string(host).c_str(), "0", &hints, &res) != 0 || !res) return std::nullopt;
    // Keeps the first address of each family; first is the IPv6 one and is used only when there is
    // no IPv4 address.
    std::optional<std::string> first, v4;
    char buf[INET6_ADDRSTRLEN];
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && !v4) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
            v4 = buf;
        } else if (a->ai_family == AF_INET6 && !first) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
            first = buf;
        }
    }
    ::freeaddrinfo(res);
    return v4 ? v4 : first;
}

// Collects the mounts of a create request in a fixed order, which is also their order in the set.
// The declared volumes must stay last, because they fill in only the paths that the other three
// have not covered. The first refusal ends the work and is returned in place of the set.
Result<MountSet> mounts(Engine& engine, const json& body, const json& image_cfg) {
    MountSet set;
    const json& hc = member(body, "HostConfig");
    ZARV_TRY(add_binds(engine, hc, set));
    ZARV_TRY(add_mount_records(engine, hc, set));
    ZARV_TRY(add_tmpfs(engine, hc, set));
    ZARV_TRY(add_declared_volumes(engine, body, image_cfg, set));
    return set;
}

}  // namespace zarv::daemon::api
