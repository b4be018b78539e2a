/*
 * Collects the events the app emits so that a test can wait for one of them. The sink set by the
 * constructor parses an event on the emitting thread and stores it under the mutex, and wait()
 * scans the store from from_ and sleeps until more arrives. Waiting consumes nothing, so call
 * from(mark()) before an action to shut out older events.
 */
#include "app_support.hpp"

#include <gtest/gtest.h>

#include "ui/emit.hpp"

namespace app_support {

Events::Events() {
    zarv::ui::set_sink([this](std::string ev) {
        auto v = nlohmann::json::parse(ev, nullptr, false);
        // Every event the app emits must be one JSON object with a type.
        EXPECT_TRUE(v.is_object() && v.contains("type")) << ev;
        std::lock_guard lk(mu_);
        events_.push_back(std::move(v));
        cv_.notify_all();
    });
}

Events::~Events() { zarv::ui::set_sink(nullptr); }

nlohmann::json Events::wait(const std::string& type, const std::function<bool(const nlohmann::json&)>& pred,
                            std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    std::size_t i = from_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (; i < events_.size(); ++i) {
            const auto& e = events_[i];
            // The predicate runs with the mutex held, so it must not call back into this object.
            if (e.is_object() && e.value("type", "") == type && (!pred || pred(e))) return e;
        }
        // A timeout ends the wait only when no unscanned event is left, so one that arrives right
        // at the deadline is still looked at.
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && i == events_.size()) return nullptr;
    }
}

std::size_t Events::mark() {
    std::lock_guard lk(mu_);
    return events_.size();
}

void Events::from(std::size_t at) {
    std::lock_guard lk(mu_);
    from_ = at;
}

std::vector<nlohmann::json> Events::all() {
    std::lock_guard lk(mu_);
    return events_;
}

std::vector<std::string> listed_ids(const nlohmann::json& lists) {
    std::vector<std::string> ids;
    if (lists.is_object() && lists["containers"].is_array())
        for (const auto& c : lists["containers"]) ids.push_back(c.value("Id", ""));
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace app_support
