/*
 * Runs images and changes containers for the page through requests to the engine, sent with
 * client::app. The handlers turn an id or image name into a checked path, send the request, emit
 * JSON events about the outcome and pass the result to act() at the end. run_cmd takes the longest
 * way: it reads the image's exposed ports, keeps those that can be bound here, creates and starts
 * a container, and starts a detached thread when no port came out published.
 */
#include "ui/app/actions.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <fmt/ranges.h>

#include "client/client.hpp"
#include "ui/app/engine.hpp"
#include "ui/app/pulls.hpp"
#include "ui/app/vm.hpp"
#include "ui/emit.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zarv::ui {

using nlohmann::json;

namespace {

// The engine writes names with a leading slash: "/web" becomes "web". Anything but an object with
// a text Name gives an empty string.
std::string name_of(const json& info) {
    if (!info.is_object() || !info.contains("Name") || !info["Name"].is_string()) return {};
    std::string_view n = info["Name"].get_ref<const std::string&>();
    while (n.starts_with('/')) n.remove_prefix(1);
    return std::string(n);
}

util::Result<void> as_void(const util::Result<client::Response>& r) {
    if (!r) return util::fail(r.error());
    return {};
}

}  // namespace

// Finds out by really binding, and for TCP listening, then closes the socket again. The answer
// holds only for that moment, which is why run_cmd is ready for a port taken in between. An
// unknown protocol or a socket that can't be made counts as not free.
bool free_on_mac(std::uint16_t port, std::string_view proto) {
    int type;
    if (proto == "tcp") type = SOCK_STREAM;
    else if (proto == "udp") type = SOCK_DGRAM;
    else return false;
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || ::listen(fd, 1) == 0);
    ::close(fd);
    return ok;
}

bool same_ports(std::string_view key) {
    auto slash = key.find('/');
    std::string_view port = key.substr(0, slash);
    // A key without a slash, such as "8080", means TCP.
    std::string_view proto = slash == std::string_view::npos ? "tcp" : key.substr(slash + 1);
    auto n = util::parse_u64(port);
    // The range must be tested before the cast to 16 bits, which would turn 65616 into port 80.
    if (!n || *n > 65535) return false;
    return free_on_mac(static_cast<std::uint16_t>(*n), proto);
}

util::Result<std::string> create_and_start(const std::string& image, const std::vector<std::string>& keys,
                                           const std::vector<std::string>& env) {
    // The key "80/tcp" becomes {"80/tcp": [{"HostIp": "", "HostPort": "80"}]}, the same number on
    // both sides. With no keys this stays an empty object, and PublishAllPorts leaves the choice
    // of host ports to the engine.
    json bindings = json::object();
    for (const auto& k : keys)
        bindings[k] = json::array({{{"HostIp", ""}, {"HostPort", k.substr(0, k.find('/'))}}});
    json body = {{"Env", env},
                 {"HostConfig", {{"PortBindings", bindings}, {"PublishAllPorts", true}}},
                 {"Image", image},
                 {"OpenStdin", true},
                 {"Tty", true}};
    auto created = ZARV_TRY(client::app.send_ok("POST", "/containers/create", body));
    // Parsing without exceptions gives a discarded value for a body that isn't JSON; it is no
    // object, so the id is then empty.
    auto v = json::parse(created.body, nullptr, false);
    std::string id = v.is_object() && v.contains("Id") && v["Id"].is_string() ? v["Id"].get<std::string>() : "";
    std::string seg = path_segment(id);
    // The container exists by now, so a failed start must remove it or each failed attempt would
    // leave one behind. The removal's own result is dropped so that the caller gets the start's
    // error.
    if (auto s = client::app.send_ok("POST", fmt::format("/containers/{}/start", seg)); !s) {
        (void)client::app.send("DELETE", fmt::format("/containers/{}?force=1", seg));
        return util::fail(s.error());
    }
    return id;
}

void run_cmd(const std::string& image, const std::vector<std::string>& env) {
    // The inner function lets ZARV_TRY leave early while the "ran" event and act() below still
    // follow on success and failure alike.
    auto run = [&]() -> util::Result<void> {
        std::string path = ZARV_TRY(checked_path(image, false));
        std::vector<std::string> keys;
        // An image that can't be inspected is no failure here: the keys stay empty and the
        // container is created without fixed ports.
        if (auto info = client::app.get(fmt::format("/images/{}/json", path)); info && info->is_object()) {
            auto cfg = info->find("Config");
            if (cfg != info->end() && cfg->is_object()) {
                auto ex = cfg->find("ExposedPorts");
                if (ex != cfg->end() && ex->is_object())
                    for (const auto& [k, _] : ex->items())
                        if (same_ports(k)) keys.push_back(k);
            }
        }
        auto t0 = std::chrono::steady_clock::now();
        auto id = create_and_start(image, keys, env);
        // A port may be taken after same_ports tested it. The second attempt drops the fixed
        // bindings and lets the engine choose; create_and_start has already removed the first
        // container. Without keys the retry would repeat the same request, so it is skipped.
        if (!id && !keys.empty() && id.error().text().find("already allocated") != std::string::npos)
            id = create_and_start(image, {}, env);
        if (!id) return util::fail(id.error());
        auto info = ZARV_TRY(client::app.get(fmt::format("/containers/{}/json", path_segment(*id))));
        std::string name = name_of(info);
        // An exposed port that isn't published has null or an empty list under its key, so only a
        // list with an entry counts.
        bool published = false;
        if (info.is_object() && info.contains("NetworkSettings") && info["NetworkSettings"].is_object()) {
            const auto& ns = info["NetworkSettings"];
            if (ns.contains("Ports") && ns["Ports"].is_object())
                for (const auto& [_, b] : ns["Ports"].items())
                    if (b.is_array() && !b.empty()) published = true;
        }
        // The time covers both attempts and the inspection after the start, but not the reading of
        // the image.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        json ev = {{"image", image}, {"kind", "ok"}, {"ms", ms}, {"open", *id},
                   {"text", fmt::format("Started {}", name)}, {"type", "notice"}};
        emit(dump(ev));
        // The thread outlives this call, so it takes copies of the id and the name.
        if (!published)
            (void)util::spawn_detached("", [id = *id, name] { offer_listening(id, name); });
        return {};
    };
    auto r = run();
    emit(dump(json{{"error", !r}, {"name", image}, {"type", "ran"}}));
    act("run", r);
}

