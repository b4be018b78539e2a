// The guest link: the daemon's control connection to the agent of one VM boot. Requests from
// any thread are written one at a time and answered in order, except runs and execs, whose
// answers name their container or exec and come as soon as each is done; the agent's events go
// to the owner's handler on the reader thread "zarv-vm-reader"; container input is paced by
// per-id credit.
//
// Lock order: the writer lock, then the waiting-list lock. The reader takes only the
// waiting-list lock and the windows lock; the vm lock is taken alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "proto/proto.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "vmm/apple.hpp"

namespace zarv::guest {
class Guest;
}

namespace zarv::daemon::vmlink {

// What the link needs of the machine of its boot. The real one wraps a `zarv_vmm::apple::Vm`
// (`wrap`); tests pass a fake.
class Machine {
public:
    virtual ~Machine() = default;
    // Whether machine objects are still held; a link without one counts as stopped.
    virtual bool has_machine() const = 0;
    virtual bool is_running() const = 0;
    virtual void force_stop() = 0;
    virtual std::optional<std::uint64_t> set_memory_target(std::uint64_t bytes) = 0;
    virtual util::Result<void> listen(std::uint32_t port, zarv_vmm::apple::Handler handler) = 0;
    virtual zarv_vmm::apple::Connector connector() const = 0;
};

std::unique_ptr<Machine> wrap(zarv_vmm::apple::Vm vm);

// One file's status from the agent. The link keeps no inode number (`ino` stays 0): the files
// server numbers its nodes itself.
using FileInfo = zarv_proto::FileEntry;
FileInfo file_info(const zarv_proto::FsEntry& e);

// What a waiting requester receives. Each alternative's `name` is the kind it stands for.
namespace reply {
struct LayerStatus {
    static constexpr std::string_view name = "LayerStatus";
    bool present = false;
};
struct LayerStored {
    static constexpr std::string_view name = "LayerStored";
};
struct Started {
    static constexpr std::string_view name = "Started";
    std::uint32_t pid = 0;
};
struct Stats {
    static constexpr std::string_view name = "Stats";
    zarv_proto::Stats stats;
};
struct Pong {
    static constexpr std::string_view name = "Pong";
};
struct FsStat {
    static constexpr std::string_view name = "FsStat";
    FileInfo info;
};
struct FsList {
    static constexpr std::string_view name = "FsList";
    std::vector<FileInfo> entries;
};
struct FsData {
    static constexpr std::string_view name = "FsData";
    std::string bytes;
};
struct Ack {
    static constexpr std::string_view name = "Ack";
};
struct ContainerStats {
    static constexpr std::string_view name = "ContainerStats";
    zarv_proto::ContainerStats stats;
};
struct Top {
    static constexpr std::string_view name = "Top";
    std::vector<std::string> lines;
};
struct Listening {
    static constexpr std::string_view name = "Listening";
    std::vector<std::string> lines;
};
struct Uplink {
    static constexpr std::string_view name = "Uplink";
    zarv_proto::Ip4 ip{};
    zarv_proto::Ip4 gateway{};
};
struct Error {
    static constexpr std::string_view name = "Error";
    std::string text;
};
}  // namespace reply

struct Reply {
    using LayerStatus = reply::LayerStatus;
    using LayerStored = reply::LayerStored;
    using Started = reply::Started;
    using Stats = reply::Stats;
    using Pong = reply::Pong;
    using FsStat = reply::FsStat;
    using FsList = reply::FsList;
    using FsData = reply::FsData;
    using Ack = reply::Ack;
    using ContainerStats = reply::ContainerStats;
    using Top = reply::Top;
    using Listening = reply::Listening;
    using Uplink = reply::Uplink;
    using Error = reply::Error;
    std::variant<LayerStatus, LayerStored, Started, Stats, Pong, FsStat, FsList, FsData, Ack,
                 ContainerStats, Top, Listening, Uplink, Error>
        value;
};

// The debug form: `Ack`, `Started(42)`, `Error("text")`, `FsStat(FileInfo { name: "f", .. })`.
std::string to_text(const Reply& r);

// The reply as the awaited alternative, or "expected {}, got {}" for any other alternative (of
// kind other). The agent's Error replies are already errors: `Pending::wait` gives them as such.
template <class R>
util::Result<R> expect(util::Result<Reply> reply) {
    if (!reply) return std::unexpected(std::move(reply).error());
    if (auto* r = std::get_if<R>(&reply->value)) return std::move(*r);
    return util::fail(util::Kind::other, fmt::format("expected {}, got {}", R::name, to_text(*reply)));
}

// The agent's events as the handler receives them; borrowed for the length of the call.
namespace event {
struct Output {
    std::string_view id;
    zarv_proto::Stream stream = zarv_proto::Stream::Stdout;
    std::string_view data;
};
struct Exited {
    std::string_view id;
    std::int32_t code = 0;
    bool oom_killed = false;
};
struct MemoryPressure {};
struct Closed {};  // the link has ended
}  // namespace event

struct LinkEvent {
    using Output = event::Output;
    using Exited = event::Exited;
    using MemoryPressure = event::MemoryPressure;
    using Closed = event::Closed;
    using Stopped = event::Closed;
    std::variant<Output, Exited, MemoryPressure, Closed> value;
};
using GuestEvent = LinkEvent;
using EventHandler = std::function<void(const LinkEvent&)>;

// Per-id input credit: bytes the agent will still accept for a container or exec id.
class Windows {
public:
    static constexpr std::uint64_t full_credit = 4194304;

