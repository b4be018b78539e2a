// Pull jobs: one registry pull per image, platform and credentials, followed by every client that
// asks for it meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/cancel.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"

namespace zarv::daemon::pulls {

// One item of a follower's queue: a progress message, or none for the end of the job.
using Msg = std::optional<nlohmann::json>;
using Queue = util::Channel<Msg>;

class Follower;

class Job {
public:
    Job(std::string key, zarv_image::cancel::Cancel cancel) : key(std::move(key)), cancel(std::move(cancel)) {}

    const std::string key;
    const zarv_image::cancel::Cancel cancel;

    // Records the message (replacing the latest one of the same "id") and hands it to every follower.
    void send(nlohmann::json message);
    // None when the job has finished or was cancelled.
    static std::optional<Follower> follow(const std::shared_ptr<Job>& job);
    // Marks the job finished and ends every follower's queue.
    void finish();

private:
    friend class Follower;
    std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> history_;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Queue>>> followers_;
    std::uint64_t next_follower_ = 0;
    bool done_ = false;
};

// One client's view of a job. Dropping it unregisters it; the last follower of an unfinished job
// cancels the pull.
class Follower {
public:
    Follower(std::shared_ptr<Queue> queue, std::shared_ptr<Job> job, std::uint64_t id)
        : queue_(std::move(queue)), job_(std::move(job)), id_(id) {}
    Follower(Follower&& o) noexcept : queue_(std::move(o.queue_)), job_(std::move(o.job_)), id_(o.id_) {}
    Follower& operator=(Follower&& o) noexcept {
        if (this != &o) {
            drop();
            queue_ = std::move(o.queue_);
            job_ = std::move(o.job_);
            id_ = o.id_;
        }
        return *this;
    }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;
    ~Follower() { drop(); }

    // Writes the job's messages to the connection as JSON-line chunks, then the end chunk. True
    // when the stream was completed; false when the client went away or a chunk failed; the
    // error of writing the end chunk. The follower is dropped in every case.
    util::Result<bool> stream(int conn);

private:
    void drop();
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Job> job_;
    std::uint64_t id_ = 0;
};

// The running jobs by key: the image's short name, the platform query value and the
// X-Registry-Auth value, joined by line feeds. Its lock comes before any job's lock.
struct Jobs {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Job>> map;
};

// A message's "id" when it is a text, else empty.
std::string message_id(const nlohmann::json& message);

}  // namespace zarv::daemon::pulls
