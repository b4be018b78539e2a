// What the engine's state lock guards: the live containers, execs and health runs, and the
// event queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/records.hpp"
#include "proto/proto.hpp"
#include "util/channel.hpp"

namespace zarv::daemon::engine {

using Clock = std::chrono::system_clock;
using Chunk = std::pair<zarv_proto::Stream, std::string>;
using ChunkQueue = util::Channel<Chunk>;
// A sender of an output queue: shared with the receiver, which closes it (or drops its share)
// to leave. An attach's receiver finishes it once its client has the output or stopped taking
// it: a wait for the run's end waits for that.
using ChunkSender = std::shared_ptr<ChunkQueue>;

// A container's `Spec`, shared and never changed in place: a change makes a new one, so
// a holder of the old one (the last save's record) sees by the pointer alone that it changed.
class SharedSpec {
public:
    SharedSpec() : p_(empty()) {}
    explicit SharedSpec(Spec s) : p_(std::make_shared<const Spec>(std::move(s))) {}
    const Spec& operator*() const { return *p_; }
    const Spec* operator->() const { return p_.get(); }
    const std::shared_ptr<const Spec>& shared() const { return p_; }
    // Applies `f` to a copy, which then takes the old one's place.
    template <class F>
    void edit(F&& f) {
        auto s = std::make_shared<Spec>(*p_);
        std::forward<F>(f)(*s);
        p_ = std::move(s);
    }

private:
    static const std::shared_ptr<const Spec>& empty() {
        static const auto e = std::make_shared<const Spec>();
        return e;
    }
    std::shared_ptr<const Spec> p_;
};

struct Container {
    SharedSpec spec;
    std::string id;
    std::string name;
    std::vector<std::string> layers;
    std::vector<std::pair<std::string, network::Ip4>> extra_ips;
    std::vector<std::pair<std::string, network::Ip6>> extra_ip6s;
    // The guest interface number ("eth{}") of each extra network attached to the running
    // container; numbers stay with their network when another one leaves.
    std::vector<std::pair<std::string, std::size_t>> extra_ifs;
    std::string pending_input;
    std::vector<ChunkSender> attach;
    std::vector<ChunkSender> attach_ended;  // those of the last run, closed at its exit
    std::optional<ports::Forwards> forwards;
    Clock::time_point created{};
    std::optional<Clock::time_point> started;
    std::optional<Clock::time_point> finished;
    std::shared_ptr<logfile::Log> log;
    std::uint64_t exits = 0;
    std::int32_t exit_code = 0;
    std::uint32_t restart_count = 0;
    std::uint32_t pid = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> console;  // rows, columns
    bool oom_killed = false;
    bool vm_stopped = false;
    bool stopped_by_user = false;
    std::optional<network::Ip4> ip;
    bool paused = false;
    std::optional<network::Ip6> ip6;
    bool input_live = false;
    bool close_pending = false;
    Status status = Status::Created;
};

struct HealthRun {
    health::Health health;
    std::uint64_t generation = 0;
    bool running = false;
};

struct ExecConfig {
    std::vector<std::string> cmd;
    std::vector<std::string> env;
    std::string cwd;
    std::string user;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> console_size;  // height, width
    bool tty = false;
    bool attach_stdin = false;
    bool privileged = false;
    bool quiet = false;
};

struct Exec {
    std::string id;
    std::string container_id;
    ExecConfig config;
    std::vector<ChunkSender> outputs;
    std::optional<std::int32_t> exit_code;
    std::uint32_t pid = 0;
    bool running = false;
};

struct State {
    std::deque<std::pair<std::string, std::int32_t>> removed;
    std::unordered_map<std::string, Container> containers;
    std::unordered_map<std::string, Exec> execs;
    std::unordered_map<std::string, HealthRun> health;
    // Containers between their run request and their "start" event, with the events of an exit
    // that came first: those follow the "start", so that a watcher never sees a run die first.
    std::unordered_map<std::string, std::vector<std::function<void()>>> unannounced;
};

struct Memory {
    std::uint64_t target = 0;
    std::uint64_t used = 0;
    std::uint64_t stall = 0;
    std::uint64_t oom_kills = 0;
};

// ---------------------------------------------------------------------------------------------
// Events

using EventQueue = util::Channel<nlohmann::json>;
using EventSender = std::shared_ptr<EventQueue>;

struct Events {
    static constexpr std::size_t backlog_max = 512;
    std::deque<nlohmann::json> backlog;
    std::vector<EventSender> subscribers;
};

// What an event stream holds: the backlog at subscription and its own queue of what follows.
struct Subscription {
    std::vector<nlohmann::json> backlog;
    EventSender queue;  // the receiver closes it to leave
};

}  // namespace zarv::daemon::engine
