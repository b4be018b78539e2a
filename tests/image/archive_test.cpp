/*
 * Loads image archives into a content-addressed store and checks what is returned, what is
 * recorded and which files stay on disk. Tests build a tar in memory or take a busybox fixture,
 * feed it through archive::load or load_fd, and compare the returned images with store.images()
 * and the files under blobs/sha256. A fixture class gives each test its own store in a temporary
 * directory, along with checks for blob content, leftovers and unchanged files. Further tests
 * cover refused archives, hostile entry paths, broken streams and two processes sharing one store.
 */
#include "image/archive.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture_support.hpp"

namespace {

namespace fs = std::filesystem;
using image_test::busybox;
using image_test::list_files;
using image_test::make_tar;
using image_test::read_file;
using image_test::TarEntry;
using image_test::TempDir;
using image_test::write_file;
using namespace zarv_image;
using store::Image;
using store::sha256_digest;
using util::Kind;

// GZIP and ZSTD are built from TAR at start-up, so TAR has to be defined first.
const std::string TAR = "application/vnd.oci.image.layer.v1.tar";
const std::string GZIP = TAR + "+gzip";
const std::string ZSTD = TAR + "+zstd";

// Loads a tar held in memory through the callback form of load. The callback returns 0 when the
// bytes run out, which ends the stream.
util::Result<std::vector<Image>> load_bytes(const std::string& bytes, const store::Store& s) {
    std::size_t pos = 0;
    // Small reads, so that entries cross read boundaries.
    return archive::load(
        [&](std::span<char> buf) -> util::Result<std::size_t> {
            // 3000 is no multiple of the 512-byte tar block (5 * 512 + 440), so headers as well as
            // contents get split between reads.
            std::size_t n = std::min({buf.size(), bytes.size() - pos, std::size_t(3000)});
            std::memcpy(buf.data(), bytes.data() + pos, n);
            pos += n;
            return n;
        },
        s);
}

// Takes the descriptor route into the loader, where load_bytes takes the callback one. The
// descriptor is opened and closed here, around the call.
util::Result<std::vector<Image>> load_file(const fs::path& p, const store::Store& s) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto r = archive::load_fd(fd, s);
    ::close(fd);
    return r;
}

class ArchiveTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so every test starts with a new
    // directory and a store opened in it.
    void SetUp() override { store = *store::Store::open(dir.path() / "root"); }

    // The names come back sorted and without the "sha256:" prefix, so expected lists have to be
    // given in the same form.
    std::vector<std::string> blobs() { return list_files(store.root / "blobs" / "sha256"); }

    // Every blob file holds the bytes its name says.
    void expect_blobs_sound() {
        for (const auto& name : blobs())
            EXPECT_EQ(sha256_digest(read_file(store.root / "blobs" / "sha256" / name)), "sha256:" + name);
    }

    // Hold files and the index lock may stay after a load. Any other file in tmp is a leftover.
    void expect_no_temporaries() {
        for (const auto& f : list_files(store.root / "tmp"))
            EXPECT_TRUE(f.starts_with("hold.") || f == "index.lock") << f;
    }

    // The store's files, with their content, to tell that nothing changed.
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> out;
        // Files in tmp are skipped because hold and lock files may appear there even when a load
        // is refused.
        for (const auto& f : list_files(store.root))
            if (!f.starts_with("tmp/")) out[f] = read_file(store.root / f);
        return out;
    }

    // Declared before store, so the directory outlives the store that lives in it.
    TempDir dir;
    store::Store store;
};

// Builds a configuration with a number among the Env strings and a null Entrypoint, so that tests
// can see how wrong types are handled. A different arch changes the bytes and with them the
// digest.
std::string config_json(const std::string& arch = "amd64") {
    return R"({"architecture":")" + arch +
           R"(","os":"linux","created":"2024-05-06T07:08:09Z","config":{"Env":["A=1",5,"B=2"],"Cmd":["sh","-c","x"],"Entrypoint":null,"WorkingDir":"/w","User":"1000"},"rootfs":{"type":"layers","diff_ids":[]}})";
}

