// The engine object every daemon thread shares: containers, execs, health runs, networks, volumes,
// the guest link of the running VM, the event stream and the VM's power.
//
// Lock order (left before right, never the reverse): create lock, then link slot lock; k8s route
// lock, then link slot lock; link slot lock, then state lock; link slot lock, then memory lock;
// state lock, then networks lock; state lock, then a container's log lock. The save lock is taken
// alone; the volumes and events locks take no other engine lock while held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/error.hpp"
#include "daemon/engine/records.hpp"
#include "daemon/engine/state.hpp"
#include "daemon/nfs/nfs.hpp"
#include "daemon/pulls/pulls.hpp"
#include "daemon/vmlink/vmlink.hpp"
#include "daemon/volumes/volumes.hpp"
#include "image/store.hpp"
#include "util/error.hpp"

namespace zarv::daemon::engine {

// The address at which containers reach the Mac ("host-gateway", host.docker.internal).
inline constexpr std::string_view MAC_ADDRESS = "198.19.248.254";

// Set once when the daemon's shutdown begins.
extern std::atomic<bool> SHUTTING_DOWN;

// ---------------------------------------------------------------------------------------------
// Free functions

// The full id a reference names; the caller holds the state lock.
[[nodiscard]] Result<std::string> resolve(const State& state, std::string_view reference);
// 2n lowercase hexadecimal digits from the system's random source.
std::string random_hex(std::size_t n);
void note_removed(State& state, std::string_view id, std::int32_t exit_code);
nlohmann::json container_attrs(const Container& c);

std::uint64_t memory_ceiling();
// One period of the balloon: records the guest's figures and gives the new target, when it
// moved by 64 MiB or more (it falls by at most 256 MiB a period).
std::optional<std::uint64_t> balloon_step(Memory& mem, std::uint64_t ceiling, const zarv_proto::Stats& stats);
std::uint64_t vm_cpus();
nlohmann::json resources();
// "vm.json" in the per-user state folder; "HOME is not set" without one.
[[nodiscard]] util::Result<std::filesystem::path> resources_path();
std::optional<std::filesystem::path> stopped_marker();

// What goes over a copy connection: the data in frames (length little-endian, at most 256 KiB,
// then an empty one), and back one reply frame of the guest, its length prefix included.
[[nodiscard]] util::Result<void> send_chunks(const std::function<util::Result<std::size_t>(std::span<char>)>& read, int fd);
[[nodiscard]] util::Result<std::string> guest_frame(int fd);

// Nanoseconds since the epoch, 0 before it.
std::uint64_t to_ns(Clock::time_point t);
Clock::time_point from_ns(std::uint64_t ns);

// ---------------------------------------------------------------------------------------------
// Results of engine operations

struct Listening {
    std::vector<std::uint16_t> tcp;
    std::vector<std::uint16_t> local;
};
using ListeningPorts = Listening;

// Where a container domain's request goes.
struct DomainTarget {
    std::string id;
    std::vector<std::uint16_t> published;
    std::vector<std::uint16_t> exposed;
    std::optional<std::uint16_t> http_port;
    network::Ip4 ip{};
};

// The ports of the guest's TCP socket table lines, for a container of that network mode.
Listening parse_listening(const std::vector<std::string>& lines, std::string_view network_mode);

struct NetworkMember {
    std::string id;
    std::string name;
    std::optional<network::Ip4> ip;
    std::optional<network::Ip6> ip6;
};

struct StatsReading {
    std::string id;
    std::string name;
    zarv_proto::ContainerStats stats;
};

struct ExecStarted {
    bool tty = false;
    std::shared_ptr<ChunkQueue> output;
};

struct Captured {
    std::int32_t exit_code = 0;
    std::string output;
};

// A reader's view of a container's log: the stored records, and with follow the live feed
// (`snapshot->receiver`), which ends when the container exits.
struct LogsResult {
    std::shared_ptr<logfile::Snapshot> snapshot;
    bool tty = false;
};

// A reader's copy of one container, taken under the state lock: the record without its live
// parts (output senders, pending input, the forwards themselves), with the sockets its forwards
// bound and its health run's state.
struct ContainerCopy {
    std::string id;
    std::string name;
    Spec spec;
    std::vector<std::pair<std::string, network::Ip4>> extra_ips;
    std::vector<std::pair<std::string, network::Ip6>> extra_ip6s;
    // The forwards' listeners; nothing without forwards.
    std::vector<ports::Listener> published;
    // The log's folder; none without a log.
    std::optional<std::filesystem::path> log_dir;
    Clock::time_point created{};
    std::optional<Clock::time_point> started;
    std::optional<Clock::time_point> finished;
    std::int32_t exit_code = 0;
    std::uint32_t restart_count = 0;
    std::uint32_t pid = 0;
    bool oom_killed = false;
    bool vm_stopped = false;
    std::optional<network::Ip4> ip;
    bool paused = false;
    std::optional<network::Ip6> ip6;
    Status status = Status::Created;
    std::optional<health::Health> health;
};

// The few fields of a container that the table's scans look at.
struct ContainerBrief {
    std::string id;
    std::string name;
    std::string image_id;
    Status status = Status::Created;
};

// An attach sender's registration: the container and how its output comes.
struct Attached {
    std::string id;
    bool tty = false;
    bool stdin_once = false;
};

// Where a connect left a container: running, it holds interface `position` for the network now.
struct Joined {
    bool running = false;
    std::size_t position = 0;
};

// What a disconnect took from a container: the address and interface number it held there.
struct Left {
    std::optional<network::Ip4> ip;
    std::size_t position = 0;
};

// How a container's start came about: a user's start resets the restart count and clears
// `stopped_by_user`; a policy start keeps both.
enum class StartBy : std::uint8_t { Policy, User };

// The hooks a test puts in place of the real VM boot.
struct VmBooter {
    // Boots a VM of that size and builds its guest link with the given event handler.
    std::function<util::Result<std::shared_ptr<vmlink::VmLink>>(std::uint64_t memory_bytes, std::uint64_t cpus,
                                                                vmlink::EventHandler handler)>
        boot;
};

// ---------------------------------------------------------------------------------------------
// The engine

class Engine {
public:
    template <class T>
    struct Locked {
        std::unique_lock<std::mutex> guard;
        T* value;
        T* operator->() const { return value; }
        T& operator*() const { return *value; }
    };

