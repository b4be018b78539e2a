// Readers of Docker host-configuration values.
#include "daemon/api/api.hpp"

namespace {

namespace api = zarv::daemon::api;
using nlohmann::json;

TEST(HostConfig, Strings) {
    EXPECT_EQ(api::strings("a"), (std::vector<std::string>{"a"}));
    // Entries that are not texts are dropped. An empty list stays a list, while null or an object
    // gives nullopt, so callers can tell "empty" from "not a list".
    EXPECT_EQ(api::strings(json::array({"a", 1, "b"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(api::strings(json::array()), std::vector<std::string>());
    EXPECT_EQ(api::strings(json()), std::nullopt);
    EXPECT_EQ(api::strings(json::object()), std::nullopt);
}

TEST(HostConfig, Signals) {
    for (const char* t : {"15", "+15", "TERM", "sigterm", "SIGTERM", "Term"}) EXPECT_EQ(api::parse_signal(t), 15u) << t;
    EXPECT_EQ(api::parse_signal("kill"), 9u);
    // A well-formed number outside the supported signals gets its own message. Zero, unknown names
    // and numbers too large to read are invalid.
    EXPECT_EQ(api::parse_signal("-9").error().text(), "the linux daemon does not support signal -9");
    EXPECT_EQ(api::parse_signal("32").error().text(), "the linux daemon does not support signal 32");
    EXPECT_EQ(api::parse_signal("0").error().text(), "Invalid signal: 0");
    EXPECT_EQ(api::parse_signal("").error().text(), "Invalid signal: ");
    EXPECT_EQ(api::parse_signal("sig").error().text(), "Invalid signal: sig");
    // Real-time signals run from 34 to 64, so RTMIN+15 is 49 and RTMAX-14 is 50. Each form covers
    // its own half, and one step further is refused.
    EXPECT_EQ(api::parse_signal("RTMIN+15"), 49u);
    EXPECT_FALSE(api::parse_signal("RTMIN+16"));
    EXPECT_EQ(api::parse_signal("RTMAX-14"), 50u);
    EXPECT_FALSE(api::parse_signal("RTMAX-15"));
    EXPECT_EQ(api::parse_signal("RTMAX"), 64u);
    EXPECT_EQ(api::parse_signal("99999999999999999999").error().text(), "Invalid signal: 99999999999999999999");
    // Unlike parse_signal, this falls back to SIGTERM.
    EXPECT_EQ(api::signal("nonsense"), 15u);
    EXPECT_EQ(api::signal("HUP"), 1u);
}

TEST(HostConfig, Capabilities) {
    constexpr std::uint64_t DEFAULT = 0xa80425fb;
    // Zero means that neither list was given.
    EXPECT_EQ(api::caps_from(json::object()), 0u);
    // Bit 63 marks a set emptied on purpose, which a plain 0 could not express.
    EXPECT_EQ(api::caps_from({{"CapDrop", {"ALL"}}}), 0x8000000000000000ull);
    EXPECT_EQ(api::caps_from({{"CapAdd", {"NET_ADMIN"}}}), DEFAULT | (1ull << 12));
    EXPECT_EQ(api::caps_from({{"CapAdd", {" cap_net_admin "}}}), DEFAULT | (1ull << 12));
    // ALL is dropped before the additions, leaving only chown, bit 0.
    EXPECT_EQ(api::caps_from({{"CapDrop", {"ALL"}}, {"CapAdd", {"chown"}}}), 1u);
    EXPECT_EQ(api::caps_from({{"CapAdd", {"FLY\""}}}).error().text(), "unknown capability: \"FLY\\\"\"");
}

TEST(HostConfig, ConsoleSizeAndPortKeys) {
    EXPECT_EQ(api::console_size(json::array({24, 80})), (std::pair<std::uint16_t, std::uint16_t>{24, 80}));
    // Sizes are cut to 16 bits: 65560 - 65536 = 24.
    EXPECT_EQ(api::console_size(json::array({65560, 80})), (std::pair<std::uint16_t, std::uint16_t>{24, 80}));
    // A zero, a missing number, a fraction type or a negative gives no size.
    for (const json& v : {json::array({0, 80}), json::array({24}), json::array({24.0, 80}), json::array({-1, 80})})
        EXPECT_EQ(api::console_size(v), std::nullopt) << v.dump();
    EXPECT_EQ(api::port_key("80"), (std::pair<std::uint16_t, std::string>{80, "tcp"}));
    EXPECT_EQ(api::port_key("53/udp"), (std::pair<std::uint16_t, std::string>{53, "udp"}));
    EXPECT_EQ(api::port_key("80/sctp").error().text(), "Zarv forwards TCP and UDP ports, not 80/sctp");
    // The protocol must be in lower case.
    EXPECT_EQ(api::port_key("80/TCP").error().text(), "Zarv forwards TCP and UDP ports, not 80/TCP");
    EXPECT_EQ(api::port_key("70000/tcp").error().text(), "invalid port 70000/tcp");
    EXPECT_EQ(api::port_key("+/udp").error().text(), "invalid port +/udp");
}

}  // namespace
