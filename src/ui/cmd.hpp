// The engine thread's commands and the channel that carries them: unbounded, any number of
// senders, one receiver. The channel closes when the receiver goes or the last sender does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/channel.hpp"

namespace zarv::ui {

struct Cmd {
    struct Start {};
    struct Stop {};
    struct Ensure {};
    struct Quit {};
    struct Refresh {};
    struct Pull { std::string image; };
    struct Rmi { std::string image; std::vector<std::string> containers; };
    struct Run { std::string image; std::vector<std::string> env; };
    struct Container { std::string action; std::string id; };
    struct Rmvol { std::string name; };
    struct Rmnet { std::string id; };
    struct About {};
    struct Domains { bool on = false; };
    struct Ports { std::string id; nlohmann::json ports; };
    struct Env { std::string id; std::vector<std::string> env; };

    std::variant<Start, Stop, Ensure, Quit, Refresh, Pull, Rmi, Run, Container, Rmvol, Rmnet, About, Domains, Ports,
                 Env>
        v;

    template <class T>
        requires(!std::is_same_v<std::decay_t<T>, Cmd>)
    Cmd(T c) : v(std::move(c)) {}  // NOLINT: a command of any variant converts
};

namespace detail {
struct Line {
    util::Channel<Cmd> queue;
};
struct SenderCount {
    std::shared_ptr<Line> line;
    SenderCount() = default;
    SenderCount(const SenderCount&) = delete;
    SenderCount& operator=(const SenderCount&) = delete;
    ~SenderCount() {
        if (line) line->queue.close();
    }
};
}  // namespace detail

// One page message, as the dispatcher read it, handed to the handler of its command.
struct PageCmd {
    std::string cmd;
    std::string id;
    std::string action;
    nlohmann::json ports;
    nlohmann::json value;
    std::string name;
    std::string path;
};

// A sender; copies share the count, and the channel closes when the last copy goes.
class Sender {
public:
    Sender() = default;
    // Never blocks; false once the receiver has gone (or for an empty sender).
    bool send(Cmd c) const { return count_ && count_->line->queue.send(std::move(c)); }
    // Whether the receiver is still there.
    bool open() const { return count_ && !count_->line->queue.closed(); }
    explicit operator bool() const { return count_ != nullptr; }

private:
    friend std::pair<Sender, class Receiver> channel();
    explicit Sender(std::shared_ptr<detail::SenderCount> c) : count_(std::move(c)) {}
    std::shared_ptr<detail::SenderCount> count_;
};

class Receiver {
public:
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() {
        if (line_) line_->queue.close();
    }

    enum class Status { got, timeout, closed };
    // Waits at most `limit`; `closed` once every sender has gone and nothing is left.
    Status recv_for(std::chrono::milliseconds limit, std::optional<Cmd>& out) {
        out = line_->queue.recv_for(limit);
        if (out) return Status::got;
        return line_->queue.closed() ? Status::closed : Status::timeout;
    }

private:
    friend std::pair<Sender, Receiver> channel();
    explicit Receiver(std::shared_ptr<detail::Line> l) : line_(std::move(l)) {}
    std::shared_ptr<detail::Line> line_;
};

inline std::pair<Sender, Receiver> channel() {
    auto line = std::make_shared<detail::Line>();
    auto count = std::make_shared<detail::SenderCount>();
    count->line = line;
    return {Sender(std::move(count)), Receiver(line)};
}

}  // namespace zarv::ui