    // Creates the id's window, or resets an open one, with full credit.
    void open(std::string_view id);
    // Removes the id's window, if any, and wakes every writer waiting for credit.
    void close(std::string_view id);

    // Returned credit, never above full_credit; an id without a window changes nothing.
    // Wakes the waiting writers either way.
    void give(std::string_view id, std::uint64_t bytes);
    // At the end of the link: no window any more, and none will grant credit again.
    void close_all();

    enum class Take { granted, no_window, closed };
    // Waits until the id has at least `n` bytes of credit and takes them, or the window is gone,
    // or the link has ended.
    Take take(std::string_view id, std::uint64_t n);

    std::optional<std::uint64_t> credit(std::string_view id) const;
    bool closed() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::uint64_t, std::less<>> credit_;
    bool closed_ = false;
};

namespace detail {
// The requesters waiting for a reply, oldest first, shared with the reader.
struct Waiters {
    using Slot = std::shared_ptr<util::Channel<Reply>>;
    std::mutex mu;
    std::deque<Slot> list;  // front is the oldest
    // Runs and execs by container or exec id: the agent answers them as each is done.
    std::map<std::string, Slot, std::less<>> by_id;
    bool closed = false;    // the link has ended: nobody joins any more
};
}  // namespace detail

class VmLink {
public:
    // Input goes in chunks of at most this many bytes.
    static constexpr std::size_t input_chunk = 65536;
    static constexpr std::size_t copy_buffer_size = 262144;

    // Builds the link over the guest's first connection and starts its reader. On failure the
    // stream is closed and the machine dropped, which stops it.
    static util::Result<std::shared_ptr<VmLink>> create(std::unique_ptr<Machine> vm, util::UniqueFd stream,
                                                        EventHandler handler);
    static util::Result<std::shared_ptr<VmLink>> create(zarv_vmm::apple::Vm vm, util::UniqueFd stream,
                                                        EventHandler handler);
    // Takes over a booted guest's machine and agent connection.
    static util::Result<std::shared_ptr<VmLink>> create(guest::Guest guest, EventHandler handler);

    // Closes the stream, which ends the reader, and drops the machine.
    ~VmLink();
    VmLink(const VmLink&) = delete;
    VmLink& operator=(const VmLink&) = delete;

    // A request whose reply is awaited: queued and written under the writer lock; waited for
    // outside it.
    class Pending {
    public:
        Pending() = default;
        // Blocks without a time limit; "the VM stopped" when the link ends first. The agent's
        // Error reply is an error of kind other with the agent's text: the one place that takes it.
        util::Result<Reply> wait();

    private:
        friend class VmLink;
        explicit Pending(detail::Waiters::Slot slot) : slot_(std::move(slot)) {}
        detail::Waiters::Slot slot_;
    };

