// Lanes: extra TLS connections the relay offers, over which (and over the main connection) the
// visitor streams' outgoing data is spread, each chunk numbered per stream so the relay can put the
// stream back in order. One writer thread per lane drains a bounded queue of whole frames.
#include <sys/socket.h>

#include <cerrno>

#include "share/session.hpp"
#include "util/thread.hpp"

namespace zarv::share {

namespace sp = share_proto;

// Returns the index with the smallest queue, looking at each lane once from start and wrapping
// round. Ties stay with the first one met, because the test is a strict less-than: {5, 3, 3} from
// 2 gives 2, from 1 gives 1. The list must not be empty, as count is a divisor here.
std::size_t Lanes::choose(const std::vector<std::uint64_t>& queued, std::size_t start) {
    const std::size_t count = queued.size();
    std::size_t best = start % count;
    for (std::size_t i = 1; i < count; ++i) {
        std::size_t k = (start + i) % count;
        if (queued[k] < queued[best]) best = k;
    }
    return best;
}

// Advances the starting point on each call, so lanes with equal queues take turns. The loads can
// be relaxed: the figures only balance the load, and a slightly old one costs no correctness.
// Gives a null pointer when there are no lanes.
std::shared_ptr<Lane> Lanes::pick() {
    std::lock_guard lk(mu_);
    if (list_.empty()) return nullptr;
    std::vector<std::uint64_t> queued;
    queued.reserve(list_.size());
    for (auto& l : list_) queued.push_back(l->queued.load(std::memory_order_relaxed));
    return list_[choose(queued, next_++ % list_.size())];
}

void Lanes::add(std::shared_ptr<Lane> lane) {
    std::lock_guard lk(mu_);
    list_.push_back(std::move(lane));
}

// Empties the list under the lock, so a later pick gives null unless add runs again.
std::vector<std::shared_ptr<Lane>> Lanes::take_all() {
    std::lock_guard lk(mu_);
    return std::exchange(list_, {});
}

// The main connection joins the lanes once, even when n is 0, and does not count towards
// max_lanes. With 2 places left and n = 5, two more threads start.
void Session::start_lanes(std::uint32_t n, const std::string& token) {
    if (!main_lane_added_) {
        main_lane_added_ = true;
        add_lane(link);
    }
    // However many Lives offer lanes, one connection keeps at most this many.
    n = std::min(n, max_lanes - lane_conns_started_);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (util::spawn_detached("share-lane", [self = shared_from_this(), token] { self->run_lane(token); }))
            ++lane_conns_started_;
    }
}

// The writer holds the session weakly, so an idle lane waiting in recv does not keep the session
// alive.
void Session::add_lane(std::shared_ptr<Link> target) {
    auto lane = std::make_shared<Lane>();
    auto started = util::spawn_detached("share-lane-out", [lane, target, weak = weak_from_this()] {
        while (auto frame = lane->queue.recv()) {
            auto session = weak.lock();
            bool ok = session && target->write_all(*frame).has_value();
            // Subtracted after the write, so bytes still being sent count in pick's comparison.
            lane->queued -= frame->size();
            if (!ok) {
                // A failed write loses a numbered chunk, which leaves a gap in its stream, so the
                // main connection is brought down too.
                if (session && !session->closing) session->link->shutdown();
                break;
            }
        }
        // Whoever still queues on this lane learns that it is gone.
        lane->queue.close();
    });
    // Without a writer the lane is not listed, so pick cannot hand out a queue that nobody drains.
    if (!started) return;
    if (closing) {
        lane->queue.close();
        return;
    }
    lanes.add(std::move(lane));
}

// Before acceptance a lane has no writer and carries no stream data, so its loss costs the session
// nothing.
void Session::lane_gone(bool accepted) {
    if (accepted && !closing) link->shutdown();
}

void Session::run_lane(std::string token) {
    auto dialed = dial(settings.server, "zarv-share/1");
    if (!dialed) return;
    std::shared_ptr<Link> lane = std::move(*dialed);
    auto rd = dup_fd(lane->fd());
    auto keep = dup_fd(lane->fd());
    if (!rd || !keep) return;
    {
        std::lock_guard lk(lane_socks_mu_);
        if (closing) return;
        lane_socks_.push_back(std::move(*keep));
    }
    // Replaces the 10 seconds set by dial. The option belongs to the socket, not the descriptor,
    // and 90 seconds of silence end in lane_gone like a closed connection.
    timeval tv{90, 0};
    ::setsockopt(rd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    {
        std::string hello;
        sp::Msg(sp::Msg::LaneHello{token}).encode(hello);
        if (!lane->write_all(hello)) return;
    }
    std::string rbuf(16384, '\0');
    FrameBuffer fb;
    bool accepted = false;
    for (;;) {
        ssize_t n;
        do n = ::recv(rd->get(), rbuf.data(), rbuf.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            lane_gone(accepted);
            return;
        }
        auto fed = lane->feed(std::string_view(rbuf.data(), static_cast<std::size_t>(n)), fb.buf);
        if (!fed) {
            if (accepted && !closing) link->shutdown();
            return;
        }
        for (;;) {
            bool bad_len = false;
            std::uint32_t len = 0;
            auto m = fb.next(bad_len, len);
            if (bad_len) {
                lane_gone(accepted);
                return;
            }
            if (!m) break;
            if (!*m) continue;  // a frame a lane cannot read is skipped
            const sp::Msg& msg = **m;
            if (msg.get<sp::Msg::LaneAccepted>()) {
                // A repeated acceptance is ignored, so the connection gets a single writer thread.
                if (!accepted) {
                    accepted = true;
                    add_lane(lane);
                }
            } else if (auto* p = msg.get<sp::Msg::Ping>()) {
                // The answer goes straight to the link instead of waiting behind queued frames;
                // the lock in write_all keeps it from splitting one.
                std::string pong;
                sp::Msg(sp::Msg::Pong{p->value}).encode(pong);
                if (!lane->write_all(pong)) {
                    lane_gone(accepted);
                    return;
                }
            } else if (msg.get<sp::Msg::Refused>() || msg.get<sp::Msg::Close>()) {
                return;
            }
        }
        fb.compact();
        // Tested after the frames are handled, so those that arrived together with the close still
        // count.
        if (fed->closed) {
            lane_gone(accepted);
            return;
        }
    }
}

}  // namespace zarv::share
