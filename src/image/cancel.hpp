// The cancel token of an image pull: cancelling shuts down every socket the pull's threads used,
// and every later read or write on a thread that entered the token fails.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "http1/transport.hpp"
#include "util/error.hpp"

namespace zarv_image::cancel {

// A connected socket shared by its transport and (weakly) by the tokens it is registered with.
class Socket final : public http1::Shutdown {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    // Both directions; a blocked receive then sees the end of the stream.
    void shutdown() override;

private:
    int fd_;
};

struct Inner {
    std::mutex mu;
    std::vector<std::weak_ptr<Socket>> sockets;
    std::atomic<bool> cancelled{false};
};

class Entered;

class Cancel {
public:
    Cancel();
    static Cancel make() { return Cancel(); }

    // Makes this token current on the calling thread until the guard is dropped.
    [[nodiscard]] Entered enter() const;
    void cancel() const;
    bool is_cancelled() const;
    // Sleeps for `d` or until the token is cancelled (looked at every 50 ms).
    void sleep(std::chrono::steady_clock::duration d) const;

    // Takes `socket` off this token's list (a connection going back to the pool).
    void forget(const Socket* socket) const;

    // The token current on the calling thread.
    static std::optional<Cancel> current();

    bool same(const Cancel& o) const { return inner_ == o.inner_; }

private:
    friend util::Result<void> watch(const std::shared_ptr<Socket>& socket, std::optional<Cancel>* registered);
    std::shared_ptr<Inner> inner_;
};

class Entered {
public:
    explicit Entered(std::optional<Cancel> previous) : previous_(std::move(previous)) {}
    Entered(Entered&& o) noexcept : previous_(std::move(o.previous_)), active_(std::exchange(o.active_, false)) {}
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    Entered& operator=(Entered&&) = delete;
    ~Entered();

private:
    std::optional<Cancel> previous_;
    bool active_ = true;
};

// Registers `socket` with the calling thread's current token; "pull cancelled" (kind other) when
// that token is cancelled. With `registered`, the token is also recorded there so the socket can
// be taken off it later.
util::Result<void> watch(const std::shared_ptr<Socket>& socket, std::optional<Cancel>* registered = nullptr);

// The error of a cancelled token.
util::Error cancelled_error();

}  // namespace zarv_image::cancel
