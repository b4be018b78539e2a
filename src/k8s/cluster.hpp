// The cluster's node container and what keeps the user's kubectl in step with it. Everything here talks
// to the engine through its API socket only, like any other client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/client.hpp"
#include "k8s/config/config.hpp"
#include "k8s/node_image.hpp"
#include "util/error.hpp"

namespace zarv::k8s {

inline constexpr std::string_view NOT_RUNNING = "zarv daemon is not running: open Zarv.app or run `zarv daemon`";
// The names by which containers reach the Mac, as the engine writes them into every container's hosts file;
// the first is Docker's own.
inline constexpr std::string_view HOST_NAMES[] = {"host.docker.internal", "host.zarv.internal",
                                                   "gateway.zarv.internal"};
inline constexpr std::string_view HOST_ADDRESS = "198.19.248.254";
inline constexpr std::string_view MANIFEST_FILE = "zarv-host-names.yaml";

// Where a line meant for the user goes: stdout in the command, nowhere on the daemon's thread.
using Say = std::function<void(std::string_view)>;
void print(std::string_view line);

// A 2xx reply passed through; any other status is an error with the reply's error text.
util::Result<client::Response> ok(util::Result<client::Response> r);
// GET /_ping marked as background; the daemon message when it does not answer 2xx.
util::Result<void> daemon_check();

// --- the node (node.cpp) ---

// Creates, re-creates or starts the node as its settings and port need, waits until it is Ready and writes
// the kubectl context (made current with `use`).
util::Result<void> start(bool use);
// Whether the node container exists.
util::Result<bool> exists();
// The settings fingerprint the node is labelled with: [lan,[names…],port].
std::string made_with(const Config& c);
// The create request's body for a node from settings `c` published on host port `port`.
nlohmann::json node_spec(const Config& c, std::uint16_t port);
// The first error line of a pull's progress stream, if any.
std::optional<std::string> pull_error(std::string_view stream);
// Whether a pull's error says the registry could not be reached at all (refused, or its name unresolved),
// as opposed to an answer such as "manifest unknown".
bool unreachable(std::string_view error);

// What must be settled before the node may be removed for a new one: the host port the new one takes and
// its image. `freed` is the port of the node about to be removed, which counts as free.
struct Made {
    std::uint16_t port = 0;
};
util::Result<Made> prepare(const Config& c, std::optional<std::uint16_t> chosen, std::optional<std::uint16_t> freed);
// After a running node was removed for new settings: creates and starts the new one with what `prepare` gave.
util::Result<void> start_prepared(bool use, Made made);

// --- host ports (ports.cpp) ---

// Whether nothing answers on 127.0.0.1:port (within 300 ms) and a listener can bind it (0.0.0.0 with `lan`).
bool port_free(std::uint16_t port, bool lan);
// The first free port from `wanted` to `wanted + 20` (never above 65535); `freed` counts as free.
util::Result<std::uint16_t> pick_port(std::uint16_t wanted, bool lan, std::optional<std::uint16_t> freed = {});

// --- host names and the kubectl context (context.cpp) ---

// The CoreDNS manifest that makes pods resolve the Mac's names.
std::string host_manifest();
// The shell line that writes the manifest given as $1 only when it changed, saying "written" then.
std::string host_names_script();
// Puts the manifest into the node; whether it changed.
util::Result<bool> host_names();
// Restarts CoreDNS once k3s has applied the manifest.
util::Result<void> restart_coredns();
// k3s's kubeconfig as the program's context on host port `port`: the private copy and the user's file.
util::Result<bool> kubeconfig(bool use, std::uint16_t port, const Say& say = print);
// Host names and context for a node that is already running; false when there is none or nothing changed.
util::Result<bool> sync(unsigned wait_s, const Say& say = print);
// The private copy of the converted kubeconfig, "kubeconfig" in the state folder.
util::Result<std::filesystem::path> private_copy();

// --- the command (command.cpp) ---

// The settings after `set`'s options are applied to `c`; the option's message when one is wrong.
util::Result<Config> apply_set(Config c, std::span<const std::string> options);

}  // namespace zarv::k8s
