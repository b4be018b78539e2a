// A booted guest: the machine, its agent connected and greeted, and the boot's timings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "proto/proto.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "vmm/apple.hpp"

namespace zarv::guest {

struct BootConfig {
    std::optional<std::uint64_t> memory_mib;  // absent: 1024
    std::optional<std::size_t> cpus;          // absent: 2
    bool console = false;  // the guest's console on our stdout, and a verbose guest
    bool devices = false;  // the data disk, the share of "/" and the network device
};

using Duration = std::chrono::nanoseconds;

class Guest {
public:
    zarv_vmm::apple::Vm vm;
    std::string read_buf;
    std::string write_buf;  // for the user's frames: clear, encode, write whole to `fd`
    Duration started{};      // from just before the machine was made to its start's completion
    Duration ready{};        // from the same moment to the agent's Hello
    Duration guest_init{};   // the guest's own measure: kernel start to its first process
    Duration guest_ready{};  // first process to agent ready
    std::uint64_t seq = 0;   // the user's request counter
    zarv_proto::Hello hello;
    util::UniqueFd fd;       // the connection to the agent

    // Boots a guest and greets its agent; everything made is released again on failure.
    static util::Result<Guest> boot(const BootConfig& config);

    // One message from the agent; it borrows from `read_buf` until the next read.
    util::Result<zarv_proto::Msg> read();

    // Encodes one message into `write_buf` and writes it whole.
    util::Result<void> send(const zarv_proto::Msg& m);

    // Asks the agent to power off; the time from the request to the machine's stop.
    util::Result<Duration> shutdown() &&;
};

// The guest folder: ZARV_GUEST_DIR; the bundle's "../Resources/guest"; a build folder's
// "guest/out/x86_64"; else "guest/out/x86_64" in the working folder. Always a whole path.
std::filesystem::path guest_dir();
// The same search from a given executable path (for tests).
std::filesystem::path guest_dir_from(const std::optional<std::filesystem::path>& exe);

// The kernel command line.
std::string command_line(bool console);

// The data disk in "<data_root>/vm", made once from the guest folder's template.
util::Result<std::filesystem::path> prepare_data_disk(const std::filesystem::path& guest,
                                                      const std::filesystem::path& data_root);

// The MAC address in "<data_root>/vm/mac", made (or remade, when it does not hold one) at random.
util::Result<std::string> mac_address(const std::filesystem::path& data_root);

}  // namespace zarv::guest
