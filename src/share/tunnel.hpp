// A running share: one tunnel connection to the sharing service's relay (plus its lanes), kept up
// across reconnects on a thread of its own, relaying each visitor's stream to a local TCP service.
// Everything a share reports reaches the caller as an Event through one callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "share/rest.hpp"
#include "share/settings.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv::share {

// A resolved share target.
struct Target {
    std::string addr;   // host:port that visitors' connections are relayed to
    std::string name;   // a readable word for the target, empty when there is none
    std::string label;  // the text shown for it (sent to the relay as the target)
};

// What the hello tells the relay besides the token and the name; fixed for the life of a share.
struct Identity {
    std::string device, machine, host, client;
};

struct Event {
    struct Connecting {
        std::string server;
    };
    struct Live {
        std::string url;
        std::uint32_t rate = 0;        // bytes per second, 0 = no limit
        std::uint64_t remaining = 0;   // bytes left this month, the maximum = no limit
        bool warning = false;
        std::vector<std::string> domains;
    };
    struct Request {
        std::string method, path;
        std::uint16_t status = 0;      // 0 = no status line seen
        std::uint64_t ms = 0;
        std::uint64_t bytes_in = 0;    // from the visitor
        std::uint64_t bytes_out = 0;   // to the visitor
        std::chrono::system_clock::time_point at;  // when the visitor's stream opened
    };
    struct Notice {
        std::string text;
    };
    struct Reconnecting {
        std::string reason;
        std::chrono::milliseconds delay{0};
    };
    struct Ended {
        std::string reason;
        bool error = false;  // the relay refused or closed the share for good (not a stop)
    };
    using Variant = std::variant<Connecting, Live, Request, Notice, Reconnecting, Ended>;
    Variant v;

    template <class T>
    Event(T value) : v(std::move(value)) {}  // NOLINT: an event is made from any of its kinds
    template <class T>
    const T* get() const { return std::get_if<T>(&v); }
};

// Called from the "share" thread and from visitor stream threads, possibly at once.
using Callback = std::function<void(const Event&)>;

// How one tunnel connection ended.
struct Outcome {
    enum class Kind { Lost, Reconnect, Final };
    Kind kind = Kind::Lost;
    std::string reason;
};

class Stopper {
public:
    bool is_stopped() const;
    // Sets the flag, ends a reconnect wait and shuts the current connection down.
    void stop();

    // The tunnel's side.
    void set_socket(util::UniqueFd fd);  // closes the one stored before
    void clear_socket();
    // Waits until `delay` has passed or the share is stopped; true when stopped.
    bool wait(std::chrono::milliseconds delay);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::mutex sock_mu_;
    util::UniqueFd sock_;
};

class Handle {
public:
    Handle(std::shared_ptr<Stopper> stopper, std::thread thread)
        : stopper_(std::move(stopper)), thread_(std::move(thread)) {}
    Handle(Handle&&) = default;
    // A handle given a new share stops the one it had.
    Handle& operator=(Handle&& other) noexcept;
    // Stops the share when it still runs.
    ~Handle();

    // Ends the share from any thread; returns when the "share" thread has ended (after `Ended`).
    void stop();
    // Waits for the share to end by itself (a refusal or a final close); it never ends otherwise.
    void wait();
    const std::shared_ptr<Stopper>& stopper() const { return stopper_; }

private:
    std::shared_ptr<Stopper> stopper_;
    std::thread thread_;
};

// Everything a tunnel needs besides the target, name and callback.
struct TunnelSettings {
    Server server;
    std::string token;
    Identity identity;
};

// Starts a share with the saved settings: "not signed in; run `zarv share login`" without a token.
// `client` is what the relay is told about the program ("zarv 0.1.17"). Returns at once.
util::Result<Handle> start(Target target, std::optional<std::string> name, std::string client, Callback callback);
// The same with the settings given.
util::Result<Handle> start_with(TunnelSettings settings, Target target, std::optional<std::string> name,
                                Callback callback);

// The body of the "share" thread; returns after the `Ended` event.
void run_tunnel(const TunnelSettings& settings, const Target& target, std::optional<std::string> name,
                const std::shared_ptr<Stopper>& stopper, const Callback& callback);

// The wait before dial number `attempt` (from 0): 0.5 s doubling to 30 s, times 0.5 to 1.5.
std::chrono::milliseconds backoff(std::uint32_t attempt);

// The event in the program's log.
void log_event(const Event& event);

}  // namespace zarv::share
