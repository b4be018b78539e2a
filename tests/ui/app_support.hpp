// The app's native side in a test: the events it emits, collected, and waits on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_support {

class Events {
public:
    Events();   // installs itself as the app's event sink
    ~Events();  // and takes itself out again

    // The first event from `from` on of the type that satisfies `pred`; null after `limit`.
    nlohmann::json wait(const std::string& type, const std::function<bool(const nlohmann::json&)>& pred = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::size_t mark();  // where later waits start
    void from(std::size_t at);
    std::vector<nlohmann::json> all();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> events_;
    std::size_t from_ = 0;
};

// The ids of the containers a "lists" event holds, sorted.
std::vector<std::string> listed_ids(const nlohmann::json& lists);

}  // namespace app_support
