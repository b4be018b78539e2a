// The route table: which route a method and path reach, with their parameters.
#include "daemon/api/router.hpp"

namespace {

using zarv::daemon::api::match;
using zarv::daemon::api::Route;

struct Case {
    const char* method;
    const char* path;
    std::optional<Route> route;
    const char* id = "";
};

TEST(Router, RouteTable) {
    const Case cases[] = {
        {"GET", "/_ping", Route::ping},
        {"HEAD", "/_ping", Route::ping},
        {"PUT", "/_ping", std::nullopt},
        {"POST", "/_ping", std::nullopt},
        {"GET", "/version", Route::version},
        {"GET", "/v1.47", std::nullopt},
        {"PATCH", "/containers/json", std::nullopt},
        {"PUT", "/containers/json", std::nullopt},
        {"GET", "/containers/json", Route::container_list},
        {"POST", "/containers/create", Route::container_create},
        {"POST", "/containers/prune", Route::container_prune},
        {"POST", "/containers/abc/stop", Route::stop, "abc"},
        {"DELETE", "/containers/abc", Route::remove, "abc"},
        {"DELETE", "/containers/abc/", Route::remove, "abc"},
        {"GET", "/containers/abc", std::nullopt},
        {"GET", "/containers/abc/json", Route::container_inspect, "abc"},
        {"HEAD", "/containers/abc/archive", Route::archive_get, "abc"},
        {"PUT", "/containers/abc/archive", Route::archive_put, "abc"},
        {"HEAD", "/containers/abc/json", std::nullopt},
        {"POST", "/containers/abc/rename", Route::rename, "abc"},
        {"GET", "/containers/abc/top", Route::top, "abc"},
        {"POST", "/containers/abc/logs/x", std::nullopt},
        {"GET", "/exec/e1/json", Route::exec_inspect, "e1"},
        {"POST", "/exec/e1/start", Route::exec_start, "e1"},
        {"GET", "/images/a/json/history", Route::image_history, "a/json"},
        {"GET", "/images/library/alpine:3/json", Route::image_inspect, "library/alpine:3"},
        {"GET", "/images/get", Route::image_save},
        {"GET", "/images/x/get", Route::image_save_one, "x"},
        {"POST", "/images/alpine/tag", Route::image_tag, "alpine"},
        {"DELETE", "/images/json", Route::image_remove, "json"},
        {"DELETE", "/images/x/json", std::nullopt},
        {"DELETE", "/images/x/tag", std::nullopt},
        {"DELETE", "/images/a/b", Route::image_remove, "a/b"},
        {"GET", "/networks/net1/", Route::network_inspect, "net1"},
        {"GET", "/networks/net1/x", std::nullopt},
        {"POST", "/networks/n/connect", Route::network_connect, "n"},
        {"GET", "/volumes/a/b", Route::volume_get, "a/b"},
        {"DELETE", "/volumes/v", Route::volume_remove, "v"},
        {"POST", "/zarv/containers/x/ports", Route::set_ports, "x"},
        {"POST", "/zarv/containers/x/env", Route::set_env, "x"},
        {"POST", "/zarv/containers//env", std::nullopt},
        {"GET", "/zarv/containers/x/listening", Route::listening, "x"},
        {"DELETE", "/zarv/k8s/forward/65535", Route::k8s_unforward},
        {"DELETE", "/zarv/k8s/forward/65536", std::nullopt},
        {"DELETE", "/zarv/k8s/forward/x", std::nullopt},
        {"POST", "/swarm/init", std::nullopt},
        {"POST", "/build", Route::build},
        {"PUT", "/zarv/proxy/system", Route::proxy_system},
    };
    for (const auto& c : cases) {
        auto m = match(c.method, c.path);
        ASSERT_EQ(m.has_value(), c.route.has_value()) << c.method << " " << c.path;
        if (!m) continue;
        EXPECT_EQ(m->route, *c.route) << c.method << " " << c.path;
        EXPECT_EQ(m->id, c.id) << c.method << " " << c.path;
    }
    EXPECT_EQ(match("DELETE", "/zarv/k8s/forward/+80")->port, 80);
}

TEST(Router, StreamedBodies) {
    using zarv::daemon::api::streams_body;
    EXPECT_TRUE(streams_body("POST", "/build"));
    EXPECT_TRUE(streams_body("POST", "/images/load"));
    EXPECT_TRUE(streams_body("PUT", "/containers/x/archive"));
    EXPECT_TRUE(streams_body("PUT", "/containers/archive"));
    EXPECT_FALSE(streams_body("PUT", "/containers/x/archives"));
    EXPECT_FALSE(streams_body("POST", "/containers/x/archive"));
}

}  // namespace