    // The writer lock held, for callers that write several things in a row (raw bytes after a
    // frame, kills during shutdown). A failed write ends the link: the stream is out of step.
    class Writer {
    public:
        Writer(Writer&&) = default;
        // The encode buffer, cleared; frames built in it go out with `flush`.
        std::string& buffer();
        // Scratch space for raw bytes, 262,144 bytes.
        std::vector<char>& copy_buffer();
        util::Result<void> flush();
        util::Result<void> send(const zarv_proto::Msg& msg);
        util::Result<void> write_raw(std::string_view bytes);
        // Joins the waiting list, then writes the frame encoded by `encode`.
        util::Result<Pending> request(const std::function<util::Result<void>(std::string&)>& encode);
        util::Result<Pending> request(const zarv_proto::Msg& msg);
        // A run or an exec, whose answer (Started or StartFailed) names `id`.
        util::Result<Pending> request_for(std::string_view id,
                                          const std::function<util::Result<void>(std::string&)>& encode);

    private:
        friend class VmLink;
        explicit Writer(VmLink& link) : link_(&link), lock_(link.writer_mu_) {}
        VmLink* link_;
        std::unique_lock<std::mutex> lock_;
    };
    Writer writer() { return Writer(*this); }

    // The request discipline, for one request and its reply.
    util::Result<Reply> request(const zarv_proto::Msg& msg);
    util::Result<Reply> request(const std::function<util::Result<void>(std::string&)>& encode);
    template <class R>
    util::Result<R> call(const zarv_proto::Msg& msg) { return expect<R>(request(msg)); }
    // A run or an exec: answered by id, not by its place among the other requests.
    util::Result<Reply> request_for(std::string_view id, const zarv_proto::Msg& msg);
    util::Result<Reply> request_for(std::string_view id, const std::function<util::Result<void>(std::string&)>& encode);
    // A message without a reply.
    util::Result<void> send(const zarv_proto::Msg& msg);

    // Starts a container; opens its input window first and closes it on every failure.
    util::Result<std::uint32_t> run(const zarv_proto::RunFields& spec);
    util::Result<zarv_proto::Stats> stats();
    util::Result<void> freeze(std::string_view id, bool frozen);
    // Adds or removes the route to dst/16 via `via`.
    util::Result<void> route(const zarv_proto::Ip4& dst, const zarv_proto::Ip4& via, bool add);

    util::Result<void> kill(std::string_view id, std::uint32_t signal);
    util::Result<void> remove(std::string_view id);
    util::Result<void> close_stdin(std::string_view id);
    util::Result<void> resize(std::string_view id, std::uint16_t rows, std::uint16_t cols);
    util::Result<void> unpublish(std::string_view id);
    util::Result<void> retain(const std::vector<std::string>& ids);
    util::Result<void> retain_layers(const std::vector<std::string>& digests);
    // A write failure is ignored: the machine is being powered off anyway.
    void shutdown();

    // Container standard input, paced by the id's window; dropped without error when the id
    // has no window; "the VM stopped" once the link has ended.
    util::Result<void> input(std::string_view id, std::string_view data);

    Windows& windows() { return *windows_; }
    zarv_vmm::apple::Connector connector() const { return connector_; }

    // Layers this guest has said it holds. A guest drops layers only when told to at its boot,
    // so what it held once it holds for the link's life.
    bool holds_layer(std::string_view digest) const;
    void note_layer(std::string_view digest);

    // True when the machine stopped (or there is none) within `limit`; false when it had to be
    // forced off. Holds the vm lock throughout.
    bool wait_stopped(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void set_memory_target(std::uint64_t bytes);
    util::Result<void> listen(std::uint32_t port, zarv_vmm::apple::Handler handler);

private:
    VmLink() = default;
    util::Result<void> write_locked(std::string_view bytes);
    // The stream can no longer be trusted: refuse new requesters and make the reader end.
    void end_locked();

    std::shared_ptr<Windows> windows_;
    std::shared_ptr<detail::Waiters> waiters_;
    zarv_vmm::apple::Connector connector_;

    std::mutex writer_mu_;
    std::string buffer_;
    std::vector<char> copy_buffer_;
    util::UniqueFd stream_;

    std::mutex vm_mu_;
    std::unique_ptr<Machine> vm_;

    mutable std::mutex layers_mu_;
    std::set<std::string, std::less<>> layers_;
};

}  // namespace zarv::daemon::vmlink
