/*
 * Reads the engine's containers, images, volumes and networks and uses them twice: as one "lists"
 * event for the page and as menu rows for the running containers. refresh drives it: it stamps the
 * time, asks for the four lists, adds icons, builds the rows, then moves the lists into the event
 * and calls vm_panel. A failed request ends it early with an emptied menu and a "stopped" state.
 * The menu and the refresh time live in function-local statics, each behind its own mutex, and
 * neither lock is held during a request or an emit.
 */
#include "ui/app/lists.hpp"

#include "client/client.hpp"
#include "net/dns.hpp"
#include "net/tls.hpp"
#include "ui/app/vm.hpp"
#include "ui/brand.hpp"
#include "ui/emit.hpp"
#include "util/text.hpp"

namespace zarv::ui {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Listed {
    std::mutex mu;
    // Starts at the slot's creation, so an age worked out before the first refresh is not counted
    // from the clock's epoch.
    Clock::time_point at = Clock::now();
};
Listed& LISTED() {
    static Listed l;
    return l;
}

json icon_of(std::string_view ref) {
    auto b = brand(ref);
    if (!b) return nullptr;
    return json::array({std::string(b->colour), std::string(b->path)});
}

// A missing key, a value that is no string and an `o` that is no object all give an empty string,
// so callers test only for empty.
std::string text_member(const json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string first_name(const json& c) {
    auto it = c.find("Names");
    if (it == c.end() || !it->is_array() || it->empty() || !(*it)[0].is_string()) return {};
    std::string_view n = (*it)[0].get_ref<const std::string&>();
    while (n.starts_with('/')) n.remove_prefix(1);
    return std::string(n);
}

// Compares sizes first so the index of the dot can't wrap below zero. For a domain D, "web.D"
// gives "web", while "D" and "webD" come back unchanged.
std::string_view strip_suffix(std::string_view host) {
    for (std::string_view d : {net::dns::LOOPBACK_DOMAIN, net::dns::LOCAL_DOMAIN}) {
        if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')
            return host.substr(0, host.size() - d.size() - 1);
    }
    return host;
}

}  // namespace

MenuSlot& MENU() {
    static MenuSlot m;
    return m;
}

Menu menu_copy() {
    auto& m = MENU();
    std::lock_guard lk(m.mu);
    return m.menu;
}

Clock::time_point listed_at() {
    auto& l = LISTED();
    std::lock_guard lk(l.mu);
    return l.at;
}

// Takes the host from the first source that yields one: the domain label, then compose service and
// project, then the container's name. A service "db" in project "shop" gives "db.shop" before the
// suffix.
std::string local_address(const json& c) {
    std::string_view suffix = net::dns::installed() ? net::dns::LOCAL_DOMAIN : net::dns::LOOPBACK_DOMAIN;
    json labels = c.is_object() && c.contains("Labels") ? c["Labels"] : json();
    std::string host;
    std::string label = text_member(labels, "dev.zarv.domain");
    if (!label.empty()) {
        // Only the first of a comma-separated list counts; without a comma, find gives npos and
        // the whole label is taken. A known suffix is cut because the current one is added again
        // below.
        std::string_view first = std::string_view(label).substr(0, label.find(','));
        host = std::string(strip_suffix(util::trim(first)));
    }
    if (host.empty()) {
        std::string project = text_member(labels, "com.docker.compose.project");
        if (!project.empty()) host = text_member(labels, "com.docker.compose.service") + "." + project;
        else host = first_name(c);
    }
    return fmt::format("{}://{}.{}", net::tls::trusted() ? "https" : "http", host, suffix);
}

void refresh(bool& reached) {
    {
        auto& l = LISTED();
        std::lock_guard lk(l.mu);
        // Stamped before the requests, so a refresh that fails moves the time forward too.
        l.at = Clock::now();
    }
    auto containers = client::app.get_background("/containers/json?all=1");
    util::Result<json> images, volumes, networks;
    // Each request is made only if the ones before it succeeded, so an engine that is down costs
    // one failed call, not four.
    if (containers) images = client::app.get_background("/images/json");
    if (containers && images) volumes = client::app.get_background("/volumes");
    if (containers && images && volumes) networks = client::app.get_background("/networks");
    if (!containers || !images || !volumes || !networks) {
        reached = false;
        {
            auto& m = MENU();
            std::lock_guard lk(m.mu);
            m.menu.rows.clear();
            m.menu.vm = "Not running";
        }
        emit(R"({"type":"state","state":"stopped"})");
        return;
    }
    if (containers->is_array())
        for (auto& c : *containers)
            if (c.is_object()) c["icon"] = icon_of(text_member(c, "Image"));
    if (images->is_array())
        for (auto& i : *images) {
            if (!i.is_object()) continue;
            std::string tag;
            auto it = i.find("RepoTags");
            if (it != i.end() && it->is_array() && !it->empty() && (*it)[0].is_string()) tag = (*it)[0].get<std::string>();
            i["icon"] = icon_of(tag);
        }
    // The engine wraps the volumes in an object; a reply without "Volumes" sends null to the page.
    json vols = volumes->is_object() && volumes->contains("Volumes") ? (*volumes)["Volumes"] : json();

    std::vector<MenuRow> rows;
    if (containers->is_array())
        for (const auto& c : *containers) {
            if (!c.is_object() || text_member(c, "State") != "running") continue;
            MenuRow row{text_member(c, "Id"), first_name(c), std::nullopt};
            auto p = c.find("Ports");
            // A container with no port entries keeps an empty address.
            if (p != c.end() && p->is_array() && !p->empty()) row.address = local_address(c);
            rows.push_back(std::move(row));
        }
    {
        auto& m = MENU();
        std::lock_guard lk(m.mu);
        m.menu.rows = std::move(rows);
    }
    // The lists are moved away here, so the rows, which copy strings out of them, have to be built
    // first.
    json ev = {{"type", "lists"},
               {"containers", std::move(*containers)},
               {"images", std::move(*images)},
               {"volumes", std::move(vols)},
               {"networks", std::move(*networks)}};
    emit(dump(ev));
    vm_panel(reached);
}

}  // namespace zarv::ui