    struct Options {
        // Replaces the real VM boot (tests).
        std::optional<VmBooter> booter;
        // Starts no background thread (tests drive them by hand).
        bool no_threads = false;
    };

    [[nodiscard]] static util::Result<std::shared_ptr<Engine>> boot(zarv_image::store::Store store);
    [[nodiscard]] static util::Result<std::shared_ptr<Engine>> boot(zarv_image::store::Store store, Options options);
    ~Engine();

    const zarv_image::store::Store& store() const { return store_; }
    const std::filesystem::path& containers_path() const { return containers_path_; }

    // The container-files server's view of the engine's containers.
    static std::shared_ptr<nfs::FileSource> files(std::shared_ptr<Engine> engine);

    // --- state, save, load
    Locked<State> lock();
    std::condition_variable& monitor() { return monitor_; }
    Locked<network::Networks> lock_networks();
    Locked<volumes::Volumes> lock_volumes();
    Locked<Memory> lock_memory();
    std::mutex& create_lock() { return create_mu_; }
    // Returns once the container file holds the table as it was at the call (or a newer one).
    void save();
    [[nodiscard]] util::Result<void> load();
    std::weak_ptr<Engine> weak() const { return self_; }
    std::shared_ptr<Engine> strong() const { return self_.lock(); }

    // --- copies for readers, taken under one hold of a lock
    // Every container in the table's order.
    std::vector<ContainerCopy> containers();
    Result<ContainerCopy> container(std::string_view reference);
    std::vector<ContainerBrief> briefs();
    network::Networks networks();
    std::optional<network::Network> network(std::string_view name_or_id);
    Memory memory();
    // Returns once the container is gone or not running, or at the deadline.
    void await_down(std::string_view id, std::chrono::steady_clock::time_point deadline);

