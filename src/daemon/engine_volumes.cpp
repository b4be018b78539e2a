// The engine's volume operations. Data of a volume whose record went while the guest could not
// be reached is remembered in "volumes.pending" and deleted at the next boot, so that a new
// volume of the same name never finds the old data.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "daemon/engine.hpp"
#include "diag/log.hpp"
#include "util/file.hpp"

namespace zarv::daemon::engine {

// Hands out a copy made under the lock, so the caller may keep it, but it shows the table only as
// it was at that moment.
std::optional<volumes::Volume> Engine::volume_get(std::string_view name) {
    auto vols = lock_volumes();
    for (const auto& v : vols->list)
        if (v.name == name) return v;
    return std::nullopt;
}

// The temporary from lock_volumes() lives until the end of the return expression, so the list is
// copied before it goes.
std::vector<volumes::Volume> Engine::volume_list() { return lock_volumes()->list; }

std::vector<std::string> Engine::volume_users(std::string_view name) {
    std::vector<std::string> out;
    auto st = lock();
    for (const auto& [id, c] : st->containers) {
        // Named and anonymous volumes are searched alike. A container that lists the volume in
        // both is still reported once, by name and not by id, and whether it runs plays no part.
        auto has = [&](const std::vector<std::string>& l) { return std::find(l.begin(), l.end(), name) != l.end(); };
        if (has(c.spec.volumes) || has(c.spec.anon_volumes)) out.push_back(c.name);
    }
    return out;
}

// Force skips only the check for users; an unknown name is refused either way.
Result<void> Engine::volume_remove(std::string_view name, bool force) {
    if (!volume_get(name)) return fail(Error::not_found(fmt::format("get {}: no such volume", name)));
    auto users = volume_users(name);
    if (!force && !users.empty())
        return fail(Error::conflict(fmt::format("remove {}: volume is in use - [{}]", name, fmt::join(users, ", "))));
    delete_volume_data(name);
    return {};
}

// The callers here hold pending_mu_ around this read and the write that follows, or a name added
// in between would be lost.
std::vector<std::string> Engine::pending_volume_removals() {
    std::ifstream in(store_.root / "volumes.pending", std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The last argument turns parse exceptions off. Broken text then gives a value that is not an
    // array, and the list comes out empty, as it does for a file that cannot be opened.
    auto j = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (j.is_array())
        for (const auto& e : j)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

void Engine::set_pending_volume_removals(const std::vector<std::string>& names) {
    auto path = store_.root / "volumes.pending";
    if (names.empty()) {
        ::unlink(path.c_str());
        return;
    }
    // A failed write is logged and not returned, so callers go on as if the list had been saved.
    if (auto w = util::write_atomic(path, nlohmann::json(names).dump(), 0600); !w)
        diag::error("saving pending volume removals failed", {{"error", w.error().text()}});
}

util::Result<void> Engine::remove_pending_volumes(vmlink::VmLink& link) {
    std::lock_guard g(pending_mu_);
    auto names = pending_volume_removals();
    if (names.empty()) return {};
    // A failed send returns early with the file untouched, so names already sent are sent again
    // the next time. The file is cleared only after the last send, and the mutex is held
    // throughout so that no name added meanwhile is wiped with it.
    for (const auto& n : names) ZARV_TRY(link.send(zarv_proto::Msg{zarv_proto::RemoveVolume{n}}));
    set_pending_volume_removals({});
    return {};
}

void Engine::delete_volume_data(std::string_view name) {
    {
        auto vols = lock_volumes();
        auto before = vols->list.size();
        std::erase_if(vols->list, [&](const volumes::Volume& v) { return v.name == name; });
        // An unknown name stops here, with nothing noted, no request to the guest and no event.
        if (vols->list.size() == before) return;
        vols->save();
    }
    {
        // Noted before the guest is asked, so that a daemon that dies in between still deletes it.
        std::lock_guard g(pending_mu_);
        auto names = pending_volume_removals();
        // A name is noted once: with ["a"] in the file, removing "a" again leaves ["a"].
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
        set_pending_volume_removals(names);
    }
    if (auto link = vm()) {
        std::lock_guard g(pending_mu_);
        // Read again because the mutex was free since the name was noted. When the send fails, or
        // there is no link at all, the name stays in the file for remove_pending_volumes.
        auto names = pending_volume_removals();
        // A boot on the way here has sent it already.
        if (std::find(names.begin(), names.end(), name) != names.end() &&
            (*link)->send(zarv_proto::Msg{zarv_proto::RemoveVolume{name}})) {
            std::erase(names, std::string(name));
            set_pending_volume_removals(names);
        }
    }
    emit_volume("destroy", name);
}

Result<volumes::Volume> Engine::volume_ensure_with(std::string_view name, nlohmann::json labels,
                                                   std::map<std::string, std::string> options) {
    // Looked up before the ensure call, since afterwards a new volume and an old one look the
    // same. It decides only whether "create" is emitted.
    bool existed = volume_get(name).has_value();
    std::expected<volumes::Volume, std::string> v;
    {
        auto vols = lock_volumes();
        v = vols->ensure_with(std::string(name), labels, false, options);
    }
    if (!v) return fail(Error::bad_request(v.error()));
    if (!existed) emit_volume("create", name);
    return *v;
}

}  // namespace zarv::daemon::engine
