// Published ports: what a container asks to publish, and the running forwards of one publication.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zarv::daemon::ports {

struct Binding {
    std::uint16_t container_port = 0;
    std::string proto = "tcp";
    std::string host_ip;         // empty: every interface
    std::uint16_t host_port = 0; // 0: any free port
    bool operator==(const Binding&) const = default;
};

// One host listener of a publication, with the port it actually holds.
struct Listener {
    Binding binding;
    std::uint16_t bound_port = 0;
};

// The running forwards of one publication; dropping it stops the listeners and withdraws the
// publication from the guest.
class Forwards {
public:
    Forwards() = default;
    Forwards(std::vector<Listener> listeners, std::function<void()> stop)
        : listeners_(std::move(listeners)), stop_(std::move(stop)) {}
    Forwards(Forwards&& o) noexcept : listeners_(std::move(o.listeners_)), stop_(std::exchange(o.stop_, nullptr)) {}
    Forwards& operator=(Forwards&& o) noexcept {
        if (this != &o) {
            if (stop_) stop_();
            listeners_ = std::move(o.listeners_);
            stop_ = std::exchange(o.stop_, nullptr);
        }
        return *this;
    }
    ~Forwards() {
        if (stop_) stop_();
    }
    const std::vector<Listener>& listeners() const { return listeners_; }

private:
    std::vector<Listener> listeners_;
    std::function<void()> stop_;
};

// Publishes the bindings on the host and relays their connections to `target` in the VM.
class Forwards;
}  // namespace zarv::daemon::ports

namespace zarv::daemon::vmlink {
class VmLink;
}

namespace zarv::daemon::ports {
util::Result<Forwards> start(const std::shared_ptr<vmlink::VmLink>& link, std::string_view name,
                             const std::vector<Binding>& bindings, const std::array<std::uint8_t, 4>& target);

}  // namespace zarv::daemon::ports
