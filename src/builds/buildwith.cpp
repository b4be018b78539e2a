// Routing plain `docker build` to Zarv's builder and back, exactly as it was.
#include "builds/buildwith.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::buildwith {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The whole file; none when it does not exist.
util::Result<std::optional<std::string>> read_text(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (errno == ENOENT) return std::optional<std::string>();
        return util::fail_errno(errno, path.string());
    }
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool bad = std::ferror(f);
    // Saved before fclose, which may change errno.
    int err = errno;
    std::fclose(f);
    if (bad) return util::fail_errno(err, path.string());
    return std::optional<std::string>(std::move(out));
}

// A file whose members the routing sets must hold an object (or nothing at all); anything else
// is somebody's data and is refused rather than replaced.
util::Result<json> read_object(const fs::path& path) {
    json v = ZARV_TRY(read_json(path));
    // A missing file already arrives as an empty object; this covers a file that holds just the
    // literal null.
    if (v.is_null()) return json::object();
    if (!v.is_object()) return util::fail(util::Kind::invalid_data, fmt::format("{}: not a JSON object", path.string()));
    return v;
}

// Parsed as read_json parses a file; discarded when it is not JSON.
json read_json_text(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    return json::parse(body, nullptr, false);
}

bool is_text(const json& v, std::string_view text) { return v.is_string() && v.get<std::string>() == text; }

// The pointer leads into `v`, so it is good only while `v` lives and isn't changed. Null means no
// such member or no object at all.
const json* member(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// True for what take() writes. Both the name and the global flag must match, so a later choice of
// another builder, or of this one without the flag, isn't taken for ours.
bool current_is_ours(const json& current, std::string_view builder) {
    const json* name = member(current, "Name");
    const json* global = member(current, "Global");
    return name && is_text(*name, builder) && global && global->is_boolean() && global->get<bool>();
}

// Where a write to `path` has to land: the file at the end of its chain of links (which need not exist).
util::Result<fs::path> final_target(const fs::path& path) {
    fs::path p = path;
    // The limit turns a loop of links into ELOOP instead of an endless walk.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            // A link whose target doesn't exist yet is fine: the write creates that target.
            if (errno == ENOENT) return p;
            return util::fail_errno(errno, p.string());
        }
        if (!S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        fs::path next = fs::read_symlink(p, ec);
        if (ec) return util::fail_errno(ec.value(), p.string());
        // A relative link counts from the folder that holds it: "../dot/config.json" in ~/.docker
        // leads to ~/.docker/../dot/config.json.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return util::fail_errno(ELOOP, path.string());
}

// The bytes to `tmp` with exactly `mode` (the umask would narrow a kept mode), then over `target`.
util::Result<void> replace_file(const fs::path& target, const fs::path& tmp, std::string_view data, mode_t mode) {
    ::unlink(tmp.c_str());
    // With any left-over temporary just unlinked, O_EXCL insists on a new file and fails if the
    // name is taken again meanwhile.
    util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return util::fail_errno(errno, tmp.string());
    // Every failure after the open goes through here so that no temporary stays behind. The error
    // is built before the call, so the unlink can't disturb its errno.
    auto failed = [&](util::Error e) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    if (::fchmod(fd.get(), mode) != 0) return failed(util::sys_error(errno, tmp.string()));
    if (auto r = util::write_all(fd.get(), data); !r) return failed(util::with_context(r.error(), tmp.string()));
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(fd.get()) != 0) return failed(util::sys_error(errno, tmp.string()));
    if (auto r = fd.close(); !r) return failed(util::with_context(r.error(), tmp.string()));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(util::sys_error(errno, target.string()));
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here is let go.
    util::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return {};
}

}  // namespace

std::optional<With> parse_with(std::string_view text) {
    if (text == "docker") return With::docker;
    if (text == "zarv") return With::zarv;
    return std::nullopt;
}

// A missing file reads as an empty object, so callers need no case for it. Text that isn't JSON,
// an empty file included, fails with the path in the message.
util::Result<json> read_json(const fs::path& path) {
    auto text = ZARV_TRY(read_text(path));
    if (!text) return json::object();
    std::string_view body = *text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        return util::fail(util::Kind::invalid_data, fmt::format("{}: {}", path.string(), e.what()));
    }
}

