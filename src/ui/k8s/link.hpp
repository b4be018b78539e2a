// The Kubernetes page's way to its cluster: requests to the engine and commands run in the node
// container through the engine's exec API. Every request is marked as background work, so looking
// at the cluster never keeps the VM awake. All calls block and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "util/error.hpp"

namespace zarv::ui::k8s {

// The largest kubectl answer read for the page; a bigger one is an error rather than a stalled app.
inline constexpr std::size_t KUBECTL_MAX = 32u << 20;

// One request on a new connection: (status, body as JSON, null when it is not JSON).
util::Result<std::pair<std::uint16_t, nlohmann::json>> request(std::string_view method, std::string_view path,
                                                               const std::optional<nlohmann::json>& body = {});

// A command started in the node with a terminal: its output arrives raw on the connection, already
// past the answer's head, until it ends.
struct ExecStream {
    client::Conn conn;
    std::string id;
};
util::Result<ExecStream> exec_start(const std::vector<std::string>& command);

struct Ran {
    std::int64_t exit_code = -1;
    std::string output;  // standard output and error merged, LF line ends
};
// kubectl with these six arguments in the node, killed after 30 s (exit code 137 then).
util::Result<Ran> kubectl(const std::array<std::string, 6>& args);

struct NodeState {
    std::string state;  // "absent", the container's engine state, or "unknown"
    std::optional<std::uint16_t> port;
};
util::Result<NodeState> node_state();

}  // namespace zarv::ui::k8s
