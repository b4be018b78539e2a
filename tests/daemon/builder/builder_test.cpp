// The builder's pure parts: its configuration text, the archives it copies in, how a build body
// is recognised, and the buildctl command lines of builds and prunes.
#include <limits>

#include <gtest/gtest.h>

#include "daemon/builder/builder.hpp"
#include "support/process.hpp"

namespace b = zarv::daemon::builder;

namespace {

// Checks the functions that turn settings and requests into text, bytes and command lines for the
// builder, mostly without starting one. named makes image records for the list of mirrored
// registries, and joined flattens an argument list so that a whole command can be compared as one
// string. Archives are read back by the system's tar as an independent judge. The cache limit test
// changes HOME and one variable for its own duration, and its default depends on the size of the
// disk.
zarv_image::store::Image named(std::string name) {
    zarv_image::store::Image i;
    i.name = std::move(name);
    return i;
}

// Nothing is quoted, so the expected strings do not show where an argument that holds a space
// begins or ends.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

}  // namespace

TEST(Builder, ConfigurationWithAndWithoutTheMirror) {
    // 10 GiB is 10737418240 bytes and the reserved part is a quarter of it, 2684354560. An empty
    // second argument adds no mirror text.
    EXPECT_EQ(b::config_text(10ULL << 30, ""),
              "# Written by Zarv each time its builder starts (Settings: the build cache's size).\n"
              "[worker.oci]\n"
              "  gc = true\n"
              "  maxUsedSpace = 10737418240\n"
              "  reservedSpace = 2684354560\n");
    // The hub first; local registries left out; every other registry once, in store order.
    auto registries = b::mirror_registries({named("busybox:latest"), named("localhost:5000/a:1"),
                                            named("127.0.0.1:5000/b:1"), named("ghcr.io/x/y:1"),
                                            named("sha256:" + std::string(64, 'a')), named("ghcr.io/z:2"),
                                            named("quay.io/q:3")});
    // ghcr.io comes from two images but is listed once, and the bare sha256 name adds no registry.
    EXPECT_EQ(registries, (std::vector<std::string>{"docker.io", "ghcr.io", "quay.io"}));
    // Each registry has its own path on the mirror, behind the token. The last section is for the
    // mirror's own address and turns on plain HTTP for it.
    EXPECT_EQ(b::mirror_sections("198.19.248.254:47391", "t0k", {"docker.io", "ghcr.io"}),
              "[registry.\"docker.io\"]\n"
              "  mirrors = [\"198.19.248.254:47391/t0k/docker.io\"]\n"
              "[registry.\"ghcr.io\"]\n"
              "  mirrors = [\"198.19.248.254:47391/t0k/ghcr.io\"]\n"
              "[registry.\"198.19.248.254:47391\"]\n"
              "  http = true\n");
}

TEST(Builder, ArchivesReadBySystemTar) {
    std::string plain = b::tar({{"buildkit/", std::nullopt}, {"buildkit/buildkitd.toml", std::string(513, 'x')}});
    // A header block for the directory, a header block for the file, 513 bytes padded to two
    // blocks of 512, and the two zero blocks that end an archive: 3072 bytes.
    EXPECT_EQ(plain.size(), 512u + 512u + 1024u + 1024u);
    auto listed = testing_support::run({"/usr/bin/tar", "-tvf", "-"}, {}, plain);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("drwxr-xr-x 0/0"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("-rw-r--r-- 0/0             513 "), std::string::npos) << listed.out;
    // The last argument narrows the modes to the owner: 0700 for the directory and 0600 for the
    // file, against 0755 and 0644 above.
    auto secret = testing_support::run({"/usr/bin/tar", "-tvf", "-"}, {},
                                       b::tar({{"docker/", std::nullopt}, {"docker/config.json", "{}"}}, true));
    ASSERT_EQ(secret.status, 0) << secret.err;
    EXPECT_NE(secret.out.find("drwx------ 0/0"), std::string::npos) << secret.out;
    EXPECT_NE(secret.out.find("-rw------- 0/0"), std::string::npos) << secret.out;
}

TEST(Builder, BodyKindsByTheirFirstBytes) {
    // The tar magic is 5 bytes at offset 257, so 262 bytes is the shortest head that can show it.
    // The row with 261 bytes loses its last letter and counts as a Dockerfile.
    std::string ustar(262, 'a');
    ustar.replace(257, 5, "ustar");
    // An empty body counts as tar, and what matches no magic is a Dockerfile. The xz magic ends in
    // a zero byte, so its string is built with an explicit length: a plain literal would stop
    // before the zero.
    const std::pair<std::string, b::BodyKind> cases[] = {
        {"", b::BodyKind::tar},
        {"F", b::BodyKind::dockerfile},
        {"\x1f\x8b", b::BodyKind::gzip},
        {"FR", b::BodyKind::dockerfile},
        {"BZh9", b::BodyKind::bzip2},
        {"\x28\xb5\x2f\xfd", b::BodyKind::zstd},
        {std::string("\xfd\x37\x7a\x58\x5a\x00", 6), b::BodyKind::xz},
        {std::string("\xfd\x37\x7a\x58\x5a", 5), b::BodyKind::dockerfile},
        {ustar, b::BodyKind::tar},
        {ustar.substr(0, 261), b::BodyKind::dockerfile},
        {"FROM busybox\n", b::BodyKind::dockerfile},
    };
    for (const auto& [head, kind] : cases) EXPECT_EQ(b::classify(head), kind) << head;
}