// Writes through links, so a linked config file stays a link, and keeps the mode of an existing
// file; a new one gets 0600.
util::Result<void> write_bytes(const fs::path& path, std::string_view bytes) {
    fs::path target = ZARV_TRY(final_target(path));
    if (target.has_parent_path()) ZARV_TRY(util::create_dirs(target.parent_path(), 0777));
    mode_t mode = 0600;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    else if (errno != ENOENT) return util::fail_errno(errno, target.string());
    fs::path tmp = target;
    // The temporary lies beside the target because a rename can't cross file systems: config.json
    // is written as config.zarv-tmp first.
    tmp.replace_extension("zarv-tmp");
    return replace_file(target, tmp, bytes, mode);
}

util::Result<void> write_json(const fs::path& path, const json& value) {
    // Without the replace handler, dump() throws on a string that isn't valid UTF-8.
    return write_bytes(path, value.dump(2, ' ', false, json::error_handler_t::replace));
}

util::Result<Places> places() {
    auto home = util::env("HOME");
    if (!home || home->empty()) return util::fail(util::Kind::not_found, "HOME is not set");
    Places p;
    auto docker = util::env("DOCKER_CONFIG");
    p.docker = docker && !docker->empty() ? fs::path(*docker) : fs::path(*home) / ".docker";
    auto buildx = util::env("BUILDX_CONFIG");
    // The default lies inside the docker folder, so DOCKER_CONFIG moves both unless BUILDX_CONFIG
    // is set too.
    p.buildx = buildx && !buildx->empty() ? fs::path(*buildx) : p.docker / "buildx";
    p.state = ZARV_TRY(paths::state_dir()) / "build.json";
    p.builder = std::string(flavor::BUILDER.get());
    p.context = std::string(flavor::SHORT.get());
    return p;
}

// An unreadable state file, a missing member and an unknown word all give none, which apply() and
// status() treat as no choice made.
std::optional<With> Places::saved() const {
    auto s = read_json(state);
    if (!s) return std::nullopt;
    const json* with = member(*s, "with");
    return with && with->is_string() ? parse_with(with->get<std::string>()) : std::nullopt;
}

// Asking makes sense only beside another engine, and only while no choice is saved or the saved
// one was made automatically. An unreadable state file counts as no choice.
bool Places::ask(bool other) const {
    if (!other) return false;
    auto s = read_json(state);
    if (!s || !s->is_object() || s->empty()) return true;
    const json* with = member(*s, "with");
    if (!with || with->is_null()) return true;
    const json* automatic = member(*s, "auto");
    return automatic && automatic->is_boolean() && automatic->get<bool>();
}

util::Result<void> Places::save(With with, bool automatic) const {
    // The object is read first and then changed, so the "before" snapshot kept in the same file
    // survives.
    json s = ZARV_TRY(read_object(state));
    s["with"] = with == With::zarv ? "zarv" : "docker";
    s["auto"] = automatic;
    return write_json(state, s);
}

// The instance file is buildx's record of the builder; without it, take() would route builds to a
// builder that isn't there.
bool Places::ready() const {
    std::error_code ec;
    return fs::is_regular_file(instance(builder), ec);
}

// Saves the present settings as "before" in the state file, then points the builder alias and
// buildx's current builder at ours. The snapshot is written first, so a failure halfway can still
// be undone by give_back().
util::Result<bool> Places::take() const {
    if (!ready()) return false;
    json s = ZARV_TRY(read_object(state));
    // An existing snapshot is kept: taking it again would record our own routing as the state to
    // go back to.
    if (!s.contains("before") || s["before"].is_null()) {
        json conf = ZARV_TRY(read_object(config()));
        auto conf_text = ZARV_TRY(read_text(config()));
        auto cur = ZARV_TRY(read_text(current()));
        json alias;
        if (const json* aliases = member(conf, "aliases"); aliases && aliases->is_object())
            if (const json* b = member(*aliases, "builder")) alias = *b;
        // Null stands for "wasn't there" in alias, current and config. The aliases flag tells
        // whether the member existed, so that give_back() knows if it may drop an empty one.
        s["before"] = {{"alias", alias},
                       {"aliases", conf.is_object() && conf.contains("aliases")},
                       {"current", cur ? json(*cur) : json()},
                       // The docker tool's own spelling of the file, so that a give-back with no
                       // other change since puts back the very bytes.
                       {"config", conf_text ? json(util::lossy_utf8(*conf_text)) : json()}};
        ZARV_TRY(write_json(state, s));
    }
    json conf = ZARV_TRY(read_object(config()));
    if (!conf.contains("aliases") || !conf["aliases"].is_object()) conf["aliases"] = json::object();
    // The config file is rewritten only when the alias differs, which spares its formatting on
    // repeated calls.
    if (!is_text(conf["aliases"].value("builder", json()), "buildx")) {
        conf["aliases"]["builder"] = "buildx";
        ZARV_TRY(write_json(config(), conf));
    }
    json cur = {{"Global", true}, {"Key", context}, {"Name", builder}};
    ZARV_TRY(write_bytes(current(), cur.dump()));
    return true;
}