TEST_F(ArchiveTest, DockerSaveArchiveOfTheFixture) {
    const auto& bb = busybox();
    auto r = load_file(bb.docker_archive, store);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    const Image& img = (*r)[0];
    EXPECT_EQ(img.name, "busybox:latest");
    EXPECT_EQ(img.digest, bb.config_digest);
    // Without an index digest the image goes by the digest of its configuration, so digest and
    // config_digest agree.
    EXPECT_EQ(img.config_digest, bb.config_digest);
    EXPECT_FALSE(img.index_digest.has_value());
    ASSERT_EQ(img.layers.size(), 1u);
    EXPECT_EQ(img.layers[0].digest, bb.layer_digest);
    EXPECT_EQ(img.layers[0].media_type, GZIP);
    EXPECT_EQ(img.layers[0].size, fs::file_size(*store.blob_path(bb.layer_digest)));
    // The image size is the sum of its layers; the configuration is not counted.
    EXPECT_EQ(img.size, img.layers[0].size);
    EXPECT_EQ(img.platform, "linux/amd64");
    EXPECT_EQ(img.created, "2024-01-01T00:00:00Z");
    EXPECT_EQ(img.config.cmd, std::vector<std::string>{"/bin/sh"});
    EXPECT_EQ(img.config.env, std::vector<std::string>{"PATH=/bin"});
    // The load returns the same records that it wrote to the index.
    EXPECT_EQ(*store.images(), *r);
    // Only the configuration and the layer stay: index.json, oci-layout, repositories and the
    // OCI manifest are gone again.
    std::vector<std::string> kept{bb.config_digest.substr(7), bb.layer_digest.substr(7)};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(blobs(), kept);
    expect_blobs_sound();
    expect_no_temporaries();
}

TEST_F(ArchiveTest, SkopeoArchiveWithTopLevelJsonConfig) {
    const auto& bb = busybox();
    auto r = load_file(bb.skopeo_archive, store);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    const Image& img = (*r)[0];
    EXPECT_EQ(img.name, "busybox:latest");  // written as docker.io/library/busybox:latest
    EXPECT_EQ(img.config_digest, bb.config_digest);
    ASSERT_EQ(img.layers.size(), 1u);
    EXPECT_EQ(img.layers[0].media_type, TAR);  // skopeo stores the layer uncompressed
    EXPECT_EQ(img.size, img.layers[0].size);
    // The two are the configuration and the single layer.
    EXPECT_EQ(blobs().size(), 2u);  // the legacy per-layer "json" and "VERSION" files are cleaned up
    expect_blobs_sound();
    expect_no_temporaries();

    // Loading the other archive of the same image keeps one record with the new layers.
    auto again = load_file(bb.docker_archive, store);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(store.images()->size(), 1u);
}