void container_cmd(const std::string& action, const std::string& id) {
    static constexpr std::array<std::string_view, 6> ACTIONS{"start", "stop", "restart", "pause", "unpause", "remove"};
    // The action becomes part of the request's path, so only these words are let through. Any
    // other returns silently, without an event or act().
    if (std::find(ACTIONS.begin(), ACTIONS.end(), action) == ACTIONS.end()) return;
    util::Result<void> r;
    if (auto seg = checked_path(id, true); !seg) r = util::fail(seg.error());
    else if (action == "remove") r = as_void(client::app.send_ok("DELETE", fmt::format("/containers/{}?force=1&v=1", *seg)));
    else r = as_void(client::app.send_ok("POST", fmt::format("/containers/{}/{}", *seg, action)));
    if (action == "start" && !r)
        emit(dump(json{{"error", r.error().text()}, {"id", id}, {"type", "startfailed"}}));
    act(action, r);
}

void ports_cmd(const std::string& id, const json& ports) {
    auto r = [&]() -> util::Result<void> {
        std::string seg = ZARV_TRY(checked_path(id, true));
        ZARV_TRY(client::app.send_ok("POST", fmt::format("/zarv/containers/{}/ports", seg), json{{"ports", ports}}));
        // Read back after saving, so the message shows the ports the engine reports and not the
        // ones the page asked for.
        auto info = ZARV_TRY(client::app.get(fmt::format("/containers/{}/json", seg)));
        std::vector<std::string> entries;
        if (info.is_object() && info.contains("NetworkSettings") && info["NetworkSettings"].is_object()) {
            const auto& ns = info["NetworkSettings"];
            if (ns.contains("Ports") && ns["Ports"].is_object())
                for (const auto& [key, b] : ns["Ports"].items()) {
                    if (!b.is_array()) continue;
                    for (const auto& e : b) {
                        if (!e.is_object() || !e.contains("HostPort") || !e["HostPort"].is_string()) continue;
                        std::string h = e["HostPort"].get<std::string>();
                        std::string ip = e.contains("HostIp") && e["HostIp"].is_string() ? e["HostIp"].get<std::string>() : "";
                        std::string addr = !ip.empty() && ip != "0.0.0.0" && ip != "::"
                                               ? fmt::format("{}:{}", ip, h)
                                               : fmt::format("localhost:{} (all interfaces)", h);
                        entries.push_back(fmt::format("{} → {}", addr, key));
                    }
                }
        }
        emit(toast("ok", entries.empty() ? std::string("Ports removed")
                                         : fmt::format("Ports saved: {}", fmt::join(entries, ", "))));
        return {};
    }();
    act("ports", r);
}

void env_cmd(const std::string& id, const std::vector<std::string>& env) {
    auto r = [&]() -> util::Result<void> {
        std::string seg = ZARV_TRY(checked_path(id, true));
        // Uses send and not send_ok, because a 404 has two meanings that need the body to tell
        // apart: the container is gone, or the engine doesn't know this request. Other statuses
        // outside 200 to 299 are turned into errors further down.
        auto a = ZARV_TRY(client::app.send("POST", fmt::format("/zarv/containers/{}/env", seg), json{{"env", env}}));
        if (a.status == 404) {
            std::string text = client::Response::error(a.body);
            if (text.find("No such container") != std::string::npos) return util::fail(util::Kind::other, text);
            return util::fail(util::Kind::other,
                              "This engine can't change a container's environment yet. Restart the engine "
                              "(Settings → Engine) and try again.");
        }
        if (a.status < 200 || a.status > 299) return util::fail(util::Kind::other, client::Response::error(a.body));
        auto info = ZARV_TRY(client::app.get(fmt::format("/containers/{}/json", seg)));
        bool running = info.is_object() && info.contains("State") && info["State"].is_object() &&
                       info["State"].contains("Running") && info["State"]["Running"].is_boolean() &&
                       info["State"]["Running"].get<bool>();
        // This message must come before the next event, which moves info away.
        emit(toast("ok", fmt::format("{} {} the new environment", name_of(info), running ? "restarted with" : "has")));
        emit(dump(json{{"id", id}, {"info", std::move(info)}, {"type", "inspect"}}));
        return {};
    }();
    act("env", r);
}

}  // namespace zarv::ui
