/*
 * Reads the engine's state over its API and turns it into the JSON events the page shows. vm_panel
 * polls /info and also updates the word in MENU() that the window's menu uses. resources and proxy
 * share one pattern: with a body they POST it first, then they GET the same path, so the page gets
 * the engine's own values whether or not the save worked. offer_listening sleeps between its
 * requests, so it needs a thread of its own.
 */
#include "ui/app/vm.hpp"

#include <thread>

#include "base/flavor.hpp"
#include "base/version.hpp"
#include "client/client.hpp"
#include "net/dns.hpp"
#include "net/tls.hpp"
#include "ui/app/actions.hpp"
#include "ui/app/lists.hpp"
#include "ui/app/pulls.hpp"
#include "ui/emit.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace zarv::ui {

using nlohmann::json;

namespace {

// A missing key becomes null, so the page can tell "not reported" from 0.
json copied(const json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? json() : *it;
}

// Shifting right divides by a power of two: 1,610,612,736 bytes shifted by 20 bits is 1536 MiB. A
// missing, fractional or negative value gives 0; the sign is checked before the cast, which would
// otherwise turn -1 into a huge number.
std::uint64_t shifted(const json& o, const char* key, int bits) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() >> bits;
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v) >> bits;
}

bool is_true(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The environment variable wins over "currentContext" in the config file; an unreadable or
// malformed file falls through to "default".
std::string docker_context() {
    if (auto c = util::env("DOCKER_CONTEXT"); c && !c->empty() && util::valid_utf8(*c)) return *c;
    if (auto home = util::env("HOME"); home && !home->empty()) {
        if (auto text = util::read_file(*home + "/.docker/config.json", 1 << 20)) {
            auto v = json::parse(*text, nullptr, false);
            if (v.is_object() && v.contains("currentContext") && v["currentContext"].is_string())
                return v["currentContext"].get<std::string>();
        }
    }
    return "default";
}

// A save's outcome as a notice: the error of a refused or failed POST, else nothing.
std::optional<std::string> save(std::string_view path, const json& body) {
    auto r = client::app.send("POST", path, body);
    if (!r) return r.error().text();
    if (r->status < 200 || r->status > 299) return client::Response::error(r->body);
    return std::nullopt;
}

void answer(std::string_view type, std::string_view path) {
    auto v = client::app.get(path);
    json ev;
    if (v && v->is_object()) {
        ev = std::move(*v);
        ev["type"] = type;
    } else {
        ev = {{"type", type}, {"error", v ? std::string("the engine's answer is not an object") : v.error().text()}};
    }
    emit(dump(ev));
}

}  // namespace

void vm_panel(bool& reached) {
    auto info = client::app.get_background("/info");
    if (!info || !info->is_object()) {
        reached = false;
        emit(R"({"type":"state","state":"stopped"})");
        return;
    }
    reached = true;
    const json& i = *info;
    std::string_view word = "Asleep", lower = "asleep";
    // Awake is tested first, so it wins if both flags are set; with neither, the VM counts as
    // asleep.
    if (is_true(i, "ZarvVmAwake")) word = "Running", lower = "running";
    else if (is_true(i, "ZarvStopped")) word = "Stopped", lower = "stopped";
    {
        // The lock covers just this assignment and is released before the emits below. The window
        // compares the word with "Running" to choose between stop and start, so its spelling
        // matters.
        auto& m = MENU();
        std::lock_guard lk(m.mu);
        m.menu.vm = std::string(word);
    }
    json ev = {{"type", "vm"},
               {"awake", is_true(i, "ZarvVmAwake")},
               {"target_mib", shifted(i, "ZarvMemoryTarget", 20)},
               {"used_mib", shifted(i, "ZarvMemoryUsed", 20)},
               {"ceiling_mib", shifted(i, "ZarvMemoryCeiling", 20)},
               {"stall_pct", copied(i, "ZarvMemoryStall")},
               {"oom_kills", copied(i, "ZarvOomKills")},
               {"running", copied(i, "ContainersRunning")},
               {"cpus", copied(i, "NCPU")},
               {"cpu_pct", copied(i, "ZarvCpuPercent")},
               {"daemon_kib", shifted(i, "ZarvAgentMemory", 10)}};
    emit(dump(ev));
    emit(fmt::format(R"({{"type":"state","state":"{}"}})", lower));
}