TEST_F(ArchiveTest, NamesPathsAndRunSettings) {
    // The explicit length 8 keeps the NUL inside the gzip-like bytes; a plain C string would end
    // after three.
    const std::string cfg = config_json(), layer = "plain layer bytes", gz = std::string("\x1f\x8b\x08\x00rest", 8);
    // The manifest and the tar spell the same paths differently, such as "./l1" and "././l1", so
    // leading "./" parts must not matter. The first element has a number among its tags; the
    // second has neither tags nor layers.
    const std::string manifest = R"([
      {"Config":"blobs/sha256/c","RepoTags":["nginx","library/nginx:latest", 7, "Bad Name"],"Layers":["./l1","l2"]},
      {"Config":"./blobs/sha256/c"}
    ])";
    auto r = load_bytes(make_tar({{"./blobs/sha256/c", cfg},
                                  {"././l1", layer},
                                  {"l2", gz},
                                  {"dir", "", '5'},
                                  {"./manifest.json", manifest}}),
                        store);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Three string tags of the first element plus the untagged second one make four; the number 7
    // gives no image.
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0].name, "nginx:latest");
    EXPECT_EQ((*r)[1].name, "nginx:latest");
    // A tag that is no valid image name is kept as written.
    EXPECT_EQ((*r)[2].name, "Bad Name");
    // With no tag to use, the configuration's digest serves as the name.
    EXPECT_EQ((*r)[3].name, sha256_digest(cfg));
    EXPECT_TRUE((*r)[3].layers.empty());
    auto stored = *store.images();
    // "nginx" and "library/nginx:latest" both normalise to nginx:latest and share one record, so
    // four returned images become three stored ones.
    ASSERT_EQ(stored.size(), 3u);
    const Image& img = stored[0];
    EXPECT_EQ(img.name, "nginx:latest");
    EXPECT_EQ(img.layers, (std::vector<store::Layer>{{sha256_digest(layer), layer.size(), TAR},
                                                     {sha256_digest(gz), gz.size(), GZIP}}));
    EXPECT_EQ(img.size, layer.size() + gz.size());
    EXPECT_EQ(img.created, "2024-05-06T07:08:09Z");
    // The number 5 between the two strings is dropped instead of failing the load.
    EXPECT_EQ(img.config.env, (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_EQ(img.config.cmd, (std::vector<std::string>{"sh", "-c", "x"}));
    EXPECT_TRUE(img.config.entrypoint.empty());
    EXPECT_EQ(img.config.working_dir, "/w");
    EXPECT_EQ(img.config.user, "1000");
}

TEST(ArchiveFromConfig, Defaults) {
    // The os is a number and the architecture is absent, so both fall back to their defaults. Cmd
    // is a string where a list is expected, which leaves the command empty.
    auto img = archive::from_config("n", "sha256:c", nlohmann::json::parse(R"({"os":5,"config":{"Cmd":"sh"}})"), {});
    EXPECT_EQ(img.platform, "linux/amd64");
    EXPECT_EQ(img.created, "");
    EXPECT_TRUE(img.config.cmd.empty());
    // The time is not among the arguments, so a lower bound is all that can be checked.
    EXPECT_GT(img.pulled_at, 1700000000u);
    auto arm = archive::from_config("n", "sha256:c", nlohmann::json::parse(R"({"os":"linux","architecture":"arm64"})"), {});
    EXPECT_EQ(arm.platform, "linux/arm64");
}

TEST_F(ArchiveTest, LayerMediaTypes) {
    // Gzip is recognised from two bytes and zstd from four; one byte fewer gives plain tar.
    // Unknown content counts as tar too, without an error. The explicit lengths let a row hold NUL
    // bytes.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", TAR},
        {"\x1f", TAR},
        {"\x1f\x8b", GZIP},
        {std::string("\x28\xb5\x2f\xfd", 4), ZSTD},
        {std::string("\x28\xb5\x2f", 3), TAR},
        {std::string("\x28\xb5\x2f\xfd\x00\x01", 6), ZSTD},
        {"ustar...", TAR},
    };
    for (const auto& [bytes, type] : table) {
        // Each row rewrites the same path, so the type can come from the content alone and not
        // from a file name.
        fs::path p = dir.path() / "layer";
        write_file(p, bytes);
        auto r = archive::media_type_of(p);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, type) << bytes.size();
    }
    // A missing file is an error and does not fall back to the tar type.
    EXPECT_EQ(archive::media_type_of(dir.path() / "missing").error().kind, Kind::not_found);
}

TEST_F(ArchiveTest, BlobsOfEarlierImagesStayEvenWhenTheArchiveDoesNotUseThem) {
    const std::string old_layer = "old layer", cfg = config_json();
    auto first = load_bytes(make_tar({{"c", cfg},
                                      {"old", old_layer},
                                      {"manifest.json", R"([{"Config":"c","RepoTags":["old:1"],"Layers":["old"]}])"}}),
                            store);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // The second archive carries the old layer too but its image does not use it, plus an
    // unused file of its own.
    auto second = load_bytes(make_tar({{"c", config_json("arm64")},
                                       {"old", old_layer},
                                       {"junk", "unused"},
                                       {"manifest.json", R"([{"Config":"c","RepoTags":["new:1"]}])"}}),
                             store);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_TRUE(store.has_blob(sha256_digest(old_layer), old_layer.size()));
    EXPECT_FALSE(fs::exists(*store.blob_path(sha256_digest("unused"))));
    // The old layer and two configurations: amd64 and arm64 give different bytes, hence separate
    // blobs.
    EXPECT_EQ(blobs().size(), 3u);
    // Removing the old image now frees its layer: the load held nothing back.
    ASSERT_TRUE(store.remove_image("old:1")->has_value());
    EXPECT_FALSE(fs::exists(*store.blob_path(sha256_digest(old_layer))));
}