TEST(Builder, BuildctlCommandLines) {
    b::Options o;
    o.dockerfile = "sub/dir/Dockerfile.dev";
    o.tags = {"a:latest", "b:1"};
    o.network_mode = "host";
    // For a local context the Dockerfile path is split: its name goes to filename and its
    // directory to the dockerfile source. Host networking needs both the option and the --allow
    // entitlement.
    EXPECT_EQ(joined(b::buildctl_args(o, "/w")),
              "buildctl build --progress plain --frontend dockerfile.v0 --opt filename=Dockerfile.dev "
              "--opt force-network-mode=host --local context=/w/context --local dockerfile=/w/context/sub/dir "
              "--allow network.host --output type=docker,\"name=a:latest,b:1\",dest=-");
    b::Options r;
    r.remote = "https://example.com/repo.git";
    r.dockerfile = "sub/Dockerfile";
    r.network_mode = "none";
    r.build_args = {{"A", "1"}};
    // With a remote context there are no local directories, so filename keeps the whole path.
    // Without tags the output has no name, and network mode "none" needs no --allow.
    EXPECT_EQ(joined(b::buildctl_args(r, "/w")),
              "buildctl build --progress plain --frontend dockerfile.v0 --opt context=https://example.com/repo.git "
              "--opt filename=sub/Dockerfile --opt build-arg:A=1 --opt force-network-mode=none "
              "--output type=docker,dest=-");

    // Blank lines at the end are passed over, and the "ERROR: " in front is removed. Only when no
    // line is left does the exit code make the message.
    EXPECT_EQ(b::buildctl_error({"#1 x", "ERROR: failed to solve: x", "", "  "}, 1), "failed to solve: x");
    EXPECT_EQ(b::buildctl_error({"one", "last words", ""}, 1), "last words");
    EXPECT_EQ(b::buildctl_error({}, -1), "buildctl exited with code -1");
}

TEST(Builder, PruneCommandLines) {
    using Pairs = zarv::daemon::http::Pairs;
    // Sizes arrive in bytes and go out in units of a million: 5000000000 becomes 5000 and 123
    // becomes 0.000123. A keep-storage of 0 or below gives no flag, and max-used-space then
    // supplies it in the second row. A boolean filter set to false is left out.
    const std::pair<Pairs, std::string> cases[] = {
        {{{"all", "1"}, {"keep-storage", "5000000000"}}, " --all --keep-storage 5000"},
        {{{"keep-storage", "0"}, {"max-used-space", "2000000"}}, " --keep-storage 2"},
        {{{"keep-storage", "-5"}, {"reserved-space", "1500000"}, {"min-free-space", "123"}},
         " --keep-storage-min 1.5 --free-storage 0.000123"},
        {{{"all", "True"}, {"filters", R"({"until":["24h"],"id":["abc","def"],"parent":["x"]})"}},
         " --all --keep-duration 24h --filter id~=abc --filter id~=def --filter parents==x"},
        {{{"filters", R"({"inuse":[""],"shared":["true"],"private":["false"]})"}}, " --filter inuse --filter shared"},
    };
    for (const auto& [pairs, tail] : cases) {
        auto args = b::prune_args(pairs);
        ASSERT_TRUE(args) << tail;
        EXPECT_EQ(joined(*args), "buildctl prune --format {{json .}}" + tail);
    }
    // A date and a number without a unit are both refused, because the value has to be a duration.
    for (std::string bad : {R"({"until":["2024-01-01"]})", R"({"unused-for":["5"]})"}) {
        auto refused = b::prune_args({{"filters", bad}});
        ASSERT_FALSE(refused) << bad;
        EXPECT_NE(refused.error().text().find(": give a duration such as 24h"), std::string::npos);
    }
    // Both line endings are accepted. The record indented by a space is not counted, and "c",
    // which has no Size, is listed but adds nothing: 10 + 20 = 30.
    auto [ids, total] = b::parse_prune("{\"ID\":\"a\",\"Size\":10}\r\n{\"ID\":\"b\",\"Size\":20}\n {\"ID\":\"x\"}\n"
                                       "{\"ID\":\"c\"}\nTotal: 30B\n");
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(total, 30u);
}

TEST(Builder, CacheLimitFromTheEnvironment) {
    testing_support::TempDir home;
    // An empty home keeps the settings of whoever runs the tests out of the result.
    testing_support::EnvGuard h("HOME", home.path().string());
    {
        // 2^34 GB does not fit in 64 bits of bytes: the limit saturates.
        testing_support::EnvGuard gb("ZARV_BUILD_CACHE_GB", "17179869184");
        EXPECT_EQ(b::cache_limit(), std::numeric_limits<std::uint64_t>::max());
    }
    {
        testing_support::EnvGuard gb("ZARV_BUILD_CACHE_GB", "+3");
        // A leading plus sign is accepted, and the number counts units of 2^30 bytes.
        EXPECT_EQ(b::cache_limit(), 3ULL << 30);
    }
    testing_support::EnvGuard gb("ZARV_BUILD_CACHE_GB", "0");
    // Zero stands for no choice, so the default for this disk applies.
    EXPECT_EQ(b::cache_limit(), b::default_limit(b::disk_total()));
    // The default is a tenth of the disk, kept between 1 and 20 GiB. A tenth of 500 GB is 50 GB
    // and is cut to 20 GiB, a tenth of 64 GiB is 6871947673 after rounding down, and a tenth of 8
    // GiB is under 1 GiB and is raised to it.
    EXPECT_EQ(b::default_limit(500'000'000'000), 20ULL << 30);
    EXPECT_EQ(b::default_limit(64ULL << 30), 6871947673u);
    EXPECT_EQ(b::default_limit(8ULL << 30), 1ULL << 30);
}