// Undoes take() from the snapshot, but only where the settings are still ours; an alias or current
// builder changed since then is left alone. Without a snapshot it does nothing.
util::Result<void> Places::give_back() const {
    json s = ZARV_TRY(read_object(state));
    json before = s.contains("before") ? s["before"] : json();
    if (before.is_null()) return {};
    s["before"] = nullptr;

    json conf = ZARV_TRY(read_object(config()));
    if (const json* aliases = member(conf, "aliases");
        aliases && aliases->is_object() && is_text(aliases->value("builder", json()), "buildx")) {
        json alias = before.is_object() ? before.value("alias", json()) : json();
        if (alias.is_null()) {
            conf["aliases"].erase("builder");
            json had = before.is_object() ? before.value("aliases", json()) : json();
            // If there were no aliases before, {"aliases":{"builder":"buildx"}} loses first the
            // builder, then the empty aliases, and ends as {}. Other aliases added meanwhile keep
            // the member.
            if (!(had.is_boolean() && had.get<bool>()) && conf["aliases"].empty()) conf.erase("aliases");
        } else {
            conf["aliases"]["builder"] = alias;
        }
        json old = before.is_object() ? before.value("config", json()) : json();
        json old_value = old.is_string() ? read_json_text(old.get<std::string>()) : json();
        // When the restored value equals the saved text's value, that text is written back, which
        // also restores its spacing and key order. Otherwise something else changed meanwhile, and
        // the edited object is written.
        if (!old_value.is_discarded() && !old_value.is_null() && old_value == conf)
            ZARV_TRY(write_bytes(config(), old.get<std::string>()));
        else
            ZARV_TRY(write_json(config(), conf));
    }

    // An unreadable file becomes null here, which doesn't count as ours, so it stays untouched.
    json cur = read_json(current()).value_or(json());
    if (current_is_ours(cur, builder)) {
        json old = before.is_object() ? before.value("current", json()) : json();
        if (old.is_string()) {
            ZARV_TRY(write_bytes(current(), old.get<std::string>()));
        } else if (::unlink(current().c_str()) != 0 && errno != ENOENT) {
            return util::fail_errno(errno, current().string());
        }
    }
    // The snapshot leaves the disk only after both files are restored, so a call that failed
    // earlier can be repeated.
    s.erase("before");
    return write_json(state, s);
}

// Copies our builder's instance file under the context's name, so buildx finds the same nodes by
// either name.
util::Result<void> Places::shadow() const {
    json ours = ZARV_TRY(read_json(instance(builder)));
    if (!ours.is_object() || !ours.contains("Name")) return {};
    json theirs = ZARV_TRY(read_json(instance(context)));
    if (theirs.is_object() && theirs.contains("Name")) {
        const json* nodes = member(theirs, "Nodes");
        // A builder already under that name is overwritten only if it has nodes and each one's
        // name starts with ours. With the builder "zarv-build", node "zarv-build0" passes, while
        // "mine0" leaves the file as it is.
        bool own = nodes && nodes->is_array() && !nodes->empty();
        if (own)
            for (const auto& n : *nodes) {
                const json* name = member(n, "Name");
                if (!name || !name->is_string() || !name->get<std::string>().starts_with(builder)) own = false;
            }
        if (!own) return {};
    }
    json copy = ours;
    copy["Name"] = context;
    if (copy == theirs) return {};
    return write_bytes(instance(context), copy.dump());
}