TEST_F(ArchiveTest, RefusedArchivesLeaveTheStoreAsItWas) {
    // Something stored before, which every refused load must leave alone.
    ASSERT_TRUE(load_bytes(make_tar({{"c", config_json()},
                                     {"l", "kept"},
                                     {"manifest.json", R"([{"Config":"c","RepoTags":["kept:1"],"Layers":["l"]}])"}}),
                           store)
                    .has_value());
    // Differs from the configuration stored above, so a copy left behind by a refused load would
    // show up as an extra blob.
    const std::string cfg = config_json("arm64");
    // A complete element. Put before a broken one, it checks that a load records nothing until
    // every element has been resolved.
    const std::string good = R"({"Config":"c","RepoTags":["a:1"],"Layers":["l"]})";
    const std::string whole = read_file(busybox().docker_archive);
    // error is the expected start of the message. An empty one accepts whatever text comes, as
    // long as there is some.
    struct Case {
        std::string name;
        std::string archive;
        std::string error;
    };
    const std::vector<Case> table = {
        {"no manifest", make_tar({{"c", cfg}, {"l", "x"}}), "not an image archive: no manifest.json"},
        {"empty stream", "", "not an image archive: no manifest.json"},
        {"manifest not JSON", make_tar({{"c", cfg}, {"manifest.json", "[{"}}), "manifest.json: "},
        {"manifest not an array", make_tar({{"manifest.json", R"({"Config":"c"})"}}),
         "manifest.json: invalid type: map, expected a sequence"},
        {"config missing in a later element",
         make_tar({{"c", cfg}, {"l", "new layer"}, {"manifest.json", "[" + good + R"(,{"Config":"nope/c.json"}])"}}),
         "archive is missing nope/c.json"},
        {"layer missing",
         make_tar({{"c", cfg}, {"manifest.json", R"([{"Config":"c","Layers":["gone.tar"]}])"}}),
         "archive is missing gone.tar"},
        {"config not JSON", make_tar({{"c", "{nope"}, {"l", "x"}, {"manifest.json", "[" + good + "]"}}),
         "image config: "},
        {"cut in the middle", whole.substr(0, whole.size() / 2), ""},
        {"cut inside a header", whole.substr(0, 700), ""},
        {"not a tar", std::string(2048, 'z'), ""},
    };
    // Taken once for the whole table, so each case also runs on the store that the refused loads
    // before it left behind.
    auto before = snapshot();
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        auto r = load_bytes(c.archive, store);
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().message.empty());
        if (!c.error.empty()) {
            // Just the start is compared, because the rest of a JSON error is detail on where
            // parsing stopped.
            EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << r.error().message;
        }
        EXPECT_EQ(snapshot(), before);
        expect_no_temporaries();
    }
}

TEST_F(ArchiveTest, EntryPathsNeverReachTheFileSystem) {
    const std::string cfg = config_json();
    fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    // The manifest names the entries by the same odd paths as the tar. They work as lookup keys,
    // while the stored files are named by digest.
    const std::string manifest =
        R"([{"Config":"../../evil.json","RepoTags":["safe:1"],"Layers":["/abs/layer", "../../../../../../tmp/x"]}])";
    // Besides the absolute and climbing paths, the tar has a symlink and a hard link to targets in
    // outside, and an entry whose path looks like one of the store's own blobs.
    auto r = load_bytes(make_tar({{"../../evil.json", cfg},
                                  {"/abs/layer", "layer one"},
                                  {"../../../../../../tmp/x", "layer two"},
                                  {"link", "", '2', (outside / "via-symlink").string()},
                                  {"hard", "", '1', (outside / "via-hardlink").string()},
                                  {"root/blobs/sha256/x", "ignored content"},
                                  {"manifest.json", manifest}}),
                        store);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)[0].layers.size(), 2u);
    EXPECT_TRUE(list_files(outside).empty());
    EXPECT_FALSE(fs::exists(dir.path() / "evil.json"));
    EXPECT_FALSE(fs::exists("/abs/layer"));
    // The store holds exactly the three blobs the image uses, each named by its content.
    EXPECT_EQ(list_files(store.root / "blobs").size(), 3u);
    expect_blobs_sound();
    // Links are not entries whose content counts.
    auto linked = load_bytes(make_tar({{"c", cfg}, {"l", "", '2', "c"}, {"manifest.json", R"([{"Config":"l"}])"}}), store);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().message, "archive is missing l");
}

