// The boot connection to the host as the runtime uses it: whole frames written under one lock,
// from whichever thread has something to say (replies on the main thread and on the threads
// that start containers, output and exits from the process threads).
//
// The host matches replies to its requests by their order, except those of runs and execs, which
// name their container or exec and go as soon as they are ready. Every other request that wants
// a reply gets a place in the reply order as it is read, and a reply leaves only after those of
// every earlier request.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "proto/proto.hpp"
#include "util/error.hpp"

namespace agent::runtime::link {

// The lock every writer of the boot connection holds for one whole frame.
std::mutex& writer_mutex();

void set_fd(int fd);
int fd();

// Encodes and writes one frame under the writer lock. On a thread that holds a place in the
// reply order, the frame is that place's reply: it waits, unwritten, for the replies before it.
util::Result<void> send(const zarv_proto::Msg& m);
// An Error reply with the text.
util::Result<void> send_error(std::string_view text);

// A place in the reply order. The reply of a place held by a thread is the first frame that
// thread sends; a place that ends without one is skipped, so that later replies still go.
class Place {
public:
    // The next place, for the request just read (main thread, in the order requests come).
    static Place next();
    Place() = default;
    Place(Place&& o) noexcept : ticket_(o.ticket_), live_(std::exchange(o.live_, false)) {}
    Place& operator=(Place&&) = delete;
    ~Place() { end(); }
    // Gives the place up: skipped when it had no reply, and no longer the thread's.
    void end();
    // Makes this the current thread's place (the object must stay where it is meanwhile).
    void hold();

private:
    explicit Place(std::uint64_t ticket) : ticket_(ticket), live_(true) {}
    std::uint64_t ticket_ = 0;
    bool live_ = false;  // still owes its reply
    friend util::Result<void> send(const zarv_proto::Msg& m);
};

}  // namespace agent::runtime::link
