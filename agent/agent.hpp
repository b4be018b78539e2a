// zarv-agent: the guest's init and the guest side of the guest protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/proto.hpp"
#include "util/error.hpp"

namespace agent {

// What the machine tells init: the machine folder the host fills before init starts.
struct Machine {
    std::string cmdline;
    std::uint64_t memory_bytes = 0;
    unsigned cpus = 1;
    bool quiet = false;  // "quiet" on the command line: nothing on the console
};

Machine read_machine();

// Boot-time clock, nanoseconds: in the guest's time namespace it started near zero.
std::uint64_t boottime_ns();

// The value of "name=value" on the command line, if the word is there.
std::optional<std::string> cmdline_value(std::string_view cmdline, std::string_view name);

// One line on the console unless the machine is quiet.
void console(const Machine& m, std::string_view line);

// Init's work: /proc, /sys, the v1 cgroup controllers, /dev's pseudo-terminals and shm, the
// loopback device. A step that fails is told on the console, not fatal.
void set_up_system(const Machine& m);

// The data disk at /var/lib/zarv, when the machine has one; a failure is told on the console.
void mount_data_disk(const Machine& m);

// Memory figures of the guest, in KiB: the machine's size, not the host's.
struct Memory {
    std::uint64_t total_kib = 0;
    std::uint64_t available_kib = 0;
    std::uint64_t oom_kills = 0;
};
Memory memory(const Machine& m);
std::uint64_t own_rss_kib();

// The host's link on the boot port and what the agent keeps between messages.
struct Session {
    const Machine* machine = nullptr;
    int fd = -1;
    std::string out;  // encode buffer, reused for every frame
    std::int64_t clock_offset_ns = 0;  // host wall clock minus this machine's (the host's clock is never set)
    bool power_off = false;
};

// Sends one message; a write error ends the session.
util::Result<void> send(Session& s, const zarv_proto::Msg& m);

// Answers one message from the host: one handler per kind.
util::Result<void> handle(Session& s, const zarv_proto::Msg& m);

// Powers the machine off: data written back, disk unmounted, init ends with status 0.
[[noreturn]] void power_off(const Machine& m);

}  // namespace agent
