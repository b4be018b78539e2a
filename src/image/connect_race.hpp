// The body of zarv_image::connect::race (a template: it serves any kind of stream).
#pragma once

#include <algorithm>
#include <memory>

#include "util/channel.hpp"
#include "util/thread.hpp"

namespace zarv_image::connect {

// The calling thread alone starts attempts and reads outcomes; each attempt runs in its own
// detached thread and reports only through the shared queue. Without a deadline the race still
// ends as long as `connect` keeps to the limit it is given.
template <class S>
util::Result<S> race(std::span<const http1::Address> addrs, std::optional<Clock::time_point> deadline,
                     ConnectFn<S> connect) {
    if (addrs.empty()) return util::fail(util::Kind::addr_not_available, "no addresses to connect to");
    // Attempts post into the queue; once the race is over it is closed, and a late winner's
    // stream is dropped (closed) in its own thread.
    auto results = std::make_shared<util::Channel<util::Result<S>>>();
    // Runs on every return path. Closing comes before draining, so no outcome can slip in after
    // the queue was emptied.
    struct Closer {
        std::shared_ptr<util::Channel<util::Result<S>>> ch;
        ~Closer() {
            ch->close();
            while (ch->try_recv()) {
            }
        }
    } closer{results};

    std::size_t next = 0, in_flight = 0;
    auto due = Clock::now();
    std::optional<util::Error> last_error;

    for (;;) {
        auto now = Clock::now();
        if (deadline && now >= *deadline) return util::fail(util::Kind::timed_out, "connect timed out");
        std::optional<util::Result<S>> got;
        if (next < addrs.size()) {
            // With nothing in flight there is nothing to wait for, so the gap is skipped.
            if (in_flight == 0 || now >= due) {
                auto limit = std::chrono::duration_cast<Clock::duration>(ATTEMPT_LIMIT);
                if (deadline) limit = std::min(limit, *deadline - now);
                // Copied because a losing thread can outlive the caller's span.
                http1::Address addr = addrs[next];
                auto started = util::spawn_detached("zarv-connect", [results, addr, limit, connect] {
                    results->send(connect(addr, limit));
                });
                due = now + ATTEMPT_GAP;
                ++next;
                if (started) ++in_flight;
                else last_error = started.error();
                continue;
            }
            auto until = deadline ? std::min(due, *deadline) : due;
            got = results->recv_for(until - now);
        } else {
            if (in_flight == 0) {
                if (last_error) return std::unexpected(*last_error);
                return util::fail(util::Kind::connection_refused, "connection refused");
            }
            if (deadline) got = results->recv_for(*deadline - now);
            else got = results->recv();
        }
        // A wait that ran out is no failure: the next pass starts the due address or reports the
        // deadline.
        if (!got) continue;
        if (*got) return std::move(**got);
        --in_flight;
        last_error = std::move(*got).error();
        // Cuts the gap short: an attempt started at 0 ms that fails at 40 ms lets the next one
        // start at 40 ms, not 250.
        due = Clock::now();
    }
}

}  // namespace zarv_image::connect
