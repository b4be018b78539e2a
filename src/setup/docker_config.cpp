#include "setup/docker_config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flavor.hpp"
#include "image/store.hpp"
#include "paths.hpp"
#include "platform/sysroot.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::setup {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

util::Result<fs::path> home() {
    auto h = util::env("HOME");
    if (!h || h->empty()) return util::fail(util::Kind::not_found, "HOME is not set");
    return fs::path(*h);
}

util::Result<fs::path> config_path() { return ZARV_TRY(docker_dir()) / "config.json"; }

// Where a write to `path` has to land: the file at the end of its chain of links (which need not exist).
util::Result<fs::path> final_target(const fs::path& path) {
    fs::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return p;
            return util::fail_errno(errno, p.string());
        }
        if (!S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        fs::path next = fs::read_symlink(p, ec);
        if (ec) return util::fail_errno(ec.value(), p.string());
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return util::fail_errno(ELOOP, path.string());
}

// The bytes to `tmp` with exactly `mode` (the umask would narrow a kept mode), then over `target`.
util::Result<void> replace_file(const fs::path& target, const fs::path& tmp, std::string_view data, mode_t mode) {
    ::unlink(tmp.c_str());
    util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return util::fail_errno(errno, tmp.string());
    auto failed = [&](util::Error e) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    if (::fchmod(fd.get(), mode) != 0) return failed(util::sys_error(errno, tmp.string()));
    if (auto r = util::write_all(fd.get(), data); !r) return failed(util::with_context(r.error(), tmp.string()));
    if (::fsync(fd.get()) != 0) return failed(util::sys_error(errno, tmp.string()));
    if (auto r = fd.close(); !r) return failed(util::with_context(r.error(), tmp.string()));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(util::sys_error(errno, target.string()));
    util::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return {};
}

// config.json as an object to edit: null stands for an empty one; any other value is not ours to replace.
util::Result<void> make_editable(json& doc, const fs::path& path) {
    if (doc.is_null()) doc = json::object();
    if (!doc.is_object())
        return util::fail(util::Kind::invalid_data,
                          fmt::format("{}: the file holds a JSON {} where an object was expected; it is left as it is",
                                      path.string(), doc.type_name()));
    return {};
}

util::Result<json> config_object(const fs::path& path) {
    json doc = ZARV_TRY(read_json(path));
    ZARV_TRY(make_editable(doc, path));
    return doc;
}

const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool is_string(const json* v, std::string_view s) { return v && v->is_string() && v->get_ref<const std::string&>() == s; }

bool present(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// "/var/run/docker.sock" is a link to this engine's socket.
bool docker_sock_is_ours(const fs::path& link, const fs::path& socket) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
    fs::path target = fs::read_symlink(link, ec);
    return !ec && target == socket;
}

bool other_engine(const fs::path& home, const fs::path& socket) {
    fs::path sock = platform::system_path("/var/run/docker.sock");
    std::error_code ec;
    if (!docker_sock_is_ours(sock, socket) && fs::exists(sock, ec)) return true;
    return present(home / ".orbstack/run/docker.sock") || present(home / ".docker/run/docker.sock") ||
           present(platform::system_path("/Applications/OrbStack.app")) ||
           present(platform::system_path("/Applications/Docker.app"));
}

}  // namespace

util::Result<fs::path> docker_dir() {
    // An empty setting is no setting: docker itself would otherwise read "./config.json".
    if (auto dir = util::env("DOCKER_CONFIG"); dir && !dir->empty()) return fs::path(*dir);
    return ZARV_TRY(home()) / ".docker";
}

util::Result<fs::path> context_dir(std::string_view name) {
    std::string digest = zarv_image::store::sha256_digest(name);
    return ZARV_TRY(docker_dir()) / "contexts" / "meta" / digest.substr(digest.find(':') + 1);
}

util::Result<json> read_json(const fs::path& path) {
    auto text = util::read_file(path.string());
    if (!text) {
        if (text.error().kind == util::Kind::not_found) return json::object();
        return util::fail(std::move(text).error());
    }
    try {
        return json::parse(*text);
    } catch (const json::exception& e) {
        return util::fail(util::Kind::invalid_data, fmt::format("{}: {}", path.string(), e.what()));
    }
}

