// Helpers shared by the container operations of the engine (create, start, exits, stop, exec,
// copy, health); not part of the engine's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/engine/engine.hpp"

namespace zarv::daemon::engine {

// The first 12 characters of an id, as messages and log fields name a container.
inline std::string short_id(std::string_view id) { return std::string(id.substr(0, 12)); }

// The security bits of Run and Exec: seccomp unconfined, no-new-privileges, read-only root.
std::uint32_t security_flags(const Spec& spec);

// The flag word of a Run: the network's bits and those of the container's own settings.
std::uint32_t run_flags(const Spec& spec, std::uint32_t network_bits);

// [a-zA-Z0-9][a-zA-Z0-9_.-]* (the name without its leading "/").
bool valid_container_name(std::string_view name);

// The delay before the restart the policy asks for after an exit, or nothing.
std::optional<std::chrono::milliseconds> restart_due(const RestartPolicy& policy, bool stopped_by_user,
                                                     bool auto_remove, std::uint32_t restart_count,
                                                     std::int32_t exit_code);
// 100 ms doubled per restart already made, at most 60 s.
std::chrono::milliseconds restart_delay(std::uint32_t restart_count);

// The container's environment with each exec entry in place of the entries of its key.
std::vector<std::string> merge_env(std::vector<std::string> base, const std::vector<std::string>& extra);

// Offers a chunk to each output channel without waiting; a channel whose reader has gone, or
// whose reader is too far behind (the channel is full), is closed and dropped, so a stalled
// client loses its own stream and never holds up the container or the engine.
void offer(std::vector<ChunkSender>& outputs, zarv_proto::Stream stream, std::string_view bytes);
// Ends every reader's stream.
void end_outputs(std::vector<ChunkSender>& outputs);

// Chunks an output channel that the engine makes holds before its reader is cut off.
inline constexpr std::size_t OUTPUT_QUEUE = 4096;
// The most output exec_capture keeps; the rest is read and dropped.
inline constexpr std::size_t CAPTURE_MAX = 16u << 20;

// Gives the container's addresses back to their networks; the caller holds the state lock.
void release_addresses(Engine& e, Container& c);

// Stops a health run's monitor; the caller holds the state lock.
void close_monitor(HealthRun& run);

}  // namespace zarv::daemon::engine
