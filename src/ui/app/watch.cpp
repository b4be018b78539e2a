#include "ui/app/watch.hpp"

#include <thread>

#include "base/paths.hpp"
#include "client/client.hpp"
#include "util/fd.hpp"
#include "util/socket.hpp"

namespace zarv::ui {

namespace {

// One line taken off the front of `pending`, when it holds a whole one.
std::optional<std::string> cut_line(std::string& pending) {
    auto nl = pending.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = pending.substr(0, nl + 1);
    pending.erase(0, nl + 1);
    return line;
}

bool is_json(const std::string& line) { return !nlohmann::json::parse(line, nullptr, false).is_discarded(); }

// Follows one stream; false once a refresh could not be sent.
bool follow(const Sender& tx) {
    auto events = client::Stream::open("/events", client::BACKGROUND, std::chrono::seconds(5));
    if (!events) return true;
    std::string pending;
    for (;;) {
        auto c = events->chunk();
        if (!c || !*c) return true;
        pending += **c;
        // One event line is small; a stream that sends a line longer than any event is not ours.
        if (pending.size() > client::APP.body_bytes) return true;
        while (auto line = cut_line(pending)) {
            if (!is_json(*line)) continue;
            if (!tx.send(Cmd::Refresh{})) return false;
        }
    }
}

}  // namespace

int complete_events(std::string& pending) {
    int n = 0;
    while (auto line = cut_line(pending))
        if (is_json(*line)) ++n;
    return n;
}

void watch(Sender tx) {
    // Also while the engine is down: a watcher whose engine thread has gone has nobody to tell.
    while (tx.open()) {
        auto ping = client::app.send("GET", "/_ping", std::nullopt, client::BACKGROUND);
        if (ping && ping->status >= 200 && ping->status <= 299) {
            if (!tx.send(Cmd::Refresh{})) return;
            if (!follow(tx)) {
                // The engine thread has gone: every later send would fail as well.
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace zarv::ui
