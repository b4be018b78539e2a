// The engine's volume operations. Data of a removed volume is remembered in "volumes.pending"
// until the guest has deleted it (at the next boot when the guest cannot be reached), so that a
// new volume of the same name never finds the old data.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "daemon/engine/engine.hpp"
#include "diag/log.hpp"
#include "util/file.hpp"
#include "util/thread.hpp"

namespace zarv::daemon::engine {

std::optional<volumes::Volume> Engine::volume_get(std::string_view name) {
    auto vols = lock_volumes();
    for (const auto& v : vols->list)
        if (v.name == name) return v;
    return std::nullopt;
}

std::vector<volumes::Volume> Engine::volume_list() { return lock_volumes()->list; }

std::vector<std::string> Engine::volume_users(std::string_view name) {
    std::vector<std::string> out;
    auto st = lock();
    for (const auto& [id, c] : st->containers) {
        auto has = [&](const std::vector<std::string>& l) { return std::find(l.begin(), l.end(), name) != l.end(); };
        if (has(c.spec->volumes) || has(c.spec->anon_volumes)) out.push_back(c.name);
    }
    return out;
}

Result<void> Engine::volume_remove(std::string_view name, bool force) {
    if (!volume_get(name)) return fail(Error::not_found(fmt::format("get {}: no such volume", name)));
    auto users = volume_users(name);
    if (!force && !users.empty())
        return fail(Error::conflict(fmt::format("remove {}: volume is in use - [{}]", name, fmt::join(users, ", "))));
    delete_volume_data(name);
    return {};
}

std::vector<std::string> Engine::pending_volume_removals() {
    std::ifstream in(store_.root / "volumes.pending", std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), {});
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
    if (auto w = util::write_atomic(path, nlohmann::json(names).dump(), 0600); !w)
        diag::error("saving pending volume removals failed", {{"error", w.error().text()}});
}

namespace {

// An entry of "volumes.pending": the name, and after "@" (which no volume name holds) the
// creation time of the volume whose removal wrote it. Entries of a bare name are as good.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('@')); }

}  // namespace

util::Result<void> Engine::remove_pending_volumes(vmlink::VmLink& link) {
    std::lock_guard g(pending_mu_);
    auto entries = pending_volume_removals();
    // Each entry leaves the list only once the guest has deleted the data.
    while (!entries.empty()) {
        ZARV_TRY(link.call<vmlink::Reply::Ack>(zarv_proto::Msg{zarv_proto::RemoveVolume{entry_name(entries.front())}}));
        entries.erase(entries.begin());
        set_pending_volume_removals(entries);
    }
    return {};
}

void Engine::delete_volume_data(std::string_view name) {
    auto volume = volume_get(name);
    if (!volume) return;
    const std::string entry = fmt::format("{}@{}", name, volume->created_ns);
    {
        // Noted before the volume leaves the table and kept until the guest has deleted the
        // data, so that a daemon that dies anywhere in between still deletes it: the table is
        // put right at the next start and the data deleted at the next boot of the VM.
        std::lock_guard g(pending_mu_);
        auto entries = pending_volume_removals();
        std::erase_if(entries, [&](const std::string& e) { return entry_name(e) == name; });
        entries.push_back(entry);
        set_pending_volume_removals(entries);
    }
    {
        auto vols = lock_volumes();
        auto before = vols->list.size();
        std::erase_if(vols->list, [&](const volumes::Volume& v) { return v.name == name; });
        if (vols->list.size() != before) vols->save();
    }
    if (auto link = vm()) {
        std::optional<vmlink::VmLink::Pending> asked;
        {
            std::lock_guard g(pending_mu_);
            // A boot on the way here has deleted it already.
            auto entries = pending_volume_removals();
            if (std::find(entries.begin(), entries.end(), entry) != entries.end())
                if (auto p = (*link)->writer().request(zarv_proto::Msg{zarv_proto::RemoveVolume{name}})) asked = std::move(*p);
        }
        // The guest's answer is awaited on a thread of its own: this may be the thread that
        // reads the guest's answers. The request is written here, so later ones come after it.
        if (asked) {
            std::weak_ptr<Engine> weak = self_;
            // Only this removal's entry goes: a later removal of a volume of the same name
            // waits for its own answer.
            (void)util::spawn_detached("zarv-volume-rm", [weak, entry, p = std::move(*asked)]() mutable {
                if (!vmlink::expect<vmlink::Reply::Ack>(p.wait())) return;
                auto e = weak.lock();
                if (!e) return;
                std::lock_guard g(e->pending_mu_);
                auto entries = e->pending_volume_removals();
                if (std::erase(entries, entry) > 0) e->set_pending_volume_removals(entries);
            });
        }
    }
    emit_volume("destroy", name);
}

Result<volumes::Volume> Engine::volume_ensure_with(std::string_view name, nlohmann::json labels,
                                                   std::map<std::string, std::string> options) {
    bool existed = volume_get(name).has_value();
    util::Result<volumes::Volume> v;
    {
        auto vols = lock_volumes();
        v = vols->ensure_with(std::string(name), labels, false, options);
    }
    if (!v) return fail(Error::of_request(v.error()));
    if (!existed) emit_volume("create", name);
    return *v;
}

}  // namespace zarv::daemon::engine
