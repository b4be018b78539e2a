/*
 * Looks up logos for container image references and checks both the hits and the misses. The first
 * test walks a table of references with the colour expected for each, the second compares the
 * drawings that several names lead to.
 */
#include "ui/brand.hpp"

#include <gtest/gtest.h>

namespace zarv::ui {
namespace {

TEST(Brand, ReferencesFindTheirProjectsLogo) {
    struct Case {
        const char* ref;
        const char* colour;  // nullptr: no logo
    };
    // Registry, port, owner, tag and digest do not hinder the match, as in
    // ghcr.io/org/team/redis:7. Case does: "Postgres" finds nothing.
    const Case cases[] = {
        {"docker.io/library/postgres:16", "4169E1"},
        {"docker.io/library/postgres@sha256:0123456789abcdef", "4169E1"},
        {"someone/redis", "DC382D"},
        {"ghcr.io/org/team/redis:7", "DC382D"},
        {"localhost:5000/nginx", "009639"},  // the port is not a tag
        {"Postgres", nullptr},
        {"", nullptr},
        {":latest", nullptr},
        {"no-such-project", nullptr},
        {"rancher/k3s", "FFC61C"},
        {"golang:1.22", "00ADD8"},
        {"almalinux", "000000"},
    };
    for (const auto& c : cases) {
        auto b = brand(c.ref);
        if (!c.colour) {
            EXPECT_FALSE(b) << c.ref;
            continue;
        }
        // Stops the test here, since the next lines dereference the result.
        ASSERT_TRUE(b) << c.ref;
        EXPECT_EQ(b->colour, c.colour) << c.ref;
        EXPECT_FALSE(b->path.empty()) << c.ref;
    }
}

TEST(Brand, AliasesOfOneLogoShareItsPath) {
    EXPECT_EQ(brand("postgres")->path, brand("postgis")->path);
    EXPECT_EQ(brand("node:20-alpine")->path, brand("node")->path);
    EXPECT_TRUE(brand("rocket.chat"));  // a name with a dot
    EXPECT_NE(brand("docker")->path, brand("kubernetes")->path);
}

}  // namespace
}  // namespace zarv::ui
