// The registry client's TCP link: a race of connection attempts over a host's addresses, and the
// transport that bounds every wait and registers its socket with the current cancel token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/time.h>

#include "http1/transport.hpp"
#include "image/cancel.hpp"
#include "util/error.hpp"

namespace zarv_image::connect {

using Clock = std::chrono::steady_clock;

inline constexpr auto ATTEMPT_GAP = std::chrono::milliseconds(250);
inline constexpr auto ATTEMPT_LIMIT = std::chrono::seconds(10);

// Interleaves the addresses' families, starting with the first address's family.
std::vector<http1::Address> interleave(std::span<const http1::Address> addrs);

// Opens one TCP connection within `limit`.
util::Result<std::shared_ptr<cancel::Socket>> connect_tcp(const http1::Address& addr, Clock::duration limit,
                                                          bool nodelay);

// Races connection attempts: one at once, the next 250 ms after the previous start or at once
// when one fails; the first to connect wins and the others are dropped when they finish.
template <class S>
using ConnectFn = std::function<util::Result<S>(const http1::Address&, Clock::duration)>;

template <class S>
util::Result<S> race(std::span<const http1::Address> addrs, std::optional<Clock::time_point> deadline,
                     ConnectFn<S> connect);

class TcpTransport final : public http1::Transport {
public:
    TcpTransport(std::shared_ptr<cancel::Socket> socket, Clock::duration stall);
    ~TcpTransport() override;

    util::Result<std::size_t> read(std::span<char> buf, const http1::Timeout& timeout) override;
    util::Result<void> write(std::string_view data, const http1::Timeout& timeout) override;
    bool is_open() override;
    void released() override;
    std::string peer() const override;

    const std::shared_ptr<cancel::Socket>& socket() const { return socket_; }

private:
    void set_timeout(int opt, Clock::duration wait, std::optional<Clock::duration>& last);

    std::shared_ptr<cancel::Socket> socket_;
    Clock::duration stall_;
    std::optional<Clock::duration> read_set_, write_set_;
    std::optional<cancel::Cancel> registered_;
};

struct HappyConnector final : http1::Connector {
    Clock::duration stall = std::chrono::seconds(60);

    util::Result<std::unique_ptr<http1::Transport>> connect(const http1::ConnectDetails& details,
                                                            std::unique_ptr<http1::Transport> prev) const override;
};

}  // namespace zarv_image::connect

#include "image/connect_race.hpp"
