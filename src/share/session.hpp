// One tunnel connection's state, shared by the "share" thread (its read loop), the visitor stream
// threads and the lane threads. Internal to the share module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "share/link.hpp"
#include "share/tunnel.hpp"
#include "share_proto/share_proto.hpp"
#include "util/channel.hpp"

namespace zarv::share {

// Bounds on what a relay can make one connection hold: visitor streams alive at once (two threads
// each), and lane connections over the connection's life however many Lives offer them.
inline constexpr std::size_t max_streams = 256;
inline constexpr std::uint32_t max_lanes = 15;
// What visitors' data may hold in memory before the local service takes it: per stream, and over all
// streams of the process. Our own numbers, not the relay's window: a relay that respects the credit we
// return (its first amount is not agreed anywhere, so a stream's bound is a generous multiple of the
// default window) stays far below them; a stream that would go past either is reset.
inline constexpr std::size_t stream_buffer_cap = 1 << 20;
inline constexpr std::size_t buffer_cap = 64 << 20;
// What one queued chunk costs beyond its bytes, so that a flood of tiny chunks is bounded too.
inline constexpr std::size_t chunk_cost = 64;
// Bytes held now for all streams of the process.
std::size_t buffered();
inline constexpr std::uint32_t default_window = 262144;
inline constexpr std::size_t chunk = 32768;

struct Stream {
    explicit Stream(std::uint32_t id, std::uint32_t credit) : id(id), credit(credit) {}
    // What is still held counts no more.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const std::uint32_t id;
    // From the visitor; none = the visitor ended its side. Closed when "share-stream-in" ends.
    util::Channel<std::optional<std::string>> queue;
    // Counts a chunk of `n` bytes in, within both bounds; false (nothing counted) past either.
    bool hold(std::size_t n);
    // A chunk of `n` bytes that `hold` counted has left the queue.
    void release(std::size_t n);

    std::mutex credit_mu;
    std::condition_variable credit_cv;
    std::uint32_t credit;

    std::mutex sock_mu;
    util::UniqueFd sock;  // a duplicate of the local connection, once made

    std::atomic<std::uint64_t> bytes_in{0}, bytes_out{0};
    std::mutex req_mu;
    std::optional<std::pair<std::string, std::string>> request;
    std::uint16_t status = 0;
    std::atomic<bool> killed{false};

    // Sets killed, wakes the credit waiter, closes the queue and shuts the local connection down.
    void kill();

private:
    std::atomic<std::size_t> held_{0};  // cost of the chunks in `queue`, not yet written to the local service
};

struct Lane {
    util::Channel<std::string> queue{64};  // whole frames
    std::atomic<std::uint64_t> queued{0};
    // False when the writer is gone: the frame was not taken.
    bool send(std::string frame);
};

class Lanes {
public:
    std::shared_ptr<Lane> pick();
    void add(std::shared_ptr<Lane> lane);
    std::vector<std::shared_ptr<Lane>> take_all();
    // For tests of the choice.
    static std::size_t choose(const std::vector<std::uint64_t>& queued, std::size_t start);

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<Lane>> list_;
    std::atomic<std::size_t> next_{0};
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(const TunnelSettings& settings, Target target, Callback callback, std::shared_ptr<Link> link)
        : settings(settings), target(std::move(target)), callback(std::move(callback)), link(std::move(link)) {}

    const TunnelSettings settings;
    const Target target;
    const Callback callback;
    const std::shared_ptr<Link> link;

    std::atomic<std::uint32_t> window{0};
    std::atomic<bool> closing{false};

    util::Result<void> send(const share_proto::Msg& msg);
    util::Result<void> send_frame(std::string_view frame) { return link->write_all(frame); }

    // The read loop; sets `name` to the relay-given name on each Live.
    Outcome read_loop(int read_fd, std::optional<std::string>& name);
    // After the read loop: every stream, lane and lane socket ended.
    void teardown();

    // Streams alive (threads still running), also those already out of the table.
    std::size_t alive() const { return alive_.load(); }
    std::uint32_t window_or_default() const {
        std::uint32_t w = window.load();
        return w == 0 ? default_window : w;
    }

    // Lanes.
    void start_lanes(std::uint32_t n, const std::string& token);
    void add_lane(std::shared_ptr<Link> target);
    void lane_gone(bool accepted);
    Lanes lanes;

private:
    std::optional<Outcome> handle(share_proto::Msg&& msg, std::optional<std::string>& name);
    void on_open(std::uint32_t id);

    // Streams.
    void open(std::shared_ptr<Stream> s);
    void carry(std::shared_ptr<Stream> s, util::UniqueFd local);
    // Out of the table when it still holds this stream (an id a newer Open took is left alone).
    void remove(const std::shared_ptr<Stream>& s);
    std::shared_ptr<Stream> find(std::uint32_t id);
    // Kills the stream; when this was its first kill, takes it out of the table and resets it.
    void fail(const std::shared_ptr<Stream>& s);
    void send_end(Stream& s, std::uint32_t& seq);
    void run_lane(std::string token);

    std::mutex streams_mu_;
    std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
    std::atomic<std::size_t> alive_{0};
    std::mutex notice_mu_;
    std::optional<std::chrono::steady_clock::time_point> last_unreachable_;
    std::mutex lane_socks_mu_;
    std::vector<util::UniqueFd> lane_socks_;
    // Read-loop thread only.
    std::uint32_t lane_conns_started_ = 0;
    bool main_lane_added_ = false;
};

std::optional<std::pair<std::string, std::string>> parse_request_line(std::string_view bytes);
std::optional<std::uint16_t> parse_status_line(std::string_view bytes);

// Reads frames from a buffer: the length checks of the readers, then the decoder.
struct FrameBuffer {
    std::string buf;
    std::size_t pos = 0;
    // The next whole frame (without the length check's failure), nothing when more bytes are needed.
    std::optional<share_proto::Decoded<share_proto::Msg>> next(bool& bad_len, std::uint32_t& len);
    void compact();
};

}  // namespace zarv::share