TEST_F(ArchiveTest, StreamErrorsKeepTheirKindAndText) {
    // The 100000-byte layer makes sure that the stream breaks inside it, after the configuration
    // has arrived in full.
    std::string tar = make_tar({{"c", config_json()}, {"l", std::string(100000, 'x')}});
    std::size_t pos = 0;
    auto r = archive::load(
        [&](std::span<char> buf) -> util::Result<std::size_t> {
            // With full 4096-byte reads the sixth call fails, as pos is then 20480. The tar is far
            // longer than that, so the copy below needs no check for its end.
            if (pos > 20000) return util::fail(Kind::connection_reset, "client went away");
            std::size_t n = std::min(buf.size(), std::size_t(4096));
            std::memcpy(buf.data(), tar.data() + pos, n);
            pos += n;
            return n;
        },
        store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::connection_reset);
    EXPECT_EQ(r.error().message, "client went away");
    // The configuration had already been received whole, yet it must not stay once the load fails.
    EXPECT_TRUE(blobs().empty());
    expect_no_temporaries();
}

TEST_F(ArchiveTest, AnUnreadableIndexEndsTheLoadBeforeReading) {
    // Text that is not JSON makes the store's index unreadable. The load has to notice this before
    // it takes a byte from the stream.
    write_file(store.root / "images.json", "not json");
    bool read_called = false;
    auto r = archive::load(
        [&](std::span<char>) -> util::Result<std::size_t> {
            read_called = true;
            return 0;
        },
        store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::invalid_data);
    EXPECT_FALSE(read_called);
}

// Two processes loading at once both keep their records, and every blob stays whole.
TEST_F(ArchiveTest, TwoProcessesLoadingTogetherKeepBoth) {
    // Called before the fork, so the fixture is prepared once in the parent and both children find
    // it ready.
    const auto& bb = busybox();
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = ::fork();
        // The child leaves through _exit on each path, so it does not return into the test runner
        // or run the fixture's destructors on the directory it shares with the parent.
        if (pid == 0) {
            for (int i = 0; i < 10; ++i) {
                std::string tag = fmt::format("p{}:{}", p, i);
                // The configuration and "shared" have the same bytes in every archive, so both
                // processes write the same blobs, while "l" differs for each tag.
                auto tar = make_tar({{"c", config_json()},
                                     {"l", fmt::format("layer {}", tag)},
                                     {"shared", "shared layer"},
                                     {"manifest.json", fmt::format(R"([{{"Config":"c","RepoTags":["{}"],"Layers":["shared","l"]}}])", tag)}});
                if (!load_bytes(tar, store)) ::_exit(1);
            }
            // Both archives name their image busybox:latest, so the two processes also compete for
            // one record.
            if (!load_file(p == 0 ? bb.docker_archive : bb.skopeo_archive, store)) ::_exit(2);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Exit code 1 means a built tar failed to load, 2 a fixture archive. The printed status is
        // the raw wait value, with the exit code in its higher byte.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto images = *store.images();
    // Two processes with ten tags each make 20, plus the one busybox:latest record they share.
    EXPECT_EQ(images.size(), 21u);
    for (const auto& img : images)
        for (const auto& l : img.layers) EXPECT_TRUE(store.has_blob(l.digest, l.size)) << img.name;
    expect_blobs_sound();
    expect_no_temporaries();
}

}  // namespace
