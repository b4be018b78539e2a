/*
 * Answers a search or tag question in up to two steps: an entry from the JSON cache file is
 * emitted first, whatever its age, and the hub is asked when that entry is missing or a day old.
 * ask() runs the whole path on a detached thread: load() under the CACHE mutex, fetch() without
 * it, then store() and an event with the new items. The file holds one object per kind, which maps
 * a key to its items and the time they were stored.
 */
#include "ui/hub/hub.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "image/registry.hpp"
#include "ui/brand.hpp"
#include "ui/emit.hpp"
#include "util/thread.hpp"

namespace zarv::ui::hub {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Guards the cache file from reading to rewriting. load() takes no lock itself, because store()
// calls it with this mutex held and a second lock would deadlock.
std::mutex CACHE;
constexpr std::size_t SECTION_MAX = 300;
constexpr std::int64_t FRESH_S = 86400;
// What one answer may list, whatever the service sends: the page asks for one page of each.
constexpr std::size_t SEARCH_MAX = 50, TAGS_MAX = 100;

std::optional<fs::path> cache_file() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return fs::path(home) / "Library/Caches/Zarv/hub.json";
}

std::int64_t now_s() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

const char* section(Kind k) { return k == Kind::search ? "search" : "tags"; }

// Runs in the sort, before non-objects are skipped: find() on a JSON value that is no object
// returns end(), so such a hit counts as 0 stars.
std::uint64_t stars(const json& hit) {
    auto it = hit.find("star_count");
    return it != hit.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}
bool official(const json& hit) {
    auto it = hit.find("is_official");
    return it != hit.end() && it->is_boolean() && it->get<bool>();
}
json member_or_null(const json& v, const char* k) {
    auto it = v.find(k);
    return it == v.end() ? json() : *it;
}

// Rewrites the whole file with one entry added or replaced. Without HOME, or when the folder can't
// be made, the answer is just not kept.
void store(Kind kind, const std::string& key, const json& items) {
    std::lock_guard lk(CACHE);
    auto file = cache_file();
    if (!file) return;
    json cache = load();
    json& sec = cache[section(kind)];
    // A missing section comes out of operator[] as null; that or any other wrong type is replaced,
    // since indexing it by key could throw.
    if (!sec.is_object()) sec = json::object();
    sec[key] = json{{"at", now_s()}, {"items", items}};
    // Drops the oldest entries beyond the limit: with 301 entries the loop runs for i = 0 alone.
    // An entry without a usable "at" counts as time 0 and goes first; equal times go by key.
    if (sec.size() > SECTION_MAX) {
        std::vector<std::pair<std::uint64_t, std::string>> order;
        for (auto it = sec.begin(); it != sec.end(); ++it) {
            const json& at = it.value().is_object() ? member_or_null(it.value(), "at") : json();
            order.emplace_back(at.is_number_unsigned() ? at.get<std::uint64_t>() : 0, it.key());
        }
        std::sort(order.begin(), order.end());
        for (std::size_t i = 0; i + SECTION_MAX < order.size(); ++i) sec.erase(order[i].second);
    }
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return;
    // Written beside the real file and renamed over it, so a reader finds the old or the new
    // content and not a half-written one. The inner block closes the stream before the rename.
    fs::path tmp = *file;
    tmp.replace_extension("json.tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << cache.dump(-1, ' ', false, json::error_handler_t::replace);
        if (!out) return;
    }
    fs::rename(tmp, *file, ec);
}

std::string event(Kind kind, const std::string& key, const json& items, const json& error) {
    return dump(json{{"error", error}, {"items", items}, {"key", key}, {"kind", section(kind)}, {"type", "hub"}});
}

}  // namespace

json load() {
    auto file = cache_file();
    if (!file) return json::object();
    std::ifstream in(*file, std::ios::binary);
    if (!in) return json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions off, broken text gives a discarded value, which is no object and so ends as
    // an empty cache.
    auto v = json::parse(ss.str(), nullptr, false);
    return v.is_object() ? v : json::object();
}

// "latest" must match in full, the other words match anywhere and by case: "3.20" gives 1,
// "3.20-rc1" and "latest-dev" give 2.
int order_tags(std::string_view tag) {
    if (tag == "latest") return 0;
    for (std::string_view w : {"rc", "beta", "alpha", "unstable", "nightly", "dev", "edge", "preview"})
        if (tag.find(w) != std::string_view::npos) return 2;
    return 1;
}

std::expected<json, std::string> fetch(Kind kind, std::string_view key) {
    auto client = zarv_image::registry::Client::make();
    json items = json::array();
    if (kind == Kind::search) {
        auto hits = client.search(key, SEARCH_MAX);
        if (!hits) return std::unexpected(hits.error().display());
        // Cut before sorting, so what is kept are the first hits in the hub's own order.
        if (hits->size() > SEARCH_MAX) hits->resize(SEARCH_MAX);
        // Official images come first, then more stars: an official one with 10 stars stands above
        // another with 5000. Ties keep the hub's order.
        std::stable_sort(hits->begin(), hits->end(), [](const json& a, const json& b) {
            bool oa = official(a), ob = official(b);
            if (oa != ob) return oa;
            return stars(a) > stars(b);
        });
        for (const auto& h : *hits) {
            if (!h.is_object()) continue;
            std::string name = h.contains("name") && h["name"].is_string() ? h["name"].get<std::string>() : std::string();
            json icon = nullptr;
            if (auto b = brand(name)) icon = json::array({std::string(b->colour), std::string(b->path)});
            items.push_back(json{{"description", member_or_null(h, "description")},
                                 {"icon", icon},
                                 {"name", name},
                                 {"official", member_or_null(h, "is_official")},
                                 {"stars", member_or_null(h, "star_count")}});
        }
    } else {
        auto tags = client.hub_tags(key);
        if (!tags) return std::unexpected(tags.error().display());
        if (tags->size() > TAGS_MAX) tags->resize(TAGS_MAX);
        std::stable_sort(tags->begin(), tags->end(),
                         [](const std::string& a, const std::string& b) { return order_tags(a) < order_tags(b); });
        for (auto& t : *tags) items.push_back(std::move(t));
    }
    return items;
}

util::Result<void> ask(Kind kind, std::string key) {
    return util::spawn_detached("", [kind, key = std::move(key)] {
        std::optional<std::int64_t> at;
        json cached;
        {
            std::lock_guard lk(CACHE);
            json cache = load();
            auto sec = cache.find(section(kind));
            if (sec != cache.end() && sec->is_object())
                if (auto e = sec->find(key); e != sec->end() && e->is_object()) {
                    auto a = e->find("at");
                    if (a != e->end() && a->is_number_unsigned()) {
                        at = static_cast<std::int64_t>(a->get<std::uint64_t>());
                        cached = member_or_null(*e, "items");
                    }
                }
        }
        // A cached answer goes out at once, even a stale one. Stored an hour ago it is also the
        // last word; stored 90000 s ago it is followed by a fetch. An age below zero, after the
        // clock was set back, counts as 0 and so as fresh.
        if (at) {
            emit(event(kind, key, cached, nullptr));
            if (std::max<std::int64_t>(0, now_s() - *at) < FRESH_S) return;
        }
        auto got = fetch(kind, key);
        if (!got) {
            // With a cached answer already on the page, a failed fetch stays silent and the old
            // items remain.
            if (!at) emit(event(kind, key, json::array(), got.error()));
            return;
        }
        store(kind, key, *got);
        emit(event(kind, key, *got, nullptr));
    });
}

}  // namespace zarv::ui::hub
