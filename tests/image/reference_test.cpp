/*
 * Parses image references from a table, compares registry, repository and tag, and then feeds the
 * short name back into the parser to show that it gives an equal reference. Rejected inputs share
 * the same table and are marked by an empty registry. Two smaller tests go round the parser: one
 * builds references by hand to reach edge cases of the short name, the other passes plain host
 * strings to the check for local registries.
 */
#include "image/reference.hpp"

#include <gtest/gtest.h>

namespace {

using zarv_image::reference::HUB_REGISTRY;
using zarv_image::reference::is_local;
using zarv_image::reference::Reference;

// The same 64 hexadecimal digits in lower and upper case. Both are accepted in a digest, and the
// case is kept as written.
const std::string H64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string U64 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// A std::string, so that the table can join it with "/nginx" and the like.
const std::string HUB(HUB_REGISTRY);

// One row of the table. For a digest reference, `tag` holds the whole "sha256:..." text.
struct Case {
    std::string input;
    // Empty registry: the input is rejected.
    std::string registry, repository, tag, short_name;
};

// The first part counts as a registry in "localhost/app" but not in "myhost/app", which stays a
// hub repository. Without a slash, "localhost:5000" is a name with a tag. A hub repository of one
// part gets "library/" in front, and the short name takes it off again.
std::vector<Case> cases() {
    // A digest wins over a tag: "ubuntu:22.04@sha256:..." loses "22.04", and its short name is
    // joined with "@". The tag is still checked first, so an empty one, or "bad$tag", before a
    // digest is rejected, though "nginx:bad$tag" alone passes. Digests of 63 or 65 digits, or with
    // a "g", fail.
    return {
        {"nginx", HUB, "library/nginx", "latest", "nginx:latest"},
        {"library/nginx", HUB, "library/nginx", "latest", "nginx:latest"},
        {"nginx:LATEST", HUB, "library/nginx", "LATEST", "nginx:LATEST"},
        {"bitnami/redis:7", HUB, "bitnami/redis", "7", "bitnami/redis:7"},
        {"nginx:bad$tag", HUB, "library/nginx", "bad$tag", "nginx:bad$tag"},
        {"localhost:5000/app", "localhost:5000", "app", "latest", "localhost:5000/app:latest"},
        {"localhost:5000/app:1.0", "localhost:5000", "app", "1.0", "localhost:5000/app:1.0"},
        {"localhost/app", "localhost", "app", "latest", "localhost/app:latest"},
        {"myhost/app", HUB, "myhost/app", "latest", "myhost/app:latest"},
        {"localhost:5000", HUB, "library/localhost", "5000", "localhost:5000"},
        {"[::1]:5000/a/b:c", "[::1]:5000", "a/b", "c", "[::1]:5000/a/b:c"},
        {HUB + "/nginx", HUB, "library/nginx", "latest", "nginx:latest"},
        {HUB + "/library/nginx", HUB, "library/nginx", "latest", "nginx:latest"},
        {HUB + "/user/app", HUB, "user/app", "latest", "user/app:latest"},
        {"library", HUB, "library/library", "latest", "library:latest"},
        {"ubuntu:22.04@sha256:" + H64, HUB, "library/ubuntu", "sha256:" + H64, "ubuntu@sha256:" + H64},
        {"nginx@sha256:" + U64, HUB, "library/nginx", "sha256:" + U64, "nginx@sha256:" + U64},
        {"reg.io:443/x/y@sha256:" + H64, "reg.io:443", "x/y", "sha256:" + H64, "reg.io:443/x/y@sha256:" + H64},
        {"ctl\x01name", HUB, "library/ctl\x01name", "latest", "ctl\x01name:latest"},
        // Rejected.
        {"", "", "", "", ""},
        {"nginx ", "", "", "", ""},
        {"ng\tinx", "", "", "", ""},
        {"ng\xC2\xA0inx", "", "", "", ""},
        {"ng\xE3\x80\x80inx", "", "", "", ""},
        {"NGINX", "", "", "", ""},
        {"Registry.local/app", "", "", "", ""},
        {"nginx:", "", "", "", ""},
        {"nginx:@sha256:" + H64, "", "", "", ""},
        {"nginx:bad$tag@sha256:" + H64, "", "", "", ""},
        {"nginx@sha256:" + H64.substr(1), "", "", "", ""},
        {"nginx@sha256:" + H64 + "0", "", "", "", ""},
        {"nginx@sha256:" + H64.substr(1) + "g", "", "", "", ""},
        {"nginx@sha512:" + H64, "", "", "", ""},
        {"@sha256:" + H64, "", "", "", ""},
        {"/app", "", "", "", ""},
        {"app/", "", "", "", ""},
        {"a//b", "", "", "", ""},
        {":tag", "", "", "", ""},
        {"localhost:5000/", "", "", "", ""},
    };
}

// The trace adds the input to a failure message, since the rows share the same assertions.
TEST(Reference, ParsesAndShortensEveryCase) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.input);
        auto r = Reference::parse(c.input);
        // A rejected input comes back unchanged in the error, and both text() and the conversion
        // to a string give the same message.
        if (c.registry.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().input, c.input);
            EXPECT_EQ(r.error().text(), "invalid image reference: " + c.input);
            EXPECT_EQ(std::string(r.error()), "invalid image reference: " + c.input);
            continue;
        }
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->registry, c.registry);
        EXPECT_EQ(r->repository, c.repository);
        EXPECT_EQ(r->tag, c.tag);
        EXPECT_EQ(r->short_name(), c.short_name);
        EXPECT_EQ(fmt::format("{}", *r), c.short_name);
        // The short name is canonical: it parses back to the same reference.
        auto again = Reference::parse(c.short_name);
        ASSERT_TRUE(again.has_value());
        // Holds for a tag with a digest as well, because the tag was already dropped in the first
        // parse.
        EXPECT_EQ(*again, *r);
    }
}

TEST(Reference, ShortOfABareLibraryRepositoryIsEmptyName) {
    // Built by hand, since the parser refuses a name that ends in a slash. Taking "library/" off
    // leaves nothing before ":latest". In the second reference the "sha256:" prefix alone selects
    // "@", even with no digits after it.
    Reference r{HUB, "library/", "latest"};
    EXPECT_EQ(r.short_name(), ":latest");
    Reference d{"localhost", "x", "sha256:"};
    EXPECT_EQ(d.short_name(), "localhost/x@sha256:");
}

TEST(Reference, LocalRegistries) {
    // The match is case-sensitive and covers the whole host: "localhostx" and "127.0.0.1.nip.io"
    // are not local, while names ending in ".localhost" are. Addresses starting with 127 count
    // with or without a port. The IPv6 loopback needs its brackets, so "::1" is not local.
    const std::vector<std::pair<std::string, bool>> table = {
        {"localhost", true},       {"localhost:5000", true},   {"a.localhost:80", true},
        {"127.0.0.1", true},       {"127.8.9.10:5000", true},  {"[::1]:5000", true},
        {"[::1]", true},           {"[[::1]", true},           {"LOCALHOST", false},
        {"localhostx", false},     {"128.0.0.1", false},       {"::1", false},
        {"[::2]", false},          {"registry.io", false},     {"localhost.io", false},
        {"127.0.0.1.nip.io", false}, {".localhost", true},    {"x.localhost", true},
    };
    for (const auto& [host, local] : table) EXPECT_EQ(is_local(host), local) << host;
}

}  // namespace
