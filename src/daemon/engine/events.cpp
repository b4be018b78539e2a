// The event stream: one log line per event, a backlog of the last 512, and bounded subscriber
// queues that never hold the emitter up.
#include "daemon/engine/engine.hpp"
#include "diag/log.hpp"

namespace zarv::daemon::engine {

namespace {

// Turns each engine event into one JSON object, writes a log line for it, keeps it in the backlog
// and offers it to every subscriber's queue. The image, volume, network and container helpers only
// shape the attributes; all of them end in `emit`. Storing and sending happen under one hold of
// the events lock, and `subscribe` registers and copies under the same lock, so a new subscriber
// finds an event either in its backlog copy or in its queue, never in both.
std::string short_id(std::string_view id) {
    if (id.size() >= 7 && id.starts_with("sha256:")) id.remove_prefix(7);
    // Characters, not bytes: stop before the 13th UTF-8 lead byte.
    std::size_t chars = 0, i = 0;
    for (; i < id.size(); ++i) {
        // The count rises on lead bytes only, so the cut never splits a character:
        // "sha256:0123456789abcdef" gives "0123456789ab", and a shorter id stays whole.
        if ((static_cast<unsigned char>(id[i]) & 0xC0) != 0x80 && chars++ == 12) break;
    }
    return std::string(id.substr(0, i));
}

// A missing key and a value that is no string both give "", so an exit code has to be stored as
// text to show up in the log.
std::string attr_text(const nlohmann::json& a, const char* key) {
    auto it = a.find(key);
    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void log_event(std::string_view kind, std::string_view action, const std::string& id, const nlohmann::json& attrs) {
    std::string name = attr_text(attrs, "name"), image = attr_text(attrs, "image");
    if (kind == "image") {
        if (diag::enabled(diag::Level::info)) diag::info(fmt::format("image {}", action), {{"id", id}, {"name", name}});
        return;
    }
    if (kind == "container") {
        static constexpr std::string_view PLAIN[] = {"create", "start", "stop", "kill", "destroy", "rename", "commit"};
        for (auto a : PLAIN)
            if (a == action) {
                if (diag::enabled(diag::Level::info))
                    diag::info(fmt::format("container {}", action), {{"id", id}, {"name", name}, {"image", image}});
                return;
            }
        std::string code = attr_text(attrs, "exitCode");
        if (action == "die") {
            // An absent exit code reads as "" and so counts as a failure: it logs as a warning.
            auto level = code == "0" ? diag::Level::info : diag::Level::warn;
            if (diag::enabled(level))
                diag::write(level, "container exited", {{"id", id}, {"name", name}, {"image", image}, {"exit_code", code}});
            return;
        }
        if (action == "exec_die" && name.size() >= 16 && name.starts_with("buildx_buildkit_")) {
            if (diag::enabled(diag::Level::info)) diag::info("build session ended", {{"builder", name}, {"exit_code", code}});
            return;
        }
    }
    // Other kinds land here, as do container actions not matched above, such as an `exec_die`
    // outside a builder.
    if (diag::enabled(diag::Level::debug)) diag::debug(fmt::format("{} {}", kind, action), {{"id", id}, {"name", name}});
}

}  // namespace

void Engine::emit(std::string_view kind, std::string_view action, std::string_view id, nlohmann::json attributes,
                  std::optional<std::pair<std::string, std::string>> container) {
    if (!attributes.is_object()) attributes = nlohmann::json::object();
    // Has to come before the event is built, which moves the attributes away.
    log_event(kind, action, short_id(id), attributes);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    // A clock before the epoch would wrap to a huge number in the unsigned casts below.
    if (ns < 0) ns = 0;
    nlohmann::json ev = {
        {"Type", kind},
        {"Action", action},
        {"Actor", {{"ID", id}, {"Attributes", std::move(attributes)}}},
        {"scope", "local"},
        {"time", static_cast<std::uint64_t>(ns) / 1000000000},
        {"timeNano", static_cast<std::uint64_t>(ns)},
    };
    // Only container events carry these top-level fields; a network event names its container in
    // the attributes instead.
    if (container) {
        ev["status"] = action;
        ev["id"] = container->first;
        ev["from"] = container->second;
    }
    auto evs = lock_events();
    evs->backlog.push_back(ev);
    while (evs->backlog.size() > Events::backlog_max) evs->backlog.pop_front();
    // Departed subscribers are dropped only here, so one stays listed until the next event. A use
    // count of 1 means the list holds the last share.
    std::erase_if(evs->subscribers, [&](const EventSender& s) {
        // The receiver left: it closed its queue or dropped its share of it.
        if (s.use_count() == 1 || s->closed()) return true;
        s->try_send(ev);  // a full queue misses this one event
        return false;
    });
}

Subscription Engine::subscribe(std::size_t capacity) {
    Subscription sub;
    sub.queue = std::make_shared<EventQueue>(capacity);
    auto evs = lock_events();
    // `sub` already holds a second share of the queue, so the next `emit` does not take it for
    // abandoned.
    evs->subscribers.push_back(sub.queue);
    sub.backlog.assign(evs->backlog.begin(), evs->backlog.end());
    return sub;
}

void Engine::emit_image(std::string_view action, std::string_view id, std::string_view name) {
    emit("image", action, id, {{"name", name}});
}

void Engine::emit_volume(std::string_view action, std::string_view name) {
    emit("volume", action, name, {{"driver", "local"}});
}

void Engine::emit_network(std::string_view action, const network::Network& net, std::string_view container) {
    emit("network", action, net.id, {{"container", container}, {"name", net.name}, {"type", net.driver}});
}

// Needs the full id of a container still in the table; for any other id no event is sent. Once the
// record is gone, `emit_container_with` does the job from values the caller kept.
void Engine::emit_container(std::string_view action, std::string_view id,
                            const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string image;
    nlohmann::json attrs;
    {
        // The block ends the hold on the state lock before the event is logged and sent.
        auto st = lock();
        auto it = st->containers.find(std::string(id));
        if (it == st->containers.end()) return;
        image = it->second.spec->image;
        attrs = container_attrs(it->second);
    }
    emit_container_with(action, id, image, std::move(attrs), extra);
}

void Engine::emit_container_with(std::string_view action, std::string_view id, std::string_view image,
                                 nlohmann::json attributes, const std::vector<std::pair<std::string, std::string>>& extra) {
    if (!attributes.is_object()) attributes = nlohmann::json::object();
    // An extra value replaces an attribute of the same key.
    for (const auto& [k, v] : extra) attributes[k] = v;
    emit("container", action, id, std::move(attributes), std::pair(std::string(id), std::string(image)));
}

}  // namespace zarv::daemon::engine
