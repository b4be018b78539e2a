// The filters parameter and the shared name and label matchers.
#include "daemon/filters/filters.hpp"

namespace {

using zarv::daemon::filters::Filters;
constexpr std::string_view CONTAINERS[] = {"id", "name", "label", "label!", "status", "ancestor", "network", "exited", "volume", "health"};
constexpr std::string_view IMAGES[] = {"reference", "dangling", "label"};

// Wraps the value as the query parameter "filters". The allowed names default to the container
// set, and the image set is passed where a known name must be refused.
util::Result<Filters> parse(std::string value, std::span<const std::string_view> allowed = CONTAINERS) {
    return zarv::daemon::api::filters({{"filters", std::move(value)}}, allowed);
}

TEST(Filters, Parsing) {
    EXPECT_TRUE(zarv::daemon::api::filters({}, CONTAINERS)->entries.empty());
    EXPECT_TRUE(parse("")->entries.empty());
    // Three shapes of value: a string becomes a list of one, an object gives the keys set to true,
    // and null gives an empty list. The entries come out sorted by name, not in input order.
    auto a = parse(R"({"name":"web","label":{"a=b":true,"c":false},"status":null})");
    ASSERT_TRUE(a) << a.error().text();
    using E = std::vector<std::pair<std::string, std::vector<std::string>>>;
    EXPECT_EQ(a->entries, (E{{"label", {"a=b"}}, {"name", {"web"}}, {"status", {}}}));
    EXPECT_EQ(parse(R"({"name":["web",1]})")->entries, (E{{"name", {"web"}}}));
    EXPECT_EQ(parse("[1]").error().text(), "invalid filters: not an object");
    EXPECT_TRUE(parse("{").error().text().starts_with("invalid filters: "));
    EXPECT_EQ(parse(R"({"status":["running"]})", IMAGES).error().text(), "invalid filter 'status'");
    // Both names are unknown. The error names the first in sorted order, "bad", though "zz" was
    // written first.
    EXPECT_EQ(parse(R"({"zz":[],"bad":[]})", IMAGES).error().text(), "invalid filter 'bad'");
    EXPECT_EQ(parse("[1]").error().kind, util::Kind::invalid_input);
}

TEST(Filters, Names) {
    Filters none = *parse(R"({"name":[]})");
    EXPECT_TRUE(none.name("anything"));
    EXPECT_TRUE(parse(R"({"name":null})")->name("x"));
    // A pattern matches anywhere in the name unless ^ or $ ties it to an end, and it may be
    // written with or without the leading slash.
    for (const char* v : {"web", "^web", "1$", "^web-1$", "/web", "^/web-1$"})
        EXPECT_TRUE(parse(fmt::format(R"({{"name":"{}"}})", v))->name("web-1")) << v;
    for (const char* v : {"^eb", "^web$", "Web"})
        EXPECT_FALSE(parse(fmt::format(R"({{"name":"{}"}})", v))->name("web-1")) << v;
    // One matching value is enough: "zzz" fails but "eb-" is found inside the name.
    EXPECT_TRUE(parse(R"({"name":["zzz","eb-"]})")->name("/web-1"));
}

TEST(Filters, Labels) {
    nlohmann::json labels{{"a", "1"}};
    auto f = [](const char* json) { return *parse(json); };
    EXPECT_TRUE(f(R"({"label":["a"]})").labels(labels));
    EXPECT_TRUE(f(R"({"label":["a=1"]})").labels(labels));
    EXPECT_FALSE(f(R"({"label":["a=2"]})").labels(labels));
    EXPECT_FALSE(f(R"({"label":["b"]})").labels(labels));
    EXPECT_FALSE(f(R"({"label!":["a"]})").labels(labels));
    EXPECT_TRUE(f(R"({"label!":["a=2"]})").labels(labels));
    // Null labels count as having none, so a required label does not match.
    EXPECT_FALSE(f(R"({"label":["a"]})").labels(nlohmann::json()));
    EXPECT_TRUE(f(R"({"label!":["a"]})").labels(nlohmann::json::object()));
    // "e=" asks for an empty value, unlike a bare "e", which accepts any value.
    EXPECT_TRUE(f(R"({"label":["e="]})").labels({{"e", ""}}));
    EXPECT_FALSE(f(R"({"label":["e="]})").labels({{"e", "x"}}));
}

}  // namespace