util::Result<void> write_json(const fs::path& path, const json& doc) {
    std::string text;
    try {
        text = doc.dump(2);
    } catch (const json::exception& e) {
        return util::fail(util::Kind::invalid_input, fmt::format("{}: {}", path.string(), e.what()));
    }
    fs::path target = ZARV_TRY(final_target(path));
    ZARV_TRY(util::create_dirs(target.parent_path()));
    mode_t mode = 0600;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    else if (errno != ENOENT) return util::fail_errno(errno, target.string());
    fs::path tmp = target;
    tmp.replace_extension("zarv-tmp");
    return replace_file(target, tmp, text, mode);
}

util::Result<void> context(const fs::path& socket) {
    json doc = {
        {"Name", flavor::SHORT.get()},
        {"Metadata", {{"Description", flavor::DISPLAY.get()}}},
        {"Endpoints", {{"docker", {{"Host", "unix://" + socket.string()}, {"SkipTLSVerify", false}}}}},
    };
    return write_json(ZARV_TRY(context_dir(flavor::SHORT.get())) / "meta.json", doc);
}

util::Result<void> use_context(std::string_view name) {
    if (name == flavor::SHORT.get()) {
        ZARV_TRY(context(ZARV_TRY(paths::socket_path())));
    } else if (name != "default") {
        std::error_code ec;
        if (!fs::is_regular_file(ZARV_TRY(context_dir(name)) / "meta.json", ec))
            return util::fail(util::Kind::not_found, fmt::format("there is no docker context `{}`", name));
    }
    fs::path cfg = ZARV_TRY(config_path());
    json doc = ZARV_TRY(config_object(cfg));
    if (name == "default") doc.erase("currentContext");
    else doc["currentContext"] = name;
    return write_json(cfg, doc);
}

util::Result<void> default_context() {
    fs::path h = ZARV_TRY(home());
    fs::path socket = ZARV_TRY(paths::socket_path());
    bool other = other_engine(h, socket);
    fs::path cfg = ZARV_TRY(config_path());
    json doc = ZARV_TRY(read_json(cfg));
    if (other) return {};
    const json* current = member(doc, "currentContext");
    bool unclaimed = !current || !current->is_string() || current->get_ref<const std::string&>().empty() ||
                     is_string(current, "default");
    if (!unclaimed) return {};
    ZARV_TRY(make_editable(doc, cfg));
    doc["currentContext"] = flavor::SHORT.get();
    ZARV_TRY(write_json(cfg, doc));
    std::fputs(fmt::format("docker uses {} by default (no other Docker engine on this Mac)\n", flavor::DISPLAY.get())
                   .c_str(),
               stdout);
    return {};
}

util::Result<void> register_plugins(const fs::path& plugins) {
    fs::path cfg = ZARV_TRY(config_path());
    json doc = ZARV_TRY(config_object(cfg));
    json dirs = json::array();
    if (const json* old = member(doc, "cliPluginsExtraDirs"); old && old->is_array()) dirs = *old;
    std::string p = plugins.string();
    if (std::none_of(dirs.begin(), dirs.end(), [&](const json& d) { return is_string(&d, p); })) dirs.push_back(p);
    doc["cliPluginsExtraDirs"] = std::move(dirs);
    return write_json(cfg, doc);
}

util::Result<void> remove_docker_config() {
    std::string_view name = flavor::SHORT.get();
    fs::path dir = ZARV_TRY(context_dir(name));
    json meta = ZARV_TRY(read_json(dir / "meta.json"));
    const json* endpoints = member(meta, "Endpoints");
    const json* docker = endpoints ? member(*endpoints, "docker") : nullptr;
    const json* host = docker ? member(*docker, "Host") : nullptr;
    std::string ours = fmt::format("{}/run/docker.sock", flavor::STATE_DIR.get());
    if (host && host->is_string() && host->get_ref<const std::string&>().ends_with(ours)) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) return util::fail_errno(ec.value(), dir.string());
        std::fputs(fmt::format("removed docker context `{}`\n", name).c_str(), stdout);
    }

    fs::path cfg = ZARV_TRY(config_path());
    json doc = ZARV_TRY(read_json(cfg));
    if (!doc.is_object()) return {};
    bool changed = false;
    if (is_string(member(doc, "currentContext"), name)) {
        doc.erase("currentContext");
        changed = true;
    }
    if (auto it = doc.find("cliPluginsExtraDirs"); it != doc.end() && it->is_array()) {
        json kept = json::array();
        for (const json& d : *it) {
            if (d.is_string() && d.get_ref<const std::string&>().find("Zarv.app/Contents/Resources/bin") !=
                                     std::string::npos)
                changed = true;
            else
                kept.push_back(d);
        }
        *it = std::move(kept);
    }
    if (!changed) return {};
    return write_json(cfg, doc);
}

}  // namespace zarv::setup
