/*
 * Lets one thread stop the socket work of others through a shared token. A thread enters a token,
 * watch() lists its sockets there, and cancel() shuts the listed sockets down. The mutex guards
 * the list, and a cancelled token refuses further sockets.
 */
#include "image/cancel.hpp"

#include <algorithm>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zarv_image::cancel {

namespace {
thread_local std::optional<Cancel> CURRENT;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

// The descriptor stays open until the last owner goes, so its number cannot be reused under a
// thread still blocked on it.
void Socket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

util::Error cancelled_error() { return util::Error{util::Kind::other, 0, "pull cancelled"}; }

// Copies of a token share this state, so cancelling one cancels them all.
Cancel::Cancel() : inner_(std::make_shared<Inner>()) {}

Entered Cancel::enter() const {
    std::optional<Cancel> previous = std::move(CURRENT);
    CURRENT = *this;
    return Entered(std::move(previous));
}

// Puts the earlier token back, so nested guards must end in reverse order on the thread that made
// them. A moved-from guard does nothing.
Entered::~Entered() {
    if (active_) CURRENT = std::move(previous_);
}

void Cancel::cancel() const {
    // The flag goes first: a watch that misses the list below meets the flag under the same lock.
    inner_->cancelled.exchange(true);
    std::vector<std::weak_ptr<Socket>> sockets;
    {
        // The list is taken out under the lock, and the shutdowns then run without holding it.
        std::lock_guard lk(inner_->mu);
        sockets.swap(inner_->sockets);
    }
    for (auto& w : sockets)
        if (auto s = w.lock()) s->shutdown();
}

bool Cancel::is_cancelled() const { return inner_->cancelled.load(); }

void Cancel::sleep(std::chrono::steady_clock::duration d) const {
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (is_cancelled()) return;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        // A wait of 120 ms is slept as about 50, 50 and 20.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

void Cancel::forget(const Socket* socket) const {
    std::lock_guard lk(inner_->mu);
    std::erase_if(inner_->sockets, [&](const std::weak_ptr<Socket>& w) {
        auto s = w.lock();
        return !s || s.get() == socket;
    });
}

std::optional<Cancel> Cancel::current() { return CURRENT; }

util::Result<void> watch(const std::shared_ptr<Socket>& socket, std::optional<Cancel>* registered) {
    if (!CURRENT) return {};
    Inner& in = *CURRENT->inner_;
    std::lock_guard lk(in.mu);
    if (in.cancelled.load()) return std::unexpected(cancelled_error());
    bool listed = false;
    std::erase_if(in.sockets, [&](const std::weak_ptr<Socket>& w) {
        auto s = w.lock();
        if (s && s == socket) listed = true;
        return !s;
    });
    if (!listed) in.sockets.push_back(socket);
    // The same() test also prevents a deadlock: forget() locks its token's mutex, and the current
    // token's is already held here.
    if (registered && !(*registered && registered->value().same(*CURRENT))) {
        // A socket serves one token at a time; a different earlier one lets go of it.
        if (*registered) registered->value().forget(socket.get());
        *registered = *CURRENT;
    }
    return {};
}

}  // namespace zarv_image::cancel
