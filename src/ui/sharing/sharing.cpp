/*
 * Keeps the table of share links opened from the app and turns their events into messages for the
 * page. open gives a link its id and hands the slow part to a worker, where start_link resolves
 * the target, adds the table entry and starts the share. From then on on_event updates the entry,
 * and it erases it when the share ends. close and take_handles take the handle but leave the entry
 * for that last event. LINKS_MU guards the table and is not held while a share is being stopped,
 * because stopping waits for a thread that may need the lock.
 */
#include "ui/sharing/sharing.hpp"
#include "ui/sharing/links.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flavor.hpp"
#include "base/version.hpp"
#include "client/client.hpp"
#include "share/account.hpp"
#include "share/settings.hpp"
#include "share/target.hpp"
#include "ui/emit.hpp"
#include "ui/host.hpp"
#include "ui/worker.hpp"
#include "util/text.hpp"

namespace zarv::ui::sharing {

namespace {

using nlohmann::json;

// One entry of the table, read and changed under LINKS_MU.
struct Link {
    std::string source, target;
    std::optional<std::string> name, url;
    std::string state = "connecting";
    std::uint64_t requests = 0, in = 0, out = 0;
    // Empty while the share is starting, and again once close or take_handles has taken it.
    std::optional<share::Handle> handle;
    bool closing = false;  // closed before its handle was stored: the handle is stopped when it comes
    std::optional<std::uint16_t> forward;  // the engine's Kubernetes forward made for this link
};

std::atomic<std::uint64_t> NEXT{1};
std::mutex LINKS_MU;
std::unordered_map<std::uint64_t, Link> LINKS;
// Totals since the process started. They outlive the links they came from, and being atomic they
// can be read without the lock.
std::atomic<std::uint64_t> SERVED_REQUESTS{0}, SERVED_IN{0}, SERVED_OUT{0};

// Times before 1970 give 0, as the cast would otherwise turn a negative count into a huge one.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point t) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// For a share that failed to start: the page still needs a closing message for the "connecting" it
// was shown.
void ended(std::uint64_t id, const std::string& reason) {
    emit(dump({{"type", "share"}, {"id", id}, {"state", "ended"}, {"reason", reason}, {"error", true}}));
}

// What to dial for a "share": a port or HOST:PORT as it is, else a running container's published port.
util::Result<share::Target> resolve(const std::string& text) {
    if (auto t = share::port_or_addr(text)) return *t;
    // The ping tells an engine that is not running apart from a container that does not exist, so
    // each gets its own message.
    auto ping = client::app.send("GET", "/_ping", std::nullopt, client::BACKGROUND);
    if (!ping || ping->status < 200 || ping->status > 299)
        return util::fail(util::Kind::other, fmt::format("`{}` isn't a port, and Zarv isn't running to look up a container by that name", text));
    auto r = client::app.send("GET", fmt::format("/containers/{}/json", share::path_segment(text)));
    if (!r) return std::unexpected(r.error());
    if (r->status == 404) return util::fail(util::Kind::other, fmt::format("no port or container named `{}`", text));
    if (r->status < 200 || r->status > 299) return util::fail(util::Kind::other, client::Response::error(r->body));
    return share::container_from(text, json::parse(r->body, nullptr, false));
}

// Called by the share for each event, possibly before start_link has stored the handle, so an
// entry without a handle is normal here.
void on_event(std::uint64_t id, const share::Event& e) {
    if (auto q = e.get<share::Event::Request>()) {
        SERVED_REQUESTS += 1;
        SERVED_IN += q->bytes_in;
        SERVED_OUT += q->bytes_out;
        std::lock_guard lock(LINKS_MU);
        // Looked up with find, since operator[] would bring back an entry already erased.
        if (auto it = LINKS.find(id); it != LINKS.end()) {
            it->second.requests += 1;
            it->second.in += q->bytes_in;
            it->second.out += q->bytes_out;
        }
    }
    std::string page = event(id, e);
    // The outer optional says that an entry was removed, the inner one whether it still held a
    // handle. The inner one is empty when the share ended while starting or close had already
    // taken the handle.
    std::optional<std::optional<share::Handle>> dropped;
    std::optional<std::uint16_t> forward;
    {
        std::lock_guard lock(LINKS_MU);
        auto it = LINKS.find(id);
        if (e.get<share::Event::Ended>()) {
            if (it != LINKS.end()) {
                // Handle and forward are taken out before the erase destroys them. The missing
                // entry is also what tells start_link that the share is over.
                dropped = std::move(it->second.handle);
                forward = it->second.forward;
                LINKS.erase(it);
            }
        } else if (it != LINKS.end()) {
            // Requests and notices leave the state alone, and a reconnecting link keeps its last
            // address.
            if (auto l = e.get<share::Event::Live>()) {
                it->second.state = "live";
                it->second.url = l->url;
            } else if (e.get<share::Event::Reconnecting>()) {
                it->second.state = "reconnecting";
            } else if (e.get<share::Event::Connecting>()) {
                it->second.state = "connecting";
            }
        }
    }
    // This may be the share's own thread, which a handle's stop waits for: let another thread reap it.
    if (dropped && *dropped) spawn_worker([h = std::make_shared<share::Handle>(std::move(**dropped))] { h->stop(); });
    unforward(forward);
    emit(std::move(page));
}

}  // namespace

// Runs on a worker, as the resolver may wait for the engine. The id must come from next_id,
// because an entry with the same id would be overwritten.
void start_link(std::uint64_t id, std::string source, std::optional<std::string> name, Resolver resolver) {
    auto resolved = resolver();
    if (!resolved) {
        // No entry exists yet, so there is nothing to undo. The source doubles as the target,
        // whose label is not known.
        emit(dump({{"type", "share"}, {"id", id}, {"source", source}, {"target", source}, {"state", "ended"},
                   {"reason", resolved.error().text()}, {"error", true}}));
        return;
    }
    const share::Target* target = &resolved->target;
    {
        std::lock_guard lock(LINKS_MU);
        // The entry must be in place before share::start, whose events can arrive before it
        // returns and would otherwise find nothing to update.
        LINKS[id] = Link{.source = source, .target = target->label, .name = name, .forward = resolved->forward};
    }
    emit(dump({{"type", "share"}, {"id", id}, {"source", source}, {"target", target->label}, {"name", opt(name)},
               {"state", "connecting"}}));
    auto client = fmt::format("{} {}", flavor::DISPLAY.get(), version::text());
    auto handle = share::start(*target, name, client, [id](const share::Event& e) { on_event(id, e); });
    if (!handle) {
        std::optional<std::uint16_t> forward;
        {
            std::lock_guard lock(LINKS_MU);
            // If an Ended event was quicker, the entry is gone and on_event has released the
            // forward; forward then stays empty here and is not released twice.
            if (auto it = LINKS.find(id); it != LINKS.end()) {
                forward = it->second.forward;
                LINKS.erase(it);
            }
        }
        unforward(forward);
        ended(id, handle.error().text());
        return;
    }
    std::unique_lock lock(LINKS_MU);
    auto it = LINKS.find(id);
    // Three outcomes: an open entry takes the handle, an entry marked closing has it stopped, and
    // a missing entry means the share has already ended, so it is stopped too.
    if (it != LINKS.end() && !it->second.closing) {
        it->second.handle.emplace(std::move(*handle));
        return;
    }
    // Unlocked first, because stop waits for the share's thread, and that thread may be in
    // on_event waiting for this lock.
    lock.unlock();
    handle->stop();  // ended already, or closed while starting
}

std::uint64_t next_id() { return NEXT.fetch_add(1); }

// Does nothing without a port. The request goes to a worker so the caller does not wait for the
// engine, and its result is ignored.
void unforward(std::optional<std::uint16_t> port) {
    if (!port) return;
    spawn_worker([p = *port] { (void)client::app.send("DELETE", fmt::format("/zarv/k8s/forward/{}", p)); });
}

// Builds the page message for one event. Each branch replaces the whole object, so type and id are
// added last. Requests and notices carry no "state", which lets the page tell them from state
// changes.
std::string event(std::uint64_t id, const share::Event& e) {
    json j;
    if (auto c = e.get<share::Event::Connecting>()) {
        j = {{"state", "connecting"}, {"server", c->server}};
    } else if (auto l = e.get<share::Event::Live>()) {
        j = {{"state", "live"}, {"url", l->url}, {"rate", l->rate}, {"remaining", l->remaining},
             {"warning", l->warning}, {"domains", l->domains}};
    } else if (auto q = e.get<share::Event::Request>()) {
        j = {{"request",
              {{"method", q->method}, {"path", q->path}, {"status", q->status}, {"ms", q->ms}, {"in", q->bytes_in},
               {"out", q->bytes_out}, {"at", epoch_ms(q->at)}}}};
    } else if (auto n = e.get<share::Event::Notice>()) {
        j = {{"notice", n->text}};
    } else if (auto r = e.get<share::Event::Reconnecting>()) {
        j = {{"state", "reconnecting"}, {"reason", r->reason}, {"delay_ms", r->delay.count()}};
    } else if (auto d = e.get<share::Event::Ended>()) {
        j = {{"state", "ended"}, {"reason", d->reason}, {"error", d->error}};
    }
    j["type"] = "share";
    j["id"] = id;
    return dump(j);
}

void open(const std::string& target, const std::string& name) {
    std::string source(util::trim(target));
    // The id is taken before the worker starts, so ids follow the order of the calls even if a
    // later share is resolved sooner.
    std::uint64_t id = next_id();
    std::string wanted(util::trim(name));
    // A blank name counts as none: "  " trims to an empty string and becomes nullopt.
    std::optional<std::string> want = wanted.empty() ? std::nullopt : std::optional(wanted);
    spawn_worker([id, source = std::move(source), want = std::move(want)]() mutable {
        start_link(id, source, std::move(want), [source]() -> util::Result<Resolved> {
            auto t = resolve(source);
            if (!t) return std::unexpected(t.error());
            // No forward is made for a local target, so there is none to release later.
            return Resolved{std::move(*t), std::nullopt};
        });
    });
}

void list() {
    emit(account());
    json rows = json::array();
    {
        std::lock_guard lock(LINKS_MU);
        std::vector<std::uint64_t> ids;
        for (const auto& [id, l] : LINKS) ids.push_back(id);
        // The map has no useful order; sorting by id lists the links in the order they were
        // opened.
        std::sort(ids.begin(), ids.end());
        for (auto id : ids) {
            const Link& l = LINKS.at(id);
            rows.push_back({{"id", id}, {"source", l.source}, {"target", l.target}, {"name", opt(l.name)},
                            {"url", opt(l.url)}, {"state", l.state}, {"requests", l.requests}, {"in", l.in},
                            {"out", l.out}});
        }
    }
    // Loaded after the lock is released, so the totals may already include a request that the rows
    // do not.
    json served = {{"requests", SERVED_REQUESTS.load()}, {"in", SERVED_IN.load()}, {"out", SERVED_OUT.load()}};
    emit(dump({{"type", "shares"}, {"shares", rows}, {"served", served}}));
}

// An unknown id is ignored. A link that is still starting is marked, and start_link stops its
// handle when it comes. A second close of a running link finds no handle and just sets the mark,
// which nothing reads any more.
void close(std::uint64_t id) {
    std::optional<share::Handle> h;
    {
        std::lock_guard lock(LINKS_MU);
        auto it = LINKS.find(id);
        if (it == LINKS.end()) return;
        if (!it->second.handle) {
            it->second.closing = true;
            return;
        }
        h = std::move(it->second.handle);
        // Moving out of an optional leaves it holding a moved-from handle; the reset makes it test
        // as empty, so it is not stopped again.
        it->second.handle.reset();
    }
    // The shared pointer lets the lambda be copied and lets it call stop on a handle that a plain
    // capture would make const.
    spawn_worker([h = std::make_shared<share::Handle>(std::move(*h))] { h->stop(); });
}

std::vector<share::Handle> take_handles() {
    std::vector<share::Handle> hs;
    std::lock_guard lock(LINKS_MU);
    for (auto& [id, l] : LINKS) {
        if (l.handle) {
            hs.push_back(std::move(*l.handle));
            // Reset for the same reason as in close.
            l.handle.reset();
        } else {
            l.closing = true;
        }
    }
    return hs;
}

std::vector<std::string> link_urls() {
    std::vector<std::string> urls;
    std::lock_guard lock(LINKS_MU);
    for (const auto& [id, l] : LINKS)
        if (l.url) urls.push_back(*l.url);
    return urls;
}

// Takes the handles at once on the calling thread, then works in two passes on a worker: first the
// shares started here, then the tunnels still listed for this machine, which may have no handle in
// this process.
void close_all() {
    auto hs = std::make_shared<std::vector<share::Handle>>(take_handles());
    spawn_worker([hs] {
        for (auto& h : *hs) h.stop();
        // Without the list there is nothing to compare, so the worker ends here and sends no fresh
        // lists.
        auto live = share::tunnels();
        if (!live) return;
        auto config = share::load();
        std::string device = config ? config->device : std::string();
        std::string machine = share::machine_id(device);
        for (const auto& t : live->items) {
            // A tunnel matches by machine or by device. The empty checks matter when the settings
            // fail to load: device is then empty and would equal that of every tunnel that reports
            // none.
            bool ours = (!t.machine.empty() && t.machine == machine) || (!t.device.empty() && t.device == device);
            if (!ours) continue;
            // A failure is reported and the loop goes on to the next tunnel.
            if (auto r = share::close_tunnel(t.name); !r)
                emit(notice(fmt::format("Couldn't stop {}: {}", t.name, r.error().text())));
        }
        tunnels();
        list();
    });
}

void browse(std::uint64_t id) {
    std::optional<std::string> url;
    {
        std::lock_guard lock(LINKS_MU);
        if (auto it = LINKS.find(id); it != LINKS.end()) url = it->second.url;
    }
    // The address is copied under the lock and opened after it. A link that is not live yet has
    // none, and anything other than https is ignored.
    if (url && url->starts_with("https://")) browser(*url);
}

// Works by tunnel name, not link id, so it also reaches tunnels with no entry in the table. The
// list is sent again whether or not the stop worked.
void stop_tunnel(const std::string& name) {
    spawn_worker([name] {
        if (auto r = share::close_tunnel(name); !r)
            emit(notice(fmt::format("Couldn't stop {}: {}", name, r.error().text())));
        tunnels();
    });
}

// The ui:: is needed, since a plain open would find the two-argument one in this namespace.
void browser(const std::string& address) { ui::open(address); }

}  // namespace zarv::ui::sharing
