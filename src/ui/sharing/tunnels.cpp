// What the Share page shows beyond the app's own links: the account's plan and use, every live
// tunnel of the account, and what the command-line shares of this computer have served.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "share/account.hpp"
#include "share/settings.hpp"
#include "ui/emit.hpp"
#include "ui/sharing/links.hpp"
#include "ui/sharing/sharing.hpp"
#include "ui/worker.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv::ui::sharing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A traffic file is a few dozen bytes; anything much larger is not one. The folder holds one file
// per running share, so a few thousand entries are far more than it ever has.
constexpr std::size_t TRAFFIC_FILE_LIMIT = 64 * 1024;
constexpr std::size_t TRAFFIC_ENTRY_LIMIT = 4096;

// One worker at a time for a kind of request: a request while it runs makes it run once more after
// its current round, so every request is followed by a round that started after it.
class Coalesced {
public:
    constexpr explicit Coalesced(void (*round)()) : round_(round) {}
    void ask() {
        again_ = true;
        if (running_.exchange(true)) return;  // the running worker takes it
        if (!spawn_worker([this] { run(); })) running_ = false;
    }

private:
    void run() {
        for (;;) {
            again_ = false;
            round_();
            running_ = false;
            if (!again_) return;
            if (running_.exchange(true)) return;  // a newer request started a worker of its own
        }
    }
    void (*round_)();
    std::atomic<bool> again_{false}, running_{false};
};

std::mutex LISTED_MU;
std::vector<std::pair<std::string, std::string>> LISTED;  // (name, url) of the last listing

json member(const json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? json(nullptr) : *it;
}

// What runs a tunnel, as the page names it: the command line, or the app's name without its version.
std::string program(const share::LiveTunnel& t) {
    if (t.kind != "app") return "zarv share";
    std::string_view c = util::trim(t.client);
    if (c.empty()) return "Zarv";
    auto blank = c.rfind(' ');
    if (blank != std::string_view::npos && blank + 1 < c.size() && c[blank + 1] >= '0' && c[blank + 1] <= '9')
        c = c.substr(0, blank);
    return std::string(c);
}

void list_tunnels() {
    json event;
    auto live = share::tunnels();
    if (live) {
        {
            std::lock_guard lock(LISTED_MU);
            LISTED.clear();
            for (const auto& t : live->items) LISTED.emplace_back(t.name, t.url);
        }
        auto config = share::load();
        std::string device = config ? config->device : std::string();
        std::string machine = share::machine_id(device);
        auto urls = link_urls();
        json items = json::array();
        for (const auto& t : live->items) {
            bool mine = !t.url.empty() && std::find(urls.begin(), urls.end(), t.url) != urls.end();
            bool here = mine || (!t.machine.empty() && t.machine == machine) || (!t.device.empty() && t.device == device);
            items.push_back({{"name", t.name},
                             {"label", t.label},
                             {"url", t.url},
                             {"host", t.host},
                             {"kind", t.kind == "app" ? "app" : "cli"},
                             {"program", program(t)},
                             {"target", t.target},
                             {"started", t.started},
                             {"mine", mine},
                             {"where", here ? "here" : "external"}});
        }
        event = {{"type", "sharetunnels"}, {"items", std::move(items)},
                 {"limit", live->limit ? json(*live->limit) : json(nullptr)}};
    } else if (live.error().kind == util::Kind::unsupported) {
        event = {{"type", "sharetunnels"}, {"unsupported", true}};
    } else {
        event = {{"type", "sharetunnels"}, {"error", live.error().text()}};
    }
    emit(dump(event));
}

// One traffic file's text; none for anything but a small regular file (a FIFO or a device put in
// the folder never blocks or floods the reader).
std::optional<std::string> read_traffic_file(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto text = util::read_to_end(fd.get(), TRAFFIC_FILE_LIMIT);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::uint64_t count(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

void read_traffic() {
    std::map<std::string, std::array<std::uint64_t, 3>> by_url;
    if (auto dir = share::traffic_dir()) {
        std::error_code ec;
        fs::directory_iterator it(*dir, ec), end;
        std::size_t seen = 0;
        for (; !ec && it != end && seen < TRAFFIC_ENTRY_LIMIT; it.increment(ec), ++seen) {
            const fs::path& p = it->path();
            if (p.extension() != ".json") continue;  // ".json" alone has no extension
            auto text = read_traffic_file(p);
            if (!text) continue;
            auto j = json::parse(*text, nullptr, false);
            if (!j.is_object()) continue;
            auto url = j.find("url");
            if (url == j.end() || !url->is_string() || url->get<std::string>().empty()) continue;
            by_url[url->get<std::string>()] = {count(j, "requests"), count(j, "in"), count(j, "out")};
        }
    }
    json items = json::array();
    for (const auto& [url, n] : by_url) items.push_back({{"url", url}, {"requests", n[0]}, {"in", n[1]}, {"out", n[2]}});
    emit(dump({{"type", "sharetraffic"}, {"items", std::move(items)}}));
}

Coalesced LISTING(list_tunnels);
Coalesced TRAFFIC(read_traffic);

}  // namespace

void usage() {
    spawn_worker([] {
        auto who = share::whoami();
        if (!who) return emit(dump({{"type", "shareusage"}, {"error", who.error().text()}}));
        json usage = member(*who, "usage"), limits = member(*who, "limits");
        emit(dump({{"type", "shareusage"},
                   {"login", member(*who, "login")},
                   {"used", member(usage, "used")},
                   {"cap", member(usage, "cap")},
                   {"tunnels", member(limits, "tunnels")},
                   {"rate", member(limits, "rate")},
                   {"warning", member(limits, "warning")}}));
    });
}

void tunnels() { LISTING.ask(); }

void traffic() { TRAFFIC.ask(); }

void browse_tunnel(const std::string& name) {
    std::optional<std::string> url;
    {
        std::lock_guard lock(LISTED_MU);
        auto it = std::find_if(LISTED.begin(), LISTED.end(), [&](const auto& p) { return p.first == name; });
        if (it != LISTED.end()) url = it->second;
    }
    if (url && url->starts_with("https://")) browser(*url);
}

}  // namespace zarv::ui::sharing
