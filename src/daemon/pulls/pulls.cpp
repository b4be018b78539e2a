/*
 * Fans the progress of one pull out to several clients. The pulling side sends messages into a
 * job, which keeps a history and copies each message to the queue of every follower; a client's
 * thread drains its queue onto the connection as chunks. The job's lock guards history, followers
 * and the finished mark together, so a late follower gets the history first and then what comes
 * after it, with no gap or repeat.
 */
#include "daemon/pulls/pulls.hpp"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

#include "daemon/http/http.hpp"
#include "diag/log.hpp"
#include "util/hangup.hpp"

namespace zarv::daemon::pulls {

std::string message_id(const nlohmann::json& message) {
    if (!message.is_object()) return {};
    auto it = message.find("id");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void Job::send(nlohmann::json message) {
    std::lock_guard lk(mu_);
    std::string id = message_id(message);
    bool replaced = false;
    if (!id.empty())
        for (auto& [key, old] : history_)
            if (key == id) {
                // Replaced in place, so the replay keeps its order: a, b, then a newer a is
                // replayed as new a, b.
                old = message;
                replaced = true;
                break;
            }
    for (auto it = followers_.begin(); it != followers_.end();) {
        if (it->second->send(message)) ++it;
        else it = followers_.erase(it);
    }
    if (!replaced) history_.emplace_back(std::move(id), std::move(message));
}

std::optional<Follower> Job::follow(const std::shared_ptr<Job>& job) {
    std::lock_guard lk(job->mu_);
    if (job->done_ || job->cancel.is_cancelled()) return std::nullopt;
    auto queue = std::make_shared<Queue>();
    for (const auto& [key, message] : job->history_) queue->send(message);
    std::uint64_t id = ++job->next_follower_;
    job->followers_.emplace_back(id, queue);
    return Follower(std::move(queue), job, id);
}

void Job::finish() {
    std::lock_guard lk(mu_);
    done_ = true;
    for (auto& [id, queue] : followers_) {
        queue->send(std::nullopt);
        queue->close();
    }
    followers_.clear();
}

void Follower::drop() {
    if (!job_) return;
    {
        // The lock must be released before job_ is reset below, since that may destroy the job and
        // its mutex.
        std::lock_guard lk(job_->mu_);
        std::erase_if(job_->followers_, [&](const auto& f) { return f.first == id_; });
        if (job_->followers_.empty() && !job_->done_) {
            std::string image = job_->key.substr(0, job_->key.find('\n'));
            diag::info("image pull cancelled: no client is waiting for it", {{"image", image}});
            job_->cancel.cancel();
        }
    }
    job_.reset();
    queue_.reset();
}

util::Result<bool> Follower::stream(int conn) {
    struct Dropper {
        Follower* f;
        ~Dropper() { f->drop(); }
    } dropper{this};
    for (;;) {
        // The wait is bounded so that a vanished client is noticed, and the pull perhaps
        // cancelled, even while no messages come.
        auto item = queue_->recv_for(std::chrono::milliseconds(500));
        if (item) {
            if (*item) {
                if (!http::chunk(conn, (*item)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"))
                    return false;
                continue;
            }
        } else if (!queue_->closed()) {
            if (util::peer_gone(conn)) return false;
            continue;
        }
        ZARV_TRY(http::write(conn, "0\r\n\r\n"));
        return true;
    }
}

}  // namespace zarv::daemon::pulls
