// `zarv share CONTAINER` against a real daemon: the container's published port is shared through
// the stand-in relay under the container's label.
#include <fmt/format.h>

#include "api_support.hpp"
#include "support/net.hpp"
#include "support/share_relay.hpp"

namespace {

namespace ts = testing_support;

TEST(ShareContainerCli, AContainersPublishedPortIsSharedWithItsLabel) {
    ASSERT_NO_FATAL_FAILURE(ts::private_network());
    api_support::Engine e(true);
    std::uint16_t port = ts::free_port();
    auto run = e.docker({"run", "-d", "--name", "web", "-p", fmt::format("{}:80", port), "busybox", "httpd", "-f", "-p", "80"});
    ASSERT_EQ(run.status, 0) << run.err;
    ts::TempDir home, logs, relay_dir;
    ts::StandInRelay relay(relay_dir.path());
    ts::Child share({ts::zarv_bin(), "share", "web"},
                    {{"HOME", home.path().string()},
                     {"ZARV_SOCKET", e.sock().string()},
                     {"ZARV_SHARE_CONFIG", std::nullopt},
                     {"ZARV_SHARE_SERVER", relay.server()},
                     {"ZARV_SHARE_CA", relay.ca().string()},
                     {"ZARV_SHARE_CONNECT", std::nullopt},
                     {"ZARV_SHARE_TOKEN", "test-token"},
                     {"NO_COLOR", "1"}},
                    logs.path());
    const std::string label = fmt::format("web (localhost:{})", port);
    ASSERT_TRUE(ts::eventually([&] { return share.out().find("Requests show up below.") != std::string::npos; },
                               std::chrono::seconds(30)))
        << share.out() << share.err();
    EXPECT_NE(share.out().find("  ●  linked   " + label + "\n  ●  live     " + relay.public_url() + "\n"), std::string::npos)
        << share.out();
    ASSERT_EQ(relay.hellos().size(), 1u);
    EXPECT_EQ(relay.hellos()[0].target, label);
    EXPECT_EQ(relay.hellos()[0].name, "web");
    // busybox httpd without a page answers 404: the answer is the container's, through the relay.
    std::string code;
    ASSERT_TRUE(ts::eventually(
        [&] {
            code = ts::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                            relay.public_url() + "/"})
                       .out;
            return code == "404";
        },
        std::chrono::seconds(60)))
        << code;
    ASSERT_TRUE(ts::eventually([&] { return share.out().find(" GET     404  / ") != std::string::npos; }))
        << share.out();
    share.signal(SIGTERM);
    share.wait(std::chrono::seconds(10));

    // The name is one path segment of the engine's request: "web?" names no container (it would
    // reach web's inspect as a query otherwise), nor does "../web".
    for (std::string name : {"web?", "../web"}) {
        auto r = ts::run({ts::zarv_bin(), "share", name}, {{"HOME", home.path().string()}, {"ZARV_SOCKET", e.sock().string()}});
        EXPECT_EQ(r.err, "zarv: no port or container named `" + name + "`\n");
    }
    auto stopped = e.docker({"stop", "-t", "0", "web"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    auto r = ts::run({ts::zarv_bin(), "share", "web"}, {{"HOME", home.path().string()}, {"ZARV_SOCKET", e.sock().string()}});
    EXPECT_EQ(r.err, "zarv: container `web` isn't running; start it with `zarv start web`\n");
    EXPECT_EQ(e.docker({"rm", "-f", "web"}).status, 0);
}

}  // namespace
