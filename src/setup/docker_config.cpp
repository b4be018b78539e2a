/*
 * Points the docker tool at this engine by editing its JSON files, and takes those edits out at
 * uninstall. The context's meta.json is built from the engine socket path, while config.json is
 * read whole, changed in memory and written back, so settings not touched here are carried over.
 * Functions that set a value in config.json go through make_editable, which refuses a document
 * that is not an object; removal leaves such a file alone.
 */
#include "setup/docker_config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flavor.hpp"
#include "base/paths.hpp"
#include "builds/buildwith.hpp"
#include "diag/crash.hpp"
#include "image/store.hpp"
#include "platform/sysroot.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::setup {

using buildwith::read_json;
using buildwith::write_json;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

util::Result<fs::path> home() {
    auto h = util::env("HOME");
    if (!h || h->empty()) return util::fail(util::Kind::not_found, "HOME is not set");
    return fs::path(*h);
}

util::Result<fs::path> config_path() { return ZARV_TRY(docker_dir()) / "config.json"; }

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

// The pointer goes into `obj`, so it holds only until that value is changed or destroyed. Null
// stands for a missing key and also for an `obj` that is not an object, which lets
// remove_docker_config walk nested keys without checking each type.
const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool is_string(const json* v, std::string_view s) { return v && v->is_string() && v->get_ref<const std::string&>() == s; }

// lstat does not follow links, so a dangling link counts as present: another engine's socket link
// is a sign of it even while that engine is stopped.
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
    // The digest carries its algorithm in front, as in "sha256:ab12", and the folder is named by
    // what follows the colon, "ab12".
    std::string digest = zarv_image::store::sha256_digest(name);
    return ZARV_TRY(docker_dir()) / "contexts" / "meta" / digest.substr(digest.find(':') + 1);
}

util::Result<void> require_context() {
    auto dir = context_dir(flavor::SHORT.get());
    std::error_code ec;
    // Without a folder to look in, the docker tool has its own say.
    if (!dir || fs::is_regular_file(*dir / "meta.json", ec)) return {};
    return util::fail(util::Kind::not_found,
                      fmt::format("there is no docker context `{}`; `zarv setup` makes it", flavor::SHORT.get()));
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
        // Written before config.json is touched, so a failure here leaves docker's current context
        // as it was.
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
    // A missing, non-string or empty value and the literal "default" all count as no choice made.
    // With "work" there, the function returns and the file stays as it is.
    bool unclaimed = !current || !current->is_string() || current->get_ref<const std::string&>().empty() ||
                     is_string(current, "default");
    if (!unclaimed) return {};
    // A JSON array gets this far, since member finds nothing in it, and is refused here instead of
    // being overwritten.
    ZARV_TRY(make_editable(doc, cfg));
    doc["currentContext"] = flavor::SHORT.get();
    ZARV_TRY(write_json(cfg, doc));
    diag::out(fmt::format("docker uses {} by default (no other Docker engine on this Mac)\n", flavor::DISPLAY.get()));
    return {};
}

util::Result<void> register_plugins(const fs::path& plugins) {
    fs::path cfg = ZARV_TRY(config_path());
    json doc = ZARV_TRY(config_object(cfg));
    json dirs = json::array();
    // A value that is not an array gives way to a new list; the entries of an existing list stay
    // in order, whatever their type. Folders are compared as exact text, so "/a/bin" and "/a/bin/"
    // would both be listed.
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
        diag::out(fmt::format("removed docker context `{}`\n", name));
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
        // Matching a part of the path catches bundles in different places,
        // "/Applications/Zarv.app/Contents/Resources/bin" as well as the same bundle in a home
        // folder. Entries that are not strings are kept.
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
