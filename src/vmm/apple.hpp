// One Linux virtual machine with its queue, its events and its virtio sockets. On Linux the
// machine is a process guest: the agent runs as init of its own namespaces (see process_guest.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace zarv_vmm::apple {

// What a machine is made of. Taken by value by `Vm::start`.
struct VmConfig {
    std::filesystem::path kernel;   // Linux kernel image (a placeholder file on Linux, still checked)
    std::filesystem::path initrd;   // initial RAM disk: a newc cpio, the guest's root
    std::string command_line;       // passed to the guest unchanged
    std::optional<std::filesystem::path> disk;  // raw disk image, read-write, the only block device
    // Host folder shared read-write with the guest under the tag.
    std::optional<std::pair<std::filesystem::path, std::string>> share;
    std::optional<std::string> mac;  // MAC address of the network device; none: no network device
    std::size_t cpus = 2;
    std::uint64_t memory_mib = 1024;
    int console_fd = -1;  // receives the guest's console; -1 for none. Owned by `Vm::start` in every outcome.
    std::uint32_t boot_port = 1024;  // the first guest connection on it is `Event::Connection`
    // The folder the machine's run folder is made in; empty: `run_base()`.
    std::filesystem::path run_base;
};

// Where machines' run folders go unless told otherwise: "run/vm" in the state folder, so that
// engines of different state folders (and tests beside each other) never share one.
util::Result<std::filesystem::path> run_base();

// What the machine reports.
struct Event {
    struct Stopped {};                        // the guest powered the machine off
    struct Error { std::string text; };       // the machine stopped for another reason
    struct Connection { util::UniqueFd fd; }; // the first guest connection on the boot port
    std::variant<Stopped, Error, Connection> value;
};

// One open connection owned by the host. Users read, write, shut down and duplicate `fd()` from
// any thread; they never close it: the stream does when it is dropped.
class VsockStream {
public:
    VsockStream() = default;
    explicit VsockStream(util::UniqueFd fd) : fd_(std::move(fd)) {}
    VsockStream(VsockStream&&) noexcept = default;
    VsockStream& operator=(VsockStream&&) noexcept = default;

    int fd() const { return fd_.get(); }
    explicit operator bool() const { return bool(fd_); }
    // Gives the descriptor up to a new owner.
    util::UniqueFd release() { return std::move(fd_); }

private:
    util::UniqueFd fd_;
};

// Called on the machine's queue for each guest connection to a port given to `Vm::listen`. It must
// return quickly: it takes the stream and hands it to a thread of its own.
using Handler = std::function<void(VsockStream)>;

struct Machine;  // the process guest's state, shared by the `Vm`, its queue and its connectors

// Opens host-to-guest connections. May outlive the `Vm`; copies share one machine.
class Connector {
public:
    Connector() = default;
    explicit Connector(std::shared_ptr<Machine> m) : machine_(std::move(m)) {}

    // Connects to a guest port within 5 s. A port without a listener, or one that refuses, is
    // kind connection_refused; no answer in 5 s is "vsock connect timed out" (timed_out).
    util::Result<VsockStream> connect(std::uint32_t port) const;

    // A TCP connection to `ip`:`port` made from within the guest's own network, as a program of
    // the guest would make it, for a guest whose network the host can enter (the process guest,
    // unless ZARV_NO_DIRECT_PORTS was set when it started): kind unsupported when it cannot. It
    // spares the guest the relaying, whose work would count against the guest's CPUs.
    util::Result<util::UniqueFd> connect_inside(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) const;

private:
    std::shared_ptr<Machine> machine_;
};

class Vm {
public:
    Vm() = default;
    Vm(Vm&&) noexcept;
    Vm& operator=(Vm&&) noexcept;
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;
    // Stops a machine that still runs, then releases everything it holds.
    ~Vm();

    // Checks the files, starts the machine and waits for its start, at most 30 s.
    static util::Result<Vm> start(VmConfig config);

    // The next event, at most 10 s: kind timed_out when none comes, kind not_connected
    // ("the VM's events have ended") when none is pending and none can come any more.
    util::Result<Event> next_event();

    bool is_running() const;
    // Whether the machine's objects are still held (false after a move or once released).
    bool has_machine() const { return machine_ != nullptr; }

    // Kills the guest without its cooperation and waits for it to end, at most 10 s.
    void force_stop();

    // Sets the balloon's target in bytes and returns the previous target; nothing once the
    // machine is gone.
    std::optional<std::uint64_t> set_memory_target(std::uint64_t bytes);

    // From now on every guest connection to `port` is handed to `handler` on the machine's queue.
    util::Result<void> listen(std::uint32_t port, Handler handler);

    Connector connector() const { return Connector(machine_); }

    // The process guest's init as the host sees it, and the machine's own run folder: for tests
    // and diagnostics. 0 and empty once the machine is gone.
    int guest_pid() const;
    std::filesystem::path run_dir() const;

private:
    explicit Vm(std::shared_ptr<Machine> m) : machine_(std::move(m)) {}
    void release();

    std::shared_ptr<Machine> machine_;
};

// A file URL's stand-in: the path when it exists, else "{} not found" (not_found).
util::Result<std::filesystem::path> url(const std::filesystem::path& path);

}  // namespace zarv_vmm::apple
