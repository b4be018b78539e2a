// The Kubernetes page's native side: the page's "k8s" commands, the cluster listing, the cluster
// operations (run as the program's own `k8s` command), and one pod log stream at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarv::ui::k8s {

// The page command "k8s"; called on the main thread, returns at once.
void handle(std::string_view action, const nlohmann::json& value);

// The `k8s set` arguments for the page's {lan, tls_san, port}.
std::vector<std::string> set_args(const nlohmann::json& value);
// Starts a cluster operation unless one runs (then the page is told it is busy).
void op(std::string name, std::vector<std::string> args);
// The operation under way, if any.
std::optional<std::string> current_op();

// Starts a listing unless one runs; the page gets one "k8s" event.
void list();
// Where the JSON of kubectl's output starts (after any warning lines), if it has any.
std::optional<std::size_t> json_start(std::string_view output);
// The error text of a failed kubectl run: its trimmed output's last line, or `fallback`.
std::string last_line(std::string_view output, std::string_view fallback);

// A namespace, pod or container name the page may hand to kubectl: 1 to 253 bytes of lower-case
// letters, digits, "-" and ".", led by a letter or digit.
bool valid_name(std::string_view name);

// One pod container's log: followed live, or its previous run. Starting one stops the last.
void logs(const std::string& ns, const std::string& pod, const std::string& container, bool previous);
// Stops the stream: no more events for it, its connection shut, its kubectl in the node killed.
void stop_logs();
// Deletes a pod in the background; a toast or a notice says how it went, then a listing follows.
void remove_pod(const std::string& ns, const std::string& pod);

}  // namespace zarv::ui::k8s
