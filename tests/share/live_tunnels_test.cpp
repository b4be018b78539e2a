// The account's live tunnels, as the desktop page lists and closes them, against the REST stand-in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "share/account.hpp"
#include "support/process.hpp"
#include "support/share_service.hpp"

namespace zarv::share {
namespace {

using namespace testing_support;
using nlohmann::json;
using test::Received;
using test::ShareStandIn;

// The handler answers by method and path, and it holds `listing` by reference, so flipping that
// flag halfway makes the same service act like one that doesn't know the listing path.
TEST(ShareLiveTunnels, ListAndCloseAndAServiceWithoutAListing) {
    TempDir home;
    bool listing = true;
    ShareStandIn service([&](const Received& r) {
        if (r.method == "GET" && r.path == "/v1/tunnels/live") {
            if (!listing) return std::pair{404, std::string()};
            // The items are uneven on purpose, and each must still give an entry: a start of -1
            // becomes 0, and the bare 7 becomes an item with an empty name.
            return std::pair{200, std::string(R"x({"limit":2,"items":[{"name":"a1","label":"","started":-1},
                {"name":"b2","label":"web (localhost:8080)","machine":"m","started":1700000000}, 7]})x")};
        }
        // The slash in `a/1` has to arrive escaped. Sent raw, the path would miss this case, get
        // the 204 below and count as closed.
        if (r.method == "DELETE" && r.path == "/v1/tunnels/a%2F1") return std::pair{404, std::string()};
        if (r.method == "DELETE") return std::pair{204, std::string()};
        return std::pair{500, std::string()};
    });
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const auto& [k, v] : service.env()) guards.push_back(std::make_unique<EnvGuard>(k.c_str(), v));
    EnvGuard c("ZARV_SHARE_CONFIG", (home / "share.json").string()), t("ZARV_SHARE_TOKEN", "tok");

    auto live = tunnels();
    ASSERT_TRUE(live) << live.error().text();
    EXPECT_EQ(live->limit, 2u);
    ASSERT_EQ(live->items.size(), 3u);
    EXPECT_EQ(live->items[0].label, "a1") << "an empty label is the name";
    EXPECT_EQ(live->items[0].started, 0u);
    EXPECT_EQ(live->items[1].label, "web (localhost:8080)");
    EXPECT_EQ(live->items[1].started, 1700000000u);
    EXPECT_EQ(live->items[2].name, "");

    ASSERT_TRUE(close_tunnel("b2"));
    auto gone = close_tunnel("a/1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "a/1 isn't live any more");
    auto sent = service.received();
    // Index 1 is the close of `b2`, since the listing was asked for first.
    EXPECT_EQ(json::parse(sent[1].body), (json{{"host", host_name()}}));

    // A 404 on the listing means the service lacks it, while a 404 on a close means that the
    // tunnel is gone.
    listing = false;
    auto none = tunnels();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, util::Kind::unsupported);
    EXPECT_EQ(none.error().text(), "this Zarv Cloud can't list tunnels");
}

}  // namespace
}  // namespace zarv::share
