// The OCI runtime configuration ("config.json") that crun reads for a container, and the process
// part of it for an exec, built from what the host asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/codec.hpp"
#include "util/error.hpp"

namespace agent::runtime::oci {

// Capability names by number, bit n of a capability set.
const std::vector<std::string>& capability_names();
// The set a container gets: 0 is the default set, bit 63 alone none, privileged all of them.
std::vector<std::string> capabilities(std::uint64_t caps, bool privileged);

// "name", "uid", "uid:gid", "name:group", resolved against the container's own passwd and group
// files (read through `read_file`, which confines the path to the container's root).
struct User {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;
    std::string home = "/";
};
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
util::Result<User> resolve_user(std::string_view spec, const FileReader& read_file);
// The name of user `uid` (decimal) in a passwd file's text, "root" for 0; none when the file has
// no usable name for it.
std::optional<std::string> user_name(std::string_view uid, std::string_view passwd);
// A group given by name or number.
util::Result<std::uint32_t> resolve_group(std::string_view spec, const FileReader& read_file);

// One tab-separated mount line of a run request, parsed.
struct Mount {
    enum class Kind { bind, tmpfs, volume } kind = Kind::bind;
    std::string source;   // guest path (bind, volume); empty for tmpfs
    std::string target;
    std::vector<std::string> options;
    std::string volume;   // the volume's name (volume)
    // A volume with a file system of its own: type, device, flags, data.
    std::optional<std::string> fs_type;
    std::string fs_device;
    unsigned long fs_flags = 0;
    std::string fs_data;
    bool has(std::string_view word) const;
};
util::Result<Mount> parse_mount(std::string_view line);
// The guest folder of a named volume's data.
std::string volume_dir(std::string_view name);

// The option lines of a run or exec request, parsed.
struct Options {
    struct Rlimit { int resource; std::uint64_t soft, hard; };
    struct Device { std::string host, container, perms; };
    struct DevRule { std::string type, major, minor, perms; };
    std::vector<Rlimit> rlimits;
    std::vector<std::pair<std::string, std::string>> sysctls;  // dotted name, value
    std::vector<Device> devices;
    std::vector<DevRule> rules;
    std::vector<std::string> groups;
};
util::Result<Options> parse_options(const std::vector<std::string>& lines);

struct Process {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string cwd;
    User user;
    bool terminal = false;
    std::string hostname;  // the container's, for HOSTNAME
    std::uint64_t caps = 0;
    bool privileged = false;
    bool no_new_privileges = false;
    std::vector<Options::Rlimit> rlimits;
};
nlohmann::json process_json(const Process& p);
// A process's capabilities as bits numbered as in capability_names(): Docker's default set when
// none is named; for a privileged one every capability the agent itself holds.
std::uint64_t capability_set(const Process& p);
// The limits a process runs with: its own, and an RLIMIT_NOFILE when it names none, none above
// the agent's own.
std::vector<Options::Rlimit> rlimits_of(const Process& p);

// The environment a process sees: the request's entries, PATH, HOSTNAME (when given) and HOME
// added when missing, TERM with a terminal.
std::vector<std::string> full_env(std::vector<std::string> env, const User& user, bool terminal,
                                  std::string_view hostname = {});

struct Config {
    std::string id;
    std::string rootfs;
    bool readonly = false;
    std::string hostname;
    std::string domainname;
    Process process;
    std::vector<Mount> mounts;
    std::vector<std::pair<std::string, std::string>> etc_files;  // container path, guest file to bind
    // Network namespace: the guest's own (host network), a path to join, or a new empty one.
    bool host_network = false;
    std::string netns_path;
    zarv_proto::Limits limits;
    Options options;
    std::string cgroup_path;  // "/zarv/<id>"
    // The system-call filter's compact profile (seccomp.hpp); none runs the container unfiltered.
    std::shared_ptr<const nlohmann::json> seccomp;
};
util::Result<nlohmann::json> config_json(const Config& c);

// The JSON text crun reads; text that is not UTF-8 (an argument, an environment entry) is an
// error, not an exception.
util::Result<std::string> json_text(const nlohmann::json& j);

// CPU weight (cgroup v2, 1..10000) as v1 shares and back.
std::uint64_t weight_to_shares(std::uint32_t weight);

}  // namespace agent::runtime::oci