std::string state(std::string_view error) {
    std::string out = R"({"type":"state","state":"stopped","error":)";
    json_str(out, error);
    out.push_back('}');
    return out;
}

std::string status_event() {
    json ev = {{"type", "status"},
               {"version", version::text()},
               {"dev", flavor::is_dev()},
               {"share", true},
               {"app", flavor::DISPLAY.get()},
               {"ours", flavor::SHORT.get()},
               {"context", docker_context()}};
    return dump(ev);
}

std::string domains_event() {
    bool on = net::dns::installed();
    json ev = {{"type", "domains"},
               {"on", on},
               {"suffix", on ? net::dns::LOCAL_DOMAIN : net::dns::LOOPBACK_DOMAIN},
               {"https", net::tls::trusted()}};
    return dump(ev);
}

// Nothing at all means the engine gave no usable answer; an empty list means it answered and no
// port qualified. offer_listening gives up on the first and keeps asking on the second.
std::optional<PortPairs> listening(std::string_view id) {
    auto v = client::app.get_background(fmt::format("/zarv/containers/{}/listening", path_segment(id)));
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find("tcp");
    if (it == v->end() || !it->is_array()) return std::nullopt;
    PortPairs out;
    for (const auto& e : *it) {
        if (!e.is_number_integer()) continue;
        // Unsigned values are capped at 1,048,576 before the cast, so a huge one cannot come out
        // negative, and the range check below still refuses it.
        std::int64_t p = e.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(e.get<std::uint64_t>(), 1 << 20))
                                                : e.get<std::int64_t>();
        if (p < 0 || p > 65535) continue;
        auto port = static_cast<std::uint16_t>(p);
        // The host port proposed is the container's own number when free, else 0: 8080 gives
        // (8080, 8080), or (8080, 0) when it is taken.
        out.emplace_back(port, free_on_mac(port, "tcp") ? port : 0);
    }
    return out;
}

std::string listening_event(std::string_view id, std::string_view name, const PortPairs& pairs, bool offer) {
    json ports = json::array();
    for (auto [c, h] : pairs) ports.push_back({{"container_port", c}, {"host_port", h}});
    json ev = {{"type", "listening"}, {"id", id}, {"name", name}, {"ports", std::move(ports)}, {"offer", offer}};
    return dump(ev);
}

void offer_listening(std::string id, std::string name) {
    // Twenty tries half a second apart give a server in the container about 10 s to open its port.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto pairs = listening(id);
        if (!pairs) return;
        if (!pairs->empty()) {
            emit(listening_event(id, name, *pairs, true));
            return;
        }
    }
}

void resources(const std::optional<json>& body) {
    if (body) {
        auto failed = save("/zarv/resources", *body);
        // Read again even after a failed save: the answer supplies both the awake flag and the
        // values for the event below.
        auto v = client::app.get("/zarv/resources");
        if (failed) {
            emit(notice(*failed));
        } else {
            // A VM that is awake keeps its old resources until it restarts, so the notice then
            // carries the "restartvm" action.
            bool awake = v && v->is_object() && is_true(*v, "awake");
            std::string out = R"({"type":"notice","kind":"ok","text":"Saved. The VM uses these from its next start","act":)";
            json_str(out, awake ? "restartvm" : "");
            out.push_back('}');
            emit(std::move(out));
        }
        json ev;
        if (v && v->is_object()) {
            ev = std::move(*v);
            ev["type"] = "resources";
        } else {
            ev = {{"type", "resources"}, {"error", v ? std::string("the engine's answer is not an object") : v.error().text()}};
        }
        emit(dump(ev));
        return;
    }
    answer("resources", "/zarv/resources");
}

void proxy(const std::optional<json>& body) {
    if (body) {
        if (auto failed = save("/zarv/proxy", *body)) emit(notice(*failed));
        else emit(toast("ok", "Proxy settings saved"));
    }
    answer("proxy", "/zarv/proxy");
}

}  // namespace zarv::ui