    // --- lookups
    [[nodiscard]] Result<std::string> resolve(std::string_view reference);
    [[nodiscard]] util::Result<std::optional<zarv_image::store::Image>> image(std::string_view reference) const;
    bool is_running(std::string_view id);
    bool is_paused(std::string_view id);
    void mark_stopped(std::string_view id);
    std::size_t running_execs(std::string_view container_id);
    void forget_exec(std::string_view exec_id);
    template <class F>
    [[nodiscard]] auto with_exec(std::string_view exec_id, F&& f) -> Result<decltype(f(std::declval<Exec&>()))> {
        auto st = lock();
        auto it = st->execs.find(std::string(exec_id));
        if (it == st->execs.end()) return fail(Error::not_found(fmt::format("No such exec instance: {}", exec_id)));
        return f(it->second);
    }

    // --- events
    void emit(std::string_view kind, std::string_view action, std::string_view id, nlohmann::json attributes,
              std::optional<std::pair<std::string, std::string>> container = std::nullopt);
    void emit_image(std::string_view action, std::string_view id, std::string_view name);
    void emit_volume(std::string_view action, std::string_view name);
    void emit_network(std::string_view action, const network::Network& net, std::string_view container);
    void emit_container(std::string_view action, std::string_view id,
                        const std::vector<std::pair<std::string, std::string>>& extra = {});
    void emit_container_with(std::string_view action, std::string_view id, std::string_view image,
                             nlohmann::json attributes, const std::vector<std::pair<std::string, std::string>>& extra = {});
    // Registers a queue of `capacity` events and copies the backlog under one hold of the lock.
    Subscription subscribe(std::size_t capacity = 256);
    Locked<Events> lock_events();

    // --- VM power
    [[nodiscard]] util::Result<std::shared_ptr<vmlink::VmLink>> vm();
    std::shared_ptr<vmlink::VmLink> awake();
    [[nodiscard]] Result<void> stop_all();
    void unstop();
    [[nodiscard]] Result<void> sleep_now();
    // Powers the VM off when no container runs; true when it did.
    bool sleep_if_idle();
    // One cycle of the idle sleeper: pauses idle builders, then puts an idle VM to sleep.
    void sleeper_cycle(std::uint64_t builder_idle_secs, std::uint64_t idle_secs);
    void shutdown();
    // The guest's events, from the link's reader thread. The end of the link is handled here;
    // the others go to `on_guest_event`.
    void on_event(const vmlink::LinkEvent& event);
    void on_guest_event(const vmlink::LinkEvent& event);

    void start_balloon();
    void start_cpu_meter();
    void start_sleeper();
    void start_k8s_lb();

    std::atomic<std::uint64_t> last_activity{0};
    std::atomic<std::uint64_t> memory_ceiling_bytes{0};
    std::atomic<std::uint64_t> cpus{0};
    std::atomic<std::uint32_t> cpu_usage{0};
    // Containers went: the allocator's free pages go back to the system on the next meter cycle.
    std::atomic<bool> trim_wanted{false};
    std::atomic<bool> asleep{false};
    std::atomic<bool> stopped{false};

    // --- image pulls (the image endpoints' block)
    // The running pull jobs by key; its lock is taken before any job's own.
    pulls::Jobs pull_jobs;

