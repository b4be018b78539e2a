// The records of the container file: what the engine keeps of each container across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/health/health.hpp"
#include "daemon/logfile/logfile.hpp"
#include "daemon/network/network.hpp"
#include "daemon/ports/ports.hpp"
#include "daemon/engine/error.hpp"
#include "proto/codec.hpp"
#include "util/json_reader.hpp"

namespace zarv::daemon::engine {

enum class Status : std::uint8_t { Created, Running, Exited };
std::string_view status_text(Status s);

struct RestartPolicy {
    std::string name;
    std::uint32_t max_retries = 0;
    bool operator==(const RestartPolicy&) const = default;
};

// The cgroup limits as the guest takes them.
using Limits = zarv_proto::Limits;

struct Link {
    std::string id;
    std::string name;
    std::string alias;
    bool operator==(const Link&) const = default;
};

struct ExtraNetwork {
    std::string name;
    std::vector<std::string> aliases;
    std::string ipv4_address;
    std::string ipv6_address;
    std::string mac_address;
    ExtraNetwork clone() const { return *this; }
    bool operator==(const ExtraNetwork&) const = default;
};

struct Spec {
    std::string image;
    std::string image_id;
    std::vector<std::string> entrypoint;
    std::vector<std::string> cmd;
    std::vector<std::string> env;
    std::string cwd;
    std::string user;
    bool auto_remove = false;
    std::string network_mode;
    nlohmann::json labels;
    bool tty = false;
    bool open_stdin = false;
    // The end of an attached client's input ends the process's input only with this set, so a
    // client that detaches leaves an interactive container running.
    bool stdin_once = false;
    RestartPolicy restart;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> console_size;  // height, width
    std::vector<std::string> aliases;
    std::vector<std::string> extra_hosts;
    std::vector<ports::Binding> ports;
    std::vector<std::uint16_t> exposed;
    std::vector<std::string> mounts;
    std::vector<nlohmann::json> mount_info;
    std::vector<std::string> volumes;
    std::vector<std::string> anon_volumes;
    bool privileged = false;
    Limits limits;
    std::uint64_t caps = 0;
    std::vector<std::string> cap_add;
    std::vector<std::string> cap_drop;
    std::vector<std::string> security_opt;
    bool readonly_rootfs = false;
    std::string hostname;
    std::optional<std::uint32_t> stop_signal;
    std::optional<std::int64_t> stop_timeout;
    std::optional<health::Healthcheck> healthcheck;
    std::vector<std::string> shell;
    std::optional<bool> init;
    std::vector<ExtraNetwork> extra_networks;
    logfile::LogConfig log_config;
    std::string ipv4_address;
    std::string ipv6_address;
    std::string mac_address;
    std::vector<std::string> dns;
    std::vector<std::string> dns_search;
    std::vector<std::string> dns_options;
    std::string domainname;
    std::vector<Link> links;
    nlohmann::json host_opts;
    // The container is off the network of its network mode: it left it before a start and has
    // not joined it again. Its next start joins it again (Docker would start it with no network;
    // a container here always runs on its first network).
    bool left_first = false;
    // The members of the create request that inspection shows back in Docker's shapes, null vs
    // [] vs {} as the request had them (see api::as_given); null for records made before.
    nlohmann::json as_given;

    Spec clone() const { return *this; }
    // Whether the host options switch IPv6 off for that interface ("eth0", "eth1", …).
    bool ipv6_disabled(std::string_view ifname) const;
    bool operator==(const Spec&) const = default;
};

// One container as the container file keeps it.
struct Saved {
    std::string id;
    std::string name;
    Spec spec;
    std::vector<std::string> layers;
    std::uint64_t created_ns = 0;
    Status status = Status::Created;
    std::optional<std::uint64_t> started_ns;
    std::optional<std::uint64_t> finished_ns;
    std::int32_t exit_code = 0;
    bool oom_killed = false;
    bool vm_stopped = false;
    bool stopped_by_user = false;
    std::uint32_t restart_count = 0;
    std::optional<health::Health> health;
    bool operator==(const Saved&) const = default;
};

// The container file's bytes: a compact JSON array, "[]" when empty.
std::string encode_saved(const std::vector<Saved>& records);
// One record as `encode_saved` writes it inside the list.
void encode_saved_record(std::string& out, const Saved& record);
// The reading rules of the container file; the failure (invalid_data) ends in " at line L column C".
[[nodiscard]] util::Result<std::vector<Saved>> decode_saved(std::string_view text);

}  // namespace zarv::daemon::engine
