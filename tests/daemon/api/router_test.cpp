// The route table: which route a method and path reach, with their parameters.
#include "daemon/api/router.hpp"
#include "daemon/run.hpp"

namespace {

using zarv::daemon::api::match;

// Looks up a table of methods and paths in the daemon's own route list and compares the pattern
// reached and the id cut out of the path, or checks that nothing is reached. A row without a
// pattern covers both an unknown path and a known path with the wrong method. The port parameter
// has no column, so one lookup after the table checks its value. A second test checks
// streams_body, which judges a method and path by themselves, without the route list.
struct Case {
    const char* method;
    const char* path;
    std::optional<std::string_view> pattern;  // of the route reached
    // Rows that leave this out still check something: the id must then be empty, as for the
    // forward route, whose parameter is a port.
    const char* id = "";
};

TEST(Router, RouteTable) {
    // What the rows pin down: {name*} may span slashes, so /images/a/json/history gives "a/json",
    // while {id} is one segment and /networks/net1/x reaches nothing. {id+} refuses an empty
    // segment. A port must fit 16 bits: 65535 is taken and 65536 is not. HEAD does not fall back
    // to GET: /containers/abc/json answers GET only. A literal ending such as /json keeps DELETE
    // /images/x/json from reaching the {name*} route, though DELETE /images/a/b does reach it.
    const Case cases[] = {
        {"GET", "/_ping", "/_ping"},
        {"HEAD", "/_ping", "/_ping"},
        {"PUT", "/_ping", std::nullopt},
        {"POST", "/_ping", std::nullopt},
        {"GET", "/version", "/version"},
        {"GET", "/v1.47", std::nullopt},
        {"PATCH", "/containers/json", std::nullopt},
        {"PUT", "/containers/json", std::nullopt},
        {"GET", "/containers/json", "/containers/json"},
        {"POST", "/containers/create", "/containers/create"},
        {"POST", "/containers/prune", "/containers/prune"},
        {"POST", "/containers/abc/stop", "/containers/{id}/stop", "abc"},
        {"DELETE", "/containers/abc", "/containers/{id}", "abc"},
        {"DELETE", "/containers/abc/", "/containers/{id}/", "abc"},
        {"GET", "/containers/abc", std::nullopt},
        {"GET", "/containers/abc/json", "/containers/{id}/json", "abc"},
        {"HEAD", "/containers/abc/archive", "/containers/{id}/archive", "abc"},
        {"PUT", "/containers/abc/archive", "/containers/{id}/archive", "abc"},
        {"HEAD", "/containers/abc/json", std::nullopt},
        {"POST", "/containers/abc/rename", "/containers/{id}/rename", "abc"},
        {"GET", "/containers/abc/top", "/containers/{id}/top", "abc"},
        {"POST", "/containers/abc/logs/x", std::nullopt},
        {"GET", "/exec/e1/json", "/exec/{id}/json", "e1"},
        {"POST", "/exec/e1/start", "/exec/{id}/start", "e1"},
        {"GET", "/images/a/json/history", "/images/{name*}/history", "a/json"},
        {"GET", "/images/library/alpine:3/json", "/images/{name*}/json", "library/alpine:3"},
        {"GET", "/images/get", "/images/get"},
        {"GET", "/images/x/get", "/images/{name*}/get", "x"},
        {"POST", "/images/alpine/tag", "/images/{name*}/tag", "alpine"},
        {"DELETE", "/images/json", "/images/{name*}", "json"},
        {"DELETE", "/images/x/json", std::nullopt},
        {"DELETE", "/images/x/tag", std::nullopt},
        {"DELETE", "/images/a/b", "/images/{name*}", "a/b"},
        {"GET", "/networks/net1/", "/networks/{id}/", "net1"},
        {"GET", "/networks/net1/x", std::nullopt},
        {"POST", "/networks/n/connect", "/networks/{id}/connect", "n"},
        {"GET", "/volumes/a/b", "/volumes/{name*}", "a/b"},
        {"DELETE", "/volumes/v", "/volumes/{name*}", "v"},
        {"POST", "/zarv/containers/x/ports", "/zarv/containers/{id+}/ports", "x"},
        {"POST", "/zarv/containers/x/env", "/zarv/containers/{id+}/env", "x"},
        {"POST", "/zarv/containers//env", std::nullopt},
        {"GET", "/zarv/containers/x/listening", "/zarv/containers/{id+}/listening", "x"},
        {"DELETE", "/zarv/k8s/forward/65535", "/zarv/k8s/forward/{port}"},
        {"DELETE", "/zarv/k8s/forward/65536", std::nullopt},
        {"DELETE", "/zarv/k8s/forward/x", std::nullopt},
        {"POST", "/swarm/init", std::nullopt},
        {"POST", "/build", "/build"},
        {"PUT", "/zarv/proxy/system", "/zarv/proxy/system"},
    };
    const auto& routes = zarv::daemon::routes();
    for (const auto& c : cases) {
        auto m = match(routes, c.method, c.path);
        // Both sides must agree before going on, since the lines below read through both
        // optionals.
        ASSERT_EQ(m.has_value(), c.pattern.has_value()) << c.method << " " << c.path;
        // Rows that expect no route are done here.
        if (!m) continue;
        EXPECT_EQ(m->route->method, c.method) << c.method << " " << c.path;
        // Comparing the pattern shows which route won where two could fit, such as
        // /containers/json against a route with {id}.
        EXPECT_EQ(m->route->pattern, *c.pattern) << c.method << " " << c.path;
        EXPECT_EQ(m->id, c.id) << c.method << " " << c.path;
    }
    // A leading plus sign is accepted and dropped: "+80" is port 80.
    EXPECT_EQ(match(routes, "DELETE", "/zarv/k8s/forward/+80")->port, 80);
}

TEST(Router, StreamedBodies) {
    using zarv::daemon::api::streams_body;
    // The archive rule looks at the method, the /containers/ beginning and the exact last segment:
    // it needs no id in between, "archives" is not enough, and POST does not count.
    EXPECT_TRUE(streams_body("POST", "/build"));
    EXPECT_TRUE(streams_body("POST", "/images/load"));
    EXPECT_TRUE(streams_body("PUT", "/containers/x/archive"));
    EXPECT_TRUE(streams_body("PUT", "/containers/archive"));
    EXPECT_FALSE(streams_body("PUT", "/containers/x/archives"));
    EXPECT_FALSE(streams_body("POST", "/containers/x/archive"));
}

}  // namespace