    // --- containers (lifecycle)
    [[nodiscard]] Result<std::string> create(std::optional<std::string> name, Spec spec, const zarv_image::store::Image& image);
    [[nodiscard]] Result<void> rename(std::string_view reference, std::string_view new_name);
    [[nodiscard]] Result<void> start_inner(std::string_view reference, StartBy by);
    void fail_start(std::string_view id, const Spec& spec);
    // Ends a start's hold on its container's exit events and sends those that waited.
    void announce(const std::string& id);
    [[nodiscard]] Result<void> stop(std::string_view reference, std::optional<std::int64_t> timeout_secs);
    [[nodiscard]] Result<std::int64_t> stop_timeout(std::string_view reference);
    [[nodiscard]] Result<void> kill(std::string_view reference, std::uint32_t signal);
    [[nodiscard]] Result<std::int32_t> wait(std::string_view reference, std::string_view condition);
    [[nodiscard]] Result<void> pause(std::string_view reference, bool pause);
    void thaw_for_signal(std::string_view id);
    [[nodiscard]] Result<void> remove(std::string_view reference, bool force, bool remove_volumes);
    [[nodiscard]] Result<void> resize(std::string_view reference, std::uint16_t rows, std::uint16_t cols);
    // Registers an attach sender for the container's output. An exited container that removes
    // itself gives no more output: its sender is closed instead.
    [[nodiscard]] Result<Attached> attach(std::string_view reference, ChunkSender sender);
    // Sets the environment of the next start; result whether it runs.
    [[nodiscard]] Result<bool> set_env(std::string_view id, std::string_view reference, std::vector<std::string> env);
    // Sets the limits, and the restart policy when one is given; result whether it runs.
    [[nodiscard]] Result<bool> set_limits(std::string_view reference, const Limits& limits, const std::optional<RestartPolicy>& policy);

    // --- exec and input
    [[nodiscard]] Result<std::string> exec_create(std::string_view reference, ExecConfig config);
    [[nodiscard]] Result<ExecStarted> exec_start(std::string_view exec_id);
    [[nodiscard]] Result<Captured> exec_capture(std::string_view container_id, std::vector<std::string> argv);
    [[nodiscard]] Result<void> input(std::string_view id, std::string_view bytes);
    [[nodiscard]] Result<void> close_stdin(std::string_view id);

    // --- copy, stat, statistics, listening ports, logs, health
    [[nodiscard]] Result<zarv_vmm::apple::VsockStream> copy(std::string_view reference, std::uint8_t op, std::string_view path,
                                              std::uint32_t flags);
    [[nodiscard]] Result<vmlink::FileInfo> fs_stat(std::string_view id, std::string_view path);
    [[nodiscard]] Result<StatsReading> stats(std::string_view reference);
    [[nodiscard]] Result<Listening> listening(std::string_view reference);
    [[nodiscard]] Result<LogsResult> logs(std::string_view reference, bool follow);
    void health_start(std::string_view id);
    void health_resume(std::string_view id);

    // --- networks
    [[nodiscard]] Result<void> network_remove(std::string_view name_or_id);
    [[nodiscard]] Result<std::vector<NetworkMember>> network_members(std::string_view name_or_id);
    // Adds the network `plan` makes of the table as it is (under the networks lock, so no other
    // create comes between) and saves the table; result its id.
    [[nodiscard]] Result<std::string> network_add(const std::function<Result<network::Network>(const network::Networks&)>& plan);
    // The record side of a connect and a disconnect of container `id` (`reference` as the client
    // gave it names it in the messages).
    [[nodiscard]] Result<Joined> network_join(std::string_view id, std::string_view reference, const network::Network& net,
                                const ExtraNetwork& entry);
    // Takes back a join whose attach failed.
    void network_unjoin(std::string_view id, std::string_view network);
    [[nodiscard]] Result<Left> network_leave(std::string_view id, std::string_view reference, const network::Network& net);
    [[nodiscard]] Result<void> attach_extra(const std::shared_ptr<vmlink::VmLink>& link, std::string_view container_id,
                              std::size_t n, const ExtraNetwork& entry);
    void release_ip(std::string_view network, const network::Ip4& ip);
    // Frees the container's IPv6 addresses; the caller holds the state lock.
    void release_ip6s(Container& c);
    // Static IPv4 addresses that containers which are not running keep on that network.
    std::vector<network::Ip4> wanted_addresses(std::string_view network);
    [[nodiscard]] Result<std::optional<network::Ip6>> allocate_ip6(const network::Network& net, std::string_view requested);

