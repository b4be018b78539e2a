// zarv-agent as the guest's init: set the system up, greet the host on port 1024, then answer it.
#include <cerrno>
#include <sched.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <signal.h>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#ifdef ZARV_AGENT_STATIC_ARCHIVE
#include <archive.h>
#endif

#include "agent.hpp"
#include "proto/guest_abi.hpp"
#include "runtime/handlers.hpp"
#include "util/fd.hpp"
#include "util/socket.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#ifdef ZARV_AGENT_STATIC_ARCHIVE
// The agent writes tar archives only. Linked statically, libarchive's table of writers would bring
// its xar writer and with it libxml2 and ICU into every guest's root; this takes that writer's place.
extern "C" int archive_write_set_format_xar(struct archive*) { return ARCHIVE_FATAL; }
#endif

namespace {

namespace proto = zarv_proto;
namespace abi = zarv_proto::guest_abi;

util::Result<util::UniqueFd> connect_host(std::uint32_t port) {
    auto fd = util::socket::connect(abi::host_port_path(port));
    if (!fd) return util::fail(util::with_context(fd.error(), "connect"));
    return fd;
}


}  // namespace

int main() {
    // Everything below takes the machine over (mounts over /proc, /run and /tmp, the host name):
    // only a guest's own first process may do that.
    if (::getpid() != 1) {
        std::fputs("zarv-agent: runs only as the guest's init (process 1)\n", stderr);
        return 2;
    }
    std::uint64_t init_start = agent::boottime_ns();
    ::signal(SIGPIPE, SIG_IGN);
    agent::runtime::reserve_files();
    agent::Machine machine = agent::read_machine();
    agent::console(machine, "zarv-agent: starting");
    // The data disk's mount is the slowest step of the start: it goes on beside the rest, and
    // nothing touches the disk before the join.
    struct Disk {
        std::optional<std::thread> mounting;
        void join() {
            if (mounting && mounting->joinable()) mounting->join();
        }
        ~Disk() { join(); }
    } disk;
    if (auto t = util::spawn("zarv-disk", [&machine] { agent::mount_data_disk(machine); })) disk.mounting = std::move(*t);
    else agent::mount_data_disk(machine);
    agent::set_up_system(machine);

    auto link = connect_host(1024);
    if (!link) {
        agent::console(machine, fmt::format("zarv-agent: {}", link.error().text()));
        return 1;
    }
    agent::Session session;
    session.machine = &machine;
    session.fd = link->get();

    proto::Hello hello;
    hello.protocol = proto::protocol_version;
    // Lets a test stand in for an agent of another version.
    if (auto v = agent::cmdline_value(machine.cmdline, "zarv.agent_protocol")) {
        if (auto n = util::parse_u64(*v); n && *n <= 0xffff) hello.protocol = std::uint16_t(*n);
    }
    agent::Memory mem = agent::memory(machine);
    hello.init_start_ns = init_start;
    hello.mem_total_kib = mem.total_kib;
    hello.mem_available_kib = mem.available_kib;
    hello.ready_ns = agent::boottime_ns();
    if (auto r = agent::send(session, hello); !r) {
        agent::console(machine, fmt::format("zarv-agent: hello: {}", r.error().text()));
        return 1;
    }
    agent::console(machine, "zarv-agent: ready");
    agent::runtime::serve();
    disk.join();
    agent::runtime::start(session.fd);

    std::string frame;
    for (;;) {
        auto r = proto::read_frame_eager(session.fd, frame);
        if (!r) {
            // The host is gone: a machine nobody drives ends.
            agent::console(machine, fmt::format("zarv-agent: host link: {}", r.error().text()));
            return 1;
        }
        auto msg = proto::decode(frame);
        if (!msg) {
            // A frame read in full but not understood leaves the stream in step: go on.
            agent::console(machine, fmt::format("zarv-agent: bad frame: {}", proto::to_text(msg.error())));
            continue;
        }
        if (auto h = agent::handle(session, *msg); !h) {
            agent::console(machine, fmt::format("zarv-agent: host link: {}", h.error().text()));
            return 1;
        }
        if (session.power_off) agent::power_off(machine);
    }
}
