// `zarv bench` end to end: the daemon-less row through a private guest, and the rows of a running
// daemon through its API and the real docker CLI with its docker context.
#include <gtest/gtest.h>

#include "api_support.hpp"
#include "support/guest_setup.hpp"
#include "support/process.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const std::string usage =
    "zarv: usage: zarv bench [--runs N] [--image IMAGE] [--network none|bridge] [--only zarv|orbstack|docker]\n";
// 44 blank columns stand over the row labels, then three right-aligned columns of ten. The newline
// is part of it, so a check for heading + row also proves that the row comes directly below.
const std::string heading = std::string(44, ' ') + "       p50       p99      mean\n";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(BenchCommand, RefusesWhatItDoesNotKnowWithItsUsage) {
    TempDir home;
    // Each case breaks one rule: an option without its value, a sign without digits, a negative
    // count, trailing letters, or 2^64, which is one more than 64 unsigned bits hold.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--runs"}, {"--runs", ""}, {"--runs", "+"}, {"--runs", "-"}, {"--runs", "-1"},
             {"--runs", "2x"}, {"--runs", "18446744073709551616"}, {"--image"}, {"--colour", "red"}}) {
        args.insert(args.begin(), {zarv_bin(), "bench"});
        auto r = run(args, {{"HOME", home.path().string()}});
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
        // Compared whole, so any extra word on stderr fails the test as well.
        EXPECT_EQ(r.err, usage) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
    }
}

TEST(BenchCommand, WithoutAnEngineTheGuestAloneIsMeasured) {
    TempDir home, data;
    LoadedBusybox image;
    // A fatal assertion inside a helper returns from that helper only; this wrapper ends the test
    // too, so the command never runs on a store without its image.
    ASSERT_NO_FATAL_FAILURE(load_busybox(data.path(), image));
    EnvChanges env{{"HOME", home.path().string()}, {"ZARV_DATA_DIR", data.path().string()}, {"ZARV_SOCKET", std::nullopt},
                   {"DOCKER_HOST", std::nullopt}};
    // A leading plus is accepted, unlike the bare "+" refused above, and the title prints the
    // count as plain 2.
    auto r = run({zarv_bin(), "bench", "--runs", "+2", "--image", "busybox"}, env, {}, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = util::lines(r.out);
    // Title, blank line, guest-side mean, three skipped engines, heading and a single row make
    // eight.
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[0], "Container lifecycle: busybox \u2192 `true` \u2192 exit \u2192 removed, 2 runs (+5 warm-up)");
    EXPECT_EQ(lines[1], "");
    EXPECT_TRUE(lines[2].starts_with("  Zarv guest-side mean: namespaces + mounts + cgroup ")) << lines[2];
    EXPECT_TRUE(has(lines[2], " ms, process lifetime ")) << lines[2];
    EXPECT_EQ(lines[3], "  Zarv daemon: not running, skipped");
    EXPECT_EQ(lines[4], "  OrbStack: not running, skipped");
    EXPECT_EQ(lines[5], "  Docker Desktop: not running, skipped");
    // The split lines carry no newline, so it is put back before comparing with the heading.
    EXPECT_EQ(std::string(lines[6]) + "\n", heading);
    EXPECT_TRUE(lines[7].starts_with("Zarv \u2014 engine (vsock to guest agent)  ")) << lines[7];
    EXPECT_TRUE(lines[7].ends_with(" ms")) << lines[7];  // its own reference: no comparison

    // Another engine only: the daemon-less group is left out without a word.
    auto only = run({zarv_bin(), "bench", "--only", "OrbStack", "--runs", "0"}, env);
    ASSERT_EQ(only.status, 0) << only.err;
    // The name matches although the usage spells it in lower case, zero runs are allowed, and the
    // image falls back to alpine:latest. With nothing measured, the heading stands without rows.
    EXPECT_EQ(only.out, "Container lifecycle: alpine:latest \u2192 `true` \u2192 exit \u2192 removed, 0 runs (+5 warm-up)\n\n"
                        "  OrbStack: not running, skipped\n" + heading);
}

TEST(BenchCommand, ARunningDaemonIsMeasuredThroughItsApiAndTheDockerTool) {
    api_support::Engine e(true);
    // The socket is <home>/.zarv/run/docker.sock, so three steps up, past run and .zarv, give the
    // private home.
    fs::path home = e.sock().parent_path().parent_path().parent_path();
    // The context is stored under the engine's own <home>/.docker. The runs below get the same
    // HOME and no DOCKER_CONFIG, so their docker CLI looks in that folder too.
    auto ctx = e.docker({"context", "create", "zarv", "--docker", "host=unix://" + e.sock().string()});
    ASSERT_EQ(ctx.status, 0) << ctx.err;
    EnvChanges env{{"HOME", home.string()}, {"ZARV_SOCKET", std::nullopt}, {"DOCKER_HOST", std::nullopt},
                   {"DOCKER_CONTEXT", std::nullopt}, {"DOCKER_CONFIG", std::nullopt}};
    // Any network but "bridge" is none.
    auto r = run({zarv_bin(), "bench", "--runs", "2", "--image", "busybox", "--only", "z", "--network", "host"}, env, {},
                 std::chrono::seconds(120));
    // One letter is enough for --only: "z" picks Zarv and leaves out OrbStack, which then gets no
    // skipped line either.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\n  Zarv engine-only row skipped: the daemon is running (measured through it below)\n")) << r.out;
    EXPECT_TRUE(has(r.out, heading + "Zarv daemon \u2014 Docker API, --network none  ")) << r.out;
    EXPECT_TRUE(has(r.out, "\nZarv daemon \u2014 docker CLI, --network none  ")) << r.out;
    EXPECT_FALSE(has(r.out, "OrbStack")) << r.out;
    // Progress goes to stderr, which keeps stdout to the report alone.
    EXPECT_EQ(r.err, "  measuring Zarv daemon\u2026\n");

    auto bridged = run({zarv_bin(), "bench", "--runs", "1", "--image", "busybox", "--only", "zarv", "--network", "bridge"},
                       env, {}, std::chrono::seconds(120));
    ASSERT_EQ(bridged.status, 0) << bridged.err;
    EXPECT_TRUE(has(bridged.out, "Zarv daemon \u2014 Docker API, --network bridge  ")) << bridged.out;
    // Every container went with its run.
    EXPECT_EQ(e.docker({"ps", "-aq"}).out, "");

    // A failing run ends the command with the engine's words, and no table.
    auto missing = run({zarv_bin(), "bench", "--runs", "1", "--image", "no-such-image", "--only", "zarv"}, env);
    EXPECT_EQ(missing.status, 1);
    // The progress line comes first because it is printed before the first container is created.
    // Only the start is compared, up to the status, which leaves the engine's own wording free.
    EXPECT_TRUE(missing.err.starts_with("  measuring Zarv daemon\u2026\nzarv: create: HTTP 404: ")) << missing.err;
    EXPECT_FALSE(has(missing.out, "p50")) << missing.out;
}

}  // namespace
