// GET /zarv/images/layers of a real daemon with the busybox image: found by name and by id prefix.
#include <nlohmann/json.hpp>

#include "api_support.hpp"

namespace {

using api_support::Engine;

// Skips the four characters of the blank line that ends the head. An answer without one gives an
// empty text, on which the caller's parse throws.
std::string body_of(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST(ImageLayers, StoredImageByNameOrIdPrefix) {
    Engine e(true);
    auto inspect = e.docker({"image", "inspect", "--format", "{{.Id}}", "busybox"});
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    // Cuts the newline that docker prints after the formatted id.
    std::string id = inspect.out.substr(0, inspect.out.find('\n'));
    ASSERT_TRUE(id.starts_with("sha256:")) << id;

    struct Case {
        std::string query;
        std::string status;
        std::string name;  // the "name" answered, or the error message
    };
    // "sha256:" is seven characters long, so substr(7, 12) is the short id and substr(0, 10) the
    // algorithm with three digits. "sha256:" alone begins every such id and still must match
    // nothing. With no query the name is empty, hence the two spaces in the message.
    const Case cases[] = {
        {"?name=busybox", "200 OK", "busybox"},
        {"?name=" + id.substr(7, 12), "200 OK", id.substr(7, 12)},
        {"?name=" + id.substr(0, 10), "200 OK", id.substr(0, 10)},
        {"?name=nope", "500 Internal Server Error", "no image nope in Zarv"},
        {"?name=sha256:", "500 Internal Server Error", "no image sha256: in Zarv"},
        {"", "500 Internal Server Error", "no image  in Zarv"},
    };
    for (const auto& c : cases) {
        auto got = e.raw("GET /zarv/images/layers" + c.query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(got.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.query << "\n" << got;
        auto j = nlohmann::json::parse(body_of(got));
        if (c.status != "200 OK") {
            EXPECT_EQ(j, nlohmann::json({{"message", c.name}})) << c.query;
            continue;
        }
        // The answer repeats the name as it was asked for, even when that was an id prefix.
        EXPECT_EQ(j["name"], c.name);
        EXPECT_EQ(j["materials"], nlohmann::json::array());
        ASSERT_EQ(j["images"].size(), 1u) << j;
        const auto& image = j["images"][0];
        // However the image was found, the whole id comes back.
        EXPECT_EQ(image["config_digest"], id);
        EXPECT_EQ(image["platform"], "linux/amd64");
        ASSERT_FALSE(image["layers"].empty()) << image;
        EXPECT_TRUE(image["layers"][0]["digest"].get<std::string>().starts_with("sha256:")) << image;
        EXPECT_EQ(image["config"]["env"], nlohmann::json::array({"PATH=/bin"})) << image;
    }
}

}  // namespace
