/*
 * Keeps replies to the host in the order of their requests while other frames go out at once.
 * `send` encodes into a per-thread buffer, then writes directly or, while the thread's place is
 * live, files the bytes under its ticket. `deliver` holds the order's lock while it writes and
 * takes the writer lock inside it, so a thread holding the writer lock must not call `send`.
 */
#include "runtime/link.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "util/fd.hpp"

namespace agent::runtime::link {

namespace {

std::atomic<int> link_fd{-1};

// Replies waiting for those of earlier requests.
struct Order {
    std::mutex mu;
    std::uint64_t next_ticket = 0;
    std::uint64_t next_out = 0;
    std::map<std::uint64_t, std::optional<std::string>> ready;  // nothing: the place was skipped
};
// Never freed, so threads still sending while the process exits find it intact.
Order& order() {
    static Order* o = new Order;
    return *o;
}

thread_local Place* current = nullptr;

util::Result<void> write_frame(std::string_view bytes) {
    std::lock_guard lk(writer_mutex());
    int f = link_fd;
    if (f < 0) return util::fail(util::Kind::not_connected, "no host link");
    return util::write_all(f, bytes);
}

// Files the reply of `ticket` and writes every reply whose turn has come.
util::Result<void> deliver(std::uint64_t ticket, std::optional<std::string> bytes) {
    auto& o = order();
    std::lock_guard lk(o.mu);
    o.ready.emplace(ticket, std::move(bytes));
    util::Result<void> result;
    // With tickets 0 and 1 open, a reply for 1 stays here until 0 is delivered or skipped; then
    // both leave in one pass.
    while (!o.ready.empty() && o.ready.begin()->first == o.next_out) {
        auto frame = std::move(o.ready.begin()->second);
        o.ready.erase(o.ready.begin());
        ++o.next_out;
        if (frame)
            if (auto r = write_frame(*frame); !r && result) result = std::move(r);
    }
    return result;
}

}  // namespace

std::mutex& writer_mutex() {
    static std::mutex mu;
    return mu;
}

void set_fd(int fd) { link_fd = fd; }
int fd() { return link_fd; }

util::Result<void> send(const zarv_proto::Msg& m) {
    thread_local std::string buf;
    buf.clear();
    ZARV_TRY(m.encode(buf));
    if (current && current->live_) {
        // Cleared first: a second frame from this thread goes straight out, and `end` does not
        // file the ticket again.
        current->live_ = false;
        return deliver(current->ticket_, buf);
    }
    return write_frame(buf);
}

util::Result<void> send_error(std::string_view text) { return send(zarv_proto::Error{.message = text}); }

Place Place::next() {
    auto& o = order();
    std::lock_guard lk(o.mu);
    return Place(o.next_ticket++);
}

void Place::end() {
    if (current == this) current = nullptr;
    if (std::exchange(live_, false)) (void)deliver(ticket_, std::nullopt);
}

void Place::hold() { current = this; }

}  // namespace agent::runtime::link