    // --- volumes
    std::optional<volumes::Volume> volume_get(std::string_view name);
    [[nodiscard]] Result<volumes::Volume> volume_ensure_with(std::string_view name, nlohmann::json labels,
                                               std::map<std::string, std::string> options);
    std::vector<volumes::Volume> volume_list();
    std::vector<std::string> volume_users(std::string_view name);
    [[nodiscard]] Result<void> volume_remove(std::string_view name, bool force);
    // Drops the record and has the guest delete the data; a guest out of reach deletes it at
    // the next boot.
    void delete_volume_data(std::string_view name);

    // --- container domains and Kubernetes
    std::vector<std::string> domains();
    // The running container a request's host names ("name.local[:port]"): its id and address.
    std::optional<DomainTarget> route(std::string_view host);
    [[nodiscard]] Result<std::uint16_t> k8s_forward(const network::Ip4& address, std::uint16_t port);
    void k8s_unforward(std::uint16_t host_port);
    void route_k8s(const network::Ip4& node);
    // One cycle of the Kubernetes service thread.
    void k8s_cycle();

private:
    Engine(zarv_image::store::Store store, Options options);
    [[nodiscard]] util::Result<void> load_volumes();
    // The log of a container, in "containers/<id>" of the data folder.
    std::shared_ptr<logfile::Log> make_log(const std::string& id, const logfile::LogConfig& config);
    void end_of_link();
    // Flushes every container's log (the shutdown).
    void flush_logs();
    // Volume data still to be deleted in the guest: "volumes.pending" in the data folder.
    std::vector<std::string> pending_volume_removals();
    void set_pending_volume_removals(const std::vector<std::string>& names);
    // Sends the removals of `pending_volume_removals` over a fresh link.
    [[nodiscard]] util::Result<void> remove_pending_volumes(vmlink::VmLink& link);

    zarv_image::store::Store store_;
    std::filesystem::path containers_path_;
    Options options_;
    std::weak_ptr<Engine> self_;

    void write_snapshot();
    // The last file's records in its order, each with its text and where that begins in the
    // file's bytes: a save encodes only the records that changed and rebuilds the bytes from the
    // first of them on. Only the one writer at work (save_writing_) touches these.
    struct SavedText {
        Saved record;  // its `spec` empty but while it is encoded
        std::shared_ptr<const Spec> spec;
        std::string text;
        std::size_t at = 0;
    };
    std::vector<SavedText> saved_text_;
    std::string saved_bytes_;
    bool saved_ok_ = false;    // saved_bytes_ is what the file holds
    std::string save_scratch_;  // the temporary file's bytes, read back
    std::vector<const Container*> save_known_;

    std::mutex create_mu_;
    std::mutex link_mu_;
    std::shared_ptr<vmlink::VmLink> link_;
    std::mutex state_mu_;
    State state_;
    std::condition_variable monitor_;
    std::mutex networks_mu_;
    network::Networks networks_;
    std::mutex volumes_mu_;
    volumes::Volumes volumes_;
    std::mutex memory_mu_;
    Memory memory_;
    std::mutex events_mu_;
    Events events_;
    struct K8sRoute {
        std::weak_ptr<vmlink::VmLink> link;  // expired when installing failed
        network::Ip4 node{};
    };
    std::mutex k8s_route_mu_;
    std::optional<K8sRoute> k8s_route_;
    std::mutex k8s_forwards_mu_;
    std::map<std::uint16_t, ports::Forwards> k8s_forwards_;
    std::mutex lb_mu_;
    std::map<std::pair<std::uint16_t, std::string>, ports::Forwards> lb_forwards_;
    std::string lb_host_;
    std::mutex pending_mu_;  // "volumes.pending"
    // Saves are grouped: each change takes a ticket, and one writer at a time writes a snapshot
    // that holds every change ticketed before it was taken.
    std::mutex save_mu_;
    std::condition_variable save_cv_;
    std::uint64_t save_wanted_ = 0;  // tickets given, under save_mu_
    std::uint64_t save_done_ = 0;    // every ticket up to this one is on disk, under save_mu_
    bool save_writing_ = false;      // a writer is at work, under save_mu_
};

}  // namespace zarv::daemon::engine
