// Container domains, listening ports and the Kubernetes routes.
#include <gtest/gtest.h>

#include "daemon/engine/engine_support.hpp"

namespace {

using engine_test::Booted;
namespace eng = zarv::daemon::engine;
namespace net = zarv::daemon::network;

// Boots an engine with a scripted guest, writes container records straight into its state, and
// asks which container a host name reaches, what a container listens on and whether a Kubernetes
// address may be forwarded. Routing depends on the name, labels, id and address in a record, so
// the tests set the address by hand where one is needed. The parsing of listening sockets is
// checked alone, on lines in the format of /proc/net/tcp. The Kubernetes test counts the Route
// frames that the guest has received.
TEST(Domains, RouteByNameLabelComposeAndIdPrefix) {
    Booted b;
    ASSERT_TRUE(b.boot());
    eng::Spec web;
    // Names are separated by commas with the spaces around them dropped, and the port may carry a
    // plus sign.
    web.labels = {{"dev.zarv.domain", " shop.zarv.internal , api "}, {"dev.zarv.http.port", "+8080"}};
    // The UDP port must not show up among the published ports below, since a web front can only
    // use TCP.
    web.ports = {{80, "tcp", "", 0}, {53, "udp", "", 0}};
    web.exposed = {443};
    const std::string id = "abcdef123456" + std::string(52, '0');
    b.add_running(id, "Web", web);
    // The record gets its address here. The container "noaddr" never does, and so cannot be routed
    // to.
    b.engine->lock()->containers.at(id).ip = net::Ip4{172, 17, 0, 2};
    eng::Spec compose;
    compose.labels = {{"com.docker.compose.service", "db"}, {"com.docker.compose.project", "app"}};
    compose.network_mode = "host";
    b.add_running(std::string(64, 'b'), "x", compose);
    b.add_running(std::string(64, 'c'), "noaddr");

    // Letter case and the port are ignored, and a label written with zarv.internal answers under
    // zarv.localhost too.
    auto t = b.engine->route("SHOP.zarv.localhost:443");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, id);
    EXPECT_EQ(t->published, std::vector<std::uint16_t>{80});
    EXPECT_EQ(t->exposed, std::vector<std::uint16_t>{443});
    EXPECT_EQ(t->http_port, 8080);
    EXPECT_EQ(net::ip4_str(t->ip), "172.17.0.2");
    EXPECT_TRUE(b.engine->route("api.zarv.internal"));
    EXPECT_TRUE(b.engine->route("web.zarv.internal"));
    EXPECT_TRUE(b.engine->route("abcdef123456.zarv.internal"));
    // The first 12 characters of the id make a name, while 11 do not.
    EXPECT_FALSE(b.engine->route("abcdef12345.zarv.internal"));
    auto db = b.engine->route("db.app.zarv.internal");
    ASSERT_TRUE(db);
    // A container on the host's network has no address of its own and is reached on loopback.
    EXPECT_EQ(net::ip4_str(db->ip), "127.0.0.1");
    EXPECT_FALSE(b.engine->route("noaddr.zarv.internal"));
    EXPECT_FALSE(b.engine->route("web.example.com"));
    EXPECT_FALSE(b.engine->route("webzarv.internal"));

    auto names = b.engine->domains();
    // Fewer than the five names that route accepted above: not each accepted name is listed.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "shop.zarv.localhost"), names.end());
}

TEST(Domains, ListeningLines) {
    std::vector<std::string> lines = {
        "  sl  local_address rem_address   st tx_queue rx_queue",
        "   0: 00000000:0050 00000000:0000 0A 00000000:00000000",  // 0.0.0.0:80
        "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000",  // 127.0.0.1:8080
        "   2: 0100007F:0050 00000000:0000 0A 00000000:00000000",  // 127.0.0.1:80, also reachable
        "   3: 0200A8C0:0016 0100A8C0:D431 01 00000000:00000000",  // established: not listening
        "   4: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A",  // ::1:631
        "   5: 0000000000000000FFFF00000100007F:1389 00000000000000000000000000000000:0000 0A",  // ::ffff:127.0.0.1:5001
        "   6: 00000000000000000000000000000000:01BB 00000000000000000000000000000000:0000 0A",  // [::]:443
        "   7: 00000000:0000 00000000:0000 0A",  // port 0
        "   8: 000000:0019 00000000:0000 0A",    // odd address length
    };
    auto l = eng::parse_listening(lines, "bridge");
    EXPECT_EQ(l.tcp, (std::vector<std::uint16_t>{80, 443}));
    EXPECT_EQ(l.local, (std::vector<std::uint16_t>{631, 5001, 8080}));
    auto host = eng::parse_listening(lines, "host");
    // On the host's network a loopback listener is reachable as well, so none is left as local.
    EXPECT_EQ(host.tcp, (std::vector<std::uint16_t>{80, 443, 631, 5001, 8080}));
    EXPECT_TRUE(host.local.empty());
    auto none = eng::parse_listening(lines, "none");
    EXPECT_TRUE(none.tcp.empty());
    // Without a network nothing can be reached from outside, so all of them are local.
    EXPECT_EQ(none.local, (std::vector<std::uint16_t>{80, 443, 631, 5001, 8080}));
}

TEST(Domains, ListeningNeedsARunningContainer) {
    Booted b;
    ASSERT_TRUE(b.boot());
    EXPECT_EQ(b.engine->listening("x").error().text(), "No such container: x");
    eng::Container c;
    c.id = std::string(64, 'a');
    c.name = "stopped";
    // The map copies the id as its key before the assignment moves the record out of c.
    b.engine->lock()->containers[c.id] = std::move(c);
    EXPECT_EQ(b.engine->listening("stopped").error().text(), "Container aaaaaaaaaaaa is not running");
}

TEST(Kubernetes, ForwardChecksAndRoutesOncePerLink) {
    Booted b;
    ASSERT_TRUE(b.boot());
    EXPECT_EQ(b.engine->k8s_forward({10, 44, 0, 1}, 80).error().text(), "not an address in the Kubernetes cluster");
    // Port 0 is refused as a bad request even though no cluster runs: the arguments are judged
    // before the state of the cluster.
    EXPECT_EQ(b.engine->k8s_forward({10, 43, 0, 1}, 0).error().kind, eng::Error::Kind::BadRequest);
    EXPECT_EQ(b.engine->k8s_forward({10, 43, 0, 1}, 80).error().text(), "Kubernetes isn't running");
    eng::Spec node;
    node.labels = {{"dev.zarv.k8s", true}};
    b.add_running(std::string(64, 'k'), "k8s", node);
    b.engine->lock()->containers.at(std::string(64, 'k')).ip = net::Ip4{172, 17, 0, 5};
    ASSERT_TRUE(b.engine->vm());
    b.engine->route_k8s({172, 17, 0, 5});
    b.engine->route_k8s({172, 17, 0, 5});
    int routes = 0;
    // Counts over the whole list of frames. After both calls with the same address there are two
    // Route frames.
    for (const auto& f : b.guest.frames()) routes += f.kind == "Route";
    EXPECT_EQ(routes, 2);
    // Without a node the service thread's cycle withdraws the routes.
    b.engine->lock()->containers.clear();
    b.engine->k8s_cycle();
    routes = 0;
    for (const auto& f : b.guest.frames()) routes += f.kind == "Route";
    // The two frames from before are counted again, and the withdrawal has added two more.
    EXPECT_EQ(routes, 4);
}

}  // namespace
