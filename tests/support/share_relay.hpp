// A stand-in of the sharing service's relay on loopback, for the share tests: TLS with a test CA,
// the relay's frames, and a plain-TCP "public" listener whose every visitor connection becomes a
// stream (Open, Data within the credit the client returns, End) relayed through the newest tunnel.
//
// Use: make one in a temporary folder, point the client at it (`server()` as ZARV_SHARE_SERVER,
// `ca()` as ZARV_SHARE_CA, any token) and give visitors `public_url()`. Each hello is answered by
// `on_hello` (by default: one Live naming `public_url()`), so a test can refuse, close, ping or
// challenge; `send`/`send_raw` put further frames, also hostile ones, on the newest connection.
//
// Choices of the stand-in where a real relay's behaviour is its own: a stream's first credit
// towards the client is 262,144 bytes; credit for the client's data is returned as soon as each
// chunk was written to the visitor; the Open text is "visitor {address}"; lane data and plain data
// of a stream are put back in order by sequence and delivered as they come.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "share_proto/share_proto.hpp"

namespace testing_support {

class StandInRelay {
public:
    using Msg = zarv::share_proto::Msg;

    struct Options {
        std::string alpn = "zarv-share/1";  // what the relay agrees to; empty agrees to nothing
        std::uint32_t lanes = 0;            // offered in the default Live
        std::string lane_token = "lane-token";
        std::uint32_t window = 0;           // in the default Live
    };

    // Frames to answer the n-th hello with (n from 0); the default answer is {live()}.
    using HelloAnswer = std::function<std::vector<Msg>(int n, const Msg::Hello& hello)>;

    explicit StandInRelay(const std::filesystem::path& dir) : StandInRelay(dir, Options{}) {}
    StandInRelay(const std::filesystem::path& dir, Options options);
    ~StandInRelay();
    StandInRelay(const StandInRelay&) = delete;
    StandInRelay& operator=(const StandInRelay&) = delete;

    void on_hello(HelloAnswer answer);

    // "127.0.0.1:PORT": the relay's address for ZARV_SHARE_SERVER (its certificate is for 127.0.0.1).
    std::string server() const;
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& ca() const { return ca_; }
    // "http://127.0.0.1:PORT": where visitors connect.
    std::string public_url() const;
    // The default Live: public_url() and the options' lanes, token and window.
    Msg::Live live() const;

    // Frames on the newest tunnel connection; false when there is none.
    bool send(const Msg& msg);
    bool send_raw(const std::string& bytes);
    // A Ping on the newest connection and its Pong back: every frame sent before it has been read.
    bool round_trip();
    // Closes the newest tunnel connection's socket (the client sees its connection drop).
    void drop();
    // Closes one accepted lane's socket; false when there is none.
    bool drop_lane();

    // What the client did so far.
    std::vector<Msg::Hello> hellos();
    // Every frame the client sent on tunnel connections and lanes, except Hello, Data and LaneData.
    std::vector<Msg> received();
    int lanes_accepted() const { return lanes_accepted_.load(); }
    int lane_data_frames() const { return lane_data_.load(); }
    int lane_hellos() const { return lane_hellos_.load(); }
    int connections() const { return connections_.load(); }
    // Waits up to `seconds` until `done` holds (checked on every change and every 50 ms).
    bool wait_for(const std::function<bool()>& done, int seconds = 20);

    struct Conn;
    struct Visitor;

private:
    void accept_loop();
    void public_loop();
    void serve(std::shared_ptr<Conn> c);
    void visitor(int fd);
    void handle(const std::shared_ptr<Conn>& c, Msg&& msg);
    void deliver(std::uint32_t id, std::string bytes, bool end);
    void note();
    std::shared_ptr<Visitor> find(std::uint32_t id);

    Options options_;
    std::filesystem::path ca_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1, public_fd_ = -1;
    std::uint16_t port_ = 0, public_port_ = 0;
    std::atomic<bool> stop_{false};

    std::mutex mu_;
    std::condition_variable changed_;
    HelloAnswer answer_;
    int hello_count_ = 0;
    std::vector<Msg::Hello> hellos_;
    std::vector<Msg> received_;
    std::shared_ptr<Conn> main_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::map<std::uint32_t, std::shared_ptr<Visitor>> visitors_;
    std::uint32_t next_id_ = 1;
    std::uint64_t next_ping_ = 1000;
    std::vector<std::thread> threads_;
    std::atomic<int> lanes_accepted_{0}, lane_hellos_{0}, connections_{0}, lane_data_{0};
    std::thread accept_thread_, public_thread_;
};

// The threads of this process, from /proc.
int thread_count();
// This process's resident memory in bytes.
std::size_t resident_bytes();

}  // namespace testing_support
