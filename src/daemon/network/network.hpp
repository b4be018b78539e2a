// The network table: user networks kept in "networks.json", the built-in ones made at boot, and
// the IPv4 and IPv6 address allocation on them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarv::daemon::network {

using Ip4 = std::array<std::uint8_t, 4>;
using Ip6 = std::array<std::uint8_t, 16>;
using u128 = unsigned __int128;

struct V6 {
    Ip6 subnet{};
    std::uint8_t prefix = 0;
    Ip6 gateway{};
    bool user_subnet = false;
    std::optional<std::pair<Ip6, std::uint8_t>> ip_range;
    std::map<std::string, Ip6> aux;
    std::set<u128> used;  // host offsets given out; not stored
};

struct Network {
    std::string id;
    std::string name;
    std::string driver;
    std::string bridge;
    Ip4 subnet{};
    std::uint8_t prefix = 0;
    Ip4 gateway{};
    std::uint64_t created_ns = 0;
    nlohmann::json labels;
    bool internal = false;
    bool user_subnet = false;
    std::optional<std::pair<Ip4, std::uint8_t>> ip_range;
    std::map<std::string, Ip4> aux;
    nlohmann::json options;
    nlohmann::json ipam_options;
    bool attachable = false;
    bool no_ipv4 = false;
    std::optional<V6> v6;
    std::set<std::uint32_t> used;  // host offsets given out; not stored

    Network clone() const { return *this; }
    static bool builtin(std::string_view name) { return name == "bridge" || name == "host" || name == "none"; }
    // Nothing, or why `ip` cannot be a static IPv4 address of this network.
    std::optional<std::string> check_static(const Ip4& ip) const;
    std::optional<std::string> check_static6(const Ip6& ip) const;
};

// A built-in network: its id is the name's bytes in hexadecimal, padded with "0" to 64 digits.
Network builtin(std::string_view name, std::string_view driver, std::optional<std::string_view> bridge, Ip4 subnet,
                Ip4 gateway);

// The first free IPv4 subnet: 172.17-31.0.0/16 (from 18 unless `from17`), then 10.89.y.0/24.
std::optional<std::pair<Ip4, std::uint8_t>> free_subnet(const std::vector<std::pair<Ip4, std::uint8_t>>& used,
                                                        bool from17);
// A free /64 under the 48-bit prefix, the search starting where the name's digest points.
std::optional<Ip6> free_subnet6(const std::array<std::uint8_t, 6>& prefix, std::string_view name,
                                const std::vector<std::pair<Ip6, std::uint8_t>>& used);

std::string ip4_str(const Ip4& ip);
std::string ip6_str(const Ip6& ip);
std::optional<Ip4> parse_ip4(std::string_view text);
std::optional<Ip6> parse_ip6(std::string_view text);
std::uint32_t ip4_u32(const Ip4& ip);
Ip4 u32_ip4(std::uint32_t v);
u128 ip6_u128(const Ip6& ip);
Ip6 u128_ip6(u128 v);

struct Networks {
    std::vector<Network> list;
    std::filesystem::path path;
    std::array<std::uint8_t, 6> ula_prefix{};

    // "" and "default" mean "bridge"; name or id, then an id prefix of 6 or more characters.
    Network* find(std::string_view text);
    const Network* find(std::string_view text) const;
    Network* by_name(std::string_view name);
    util::Result<void> reserve(std::string_view name, const Ip4& ip);
    std::optional<Ip4> allocate_avoiding(std::string_view name, const std::vector<Ip4>& avoid);
    void release(std::string_view name, const Ip4& ip);
    util::Result<void> reserve6(std::string_view name, const Ip6& ip);
    std::optional<Ip6> allocate6(std::string_view name);
    void release6(std::string_view name, const Ip6& ip);
    // Writes the user networks; a failure is logged, not returned.
    void save() const;
};

// "networks.json" as text, and back: nothing when the text is not a valid file.
std::string encode(const std::vector<Network>& list);
std::optional<std::vector<Network>> decode(std::string_view text);

// The table the engine boots with: bridge, host, none, then the user networks of the file.
// `ipv6_bridge` gives the bridge an IPv6 /64.
Networks boot_table(const std::filesystem::path& data_root, std::vector<Network> saved, bool ipv6_bridge);

}  // namespace zarv::daemon::network