json Places::status(const std::optional<std::string>& engine) const {
    std::optional<With> with = saved();
    // Without a saved choice this shows what apply() would do: leave docker alone beside another
    // engine, else use ours.
    std::string w = with ? (*with == With::zarv ? "zarv" : "docker") : (engine ? "docker" : "zarv");
    // Read from the docker tool's own files rather than from the state file, so it shows the
    // routing in force now.
    bool taken = false;
    if (auto conf = read_json(config()); conf) {
        const json* aliases = member(*conf, "aliases");
        const json* b = aliases ? member(*aliases, "builder") : nullptr;
        if (b && is_text(*b, "buildx"))
            if (auto cur = read_json(current()); cur) taken = current_is_ours(*cur, builder);
    }
    return {{"type", "buildwith"}, {"with", w},        {"ask", ask(engine.has_value())},
            {"engine", engine ? json(*engine) : json()}, {"taken", taken}, {"ready", ready()},
            {"builder", builder},     {"context", context}};
}

// Names the first engine whose socket exists and isn't ours, in list order, then falls back to
// installed apps.
std::optional<std::string> other_engine() {
    auto home = util::env("HOME");
    if (!home || home->empty()) return std::nullopt;
    std::error_code ec;
    std::optional<fs::path> own;
    if (auto sock = paths::socket_path(); sock) {
        auto c = fs::canonical(*sock, ec);
        if (!ec) own = c;
    }
    fs::path h(*home);
    std::vector<fs::path> sockets{h / ".orbstack/run/docker.sock", h / ".docker/run/docker.sock",
                                  h / ".docker/desktop/docker.sock", h / ".rd/docker.sock",
                                  h / ".colima/default/docker.sock", "/var/run/docker.sock",
                                  "/run/docker.sock", "/run/podman/podman.sock"};
    if (auto xdg = util::env("XDG_RUNTIME_DIR")) sockets.push_back(fs::path(*xdg) / "podman/podman.sock");
    for (const auto& s : sockets) {
        if (!fs::exists(s, ec)) continue;
        // Links are resolved, so /var/run/docker.sock is named after the engine it leads to, and
        // is passed over when it leads to our own socket.
        auto c = fs::canonical(s, ec);
        std::string shown = ec ? s.string() : c.string();
        bool counts = ec ? own.has_value() : !(own && c == *own);
        if (!counts) continue;
        if (shown.find(".orbstack") != std::string::npos) return "OrbStack";
        if (shown.find("/.docker/") != std::string::npos) return "Docker Desktop";
        if (shown.find("/.rd/") != std::string::npos) return "Rancher Desktop";
        if (shown.find("/.colima/") != std::string::npos) return "Colima";
        if (shown.find("podman") != std::string::npos) return "Podman";
        // A socket at a path that matches no known engine still counts, under the general name.
        return "Docker";
    }
    // No socket was found, but an installed app that isn't running still counts as another engine.
    for (auto [app, name] : {std::pair{"/Applications/OrbStack.app", "OrbStack"},
                             std::pair{"/Applications/Docker.app", "Docker Desktop"},
                             std::pair{"/Applications/Rancher Desktop.app", "Rancher Desktop"}})
        if (fs::exists(fs::symlink_status(app, ec))) return std::string(name);
    return std::nullopt;
}

// Brings the docker tool's files in line with the saved choice. The shadow copy is refreshed
// whatever that choice is.
util::Result<void> apply() {
    Places p = ZARV_TRY(places());
    auto engine = other_engine();
    ZARV_TRY(p.shadow());
    auto saved = p.saved();
    if (saved == With::docker) return p.give_back();
    if (!saved) {
        // Beside another engine nothing is decided without the user: no choice is saved, so ask()
        // stays true.
        if (engine) return {};
        // The choice is saved even if take() then finds no builder ready; with no snapshot
        // written, the next apply() tries again below.
        ZARV_TRY(p.save(With::zarv, true));
        ZARV_TRY(p.take());
        return {};
    }
    json s = read_json(p.state).value_or(json());
    const json* before = member(s, "before");
    // A snapshot means the routing was taken before. It isn't taken again, so a builder the user
    // has picked since then stays current.
    if (!before || before->is_null()) ZARV_TRY(p.take());
    return {};
}

std::string event() {
    auto engine = other_engine();
    auto p = places();
    // If the places can't be worked out, the message carries the error in place of the status
    // members, under the same type.
    if (!p) return json{{"error", p.error().message}, {"type", "buildwith"}}.dump();
    return p->status(engine).dump();
}

}  // namespace zarv::buildwith
