// The raw image commands through the real binary.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "image/archive.hpp"
#include "image/store.hpp"

namespace {

namespace fs = std::filesystem;
using image_test::busybox;
using image_test::list_files;
using image_test::run;
using image_test::TempDir;
using image_test::zarv;
using zarv_image::store::Image;
using zarv_image::store::Layer;
using zarv_image::store::Store;

// The tests and the binary work on one store folder: a test seeds it through `store` in this
// process, zarv_raw() runs the real program on the same folder, and the result is read from the
// program's output or back through `store`.
class RawImages : public ::testing::Test {
protected:
    // Runs after the members are built, so `root` is set. Opening the store here also means the
    // folder exists before a test writes into it by hand.
    void SetUp() override { store = *Store::open(root); }

    // Puts the program and "raw" in front, so {"images"} runs as `zarv raw images`. The log level
    // is "error" because tests compare the whole of stderr, where lower-level log lines would
    // break the match.
    image_test::Exit zarv_raw(std::vector<std::string> args) {
        args.insert(args.begin(), {zarv(), "raw"});
        return run(args, {{"ZARV_DATA_DIR", root.string()}, {"ZARV_LOG", "error"}});
    }

    void load(const fs::path& archive) {
        int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        // An ASSERT in a helper leaves the helper, not the test that called it; the test goes on
        // with the failure recorded.
        ASSERT_GE(fd, 0);
        auto r = zarv_image::archive::load_fd(fd, store);
        ::close(fd);
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }

    // Builds a record without writing blobs. The digest is one digit repeated 64 times, so the
    // listing shows that digit twelve times. The size is set on its own and does not follow from
    // the layers, which all share one digest and a size of 1.
    Image record(std::string name, std::uint64_t size, std::uint64_t pulled_at, std::size_t layers, char digit) {
        Image img;
        img.name = std::move(name);
        img.digest = "sha256:" + std::string(64, digit);
        img.config_digest = img.digest;
        for (std::size_t i = 0; i < layers; ++i) img.layers.push_back(Layer{"sha256:" + std::string(64, 'f'), 1, "x"});
        img.size = size;
        img.platform = "linux/amd64";
        img.pulled_at = pulled_at;
        return img;
    }

    // The order of these members matters: `root` is made from `dir`, and the store, declared last,
    // is destroyed before the folder object.
    TempDir dir;
    fs::path root = dir.path() / "data";
    Store store;
};

std::uint64_t now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST_F(RawImages, EmptyStorePrintsTheHeader) {
    // The extra argument is accepted and has no effect on the listing.
    auto e = zarv_raw({"images", "ignored"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "IMAGE  DIGEST             SIZE  LAYERS   PULLED\n");
}

TEST_F(RawImages, ListsSortedWithSizesAndAges) {
    // The ages leave slack for the time the binary takes to start: 30 s is still "just now", and
    // 90 s stays "1 min ago" for another 30 s. A pull time in the future, t + 500, also prints as
    // "just now".
    std::uint64_t t = now();
    for (const auto& img : {record("nginx:latest", 1500000, t - 7200, 3, 'c'), record("alpine:3", 999, t - 30, 1, 'a'),
                            record("nginx:1.25", 1000, t - 90, 0, 'b'),
                            record("localhost:5000/very/long/name:tag", 1500000000000000ull, t - 3 * 86400, 12, 'd'),
                            record("zz", 123456789, t + 500, 2, 'e')})
        ASSERT_TRUE(store.put_image(img).has_value());
    auto e = zarv_raw({"images"});
    ASSERT_EQ(e.status, 0) << e.err;
    // The name column is as wide as the longest name, here 33 characters. Sizes use steps of 1000,
    // so 1000 bytes is 1.0 KB and 999 stays in bytes; TB is the largest unit shown, hence 1500.0
    // TB. Rows are in name order, not in the order of insertion.
    EXPECT_EQ(e.out,
              "IMAGE                              DIGEST             SIZE  LAYERS   PULLED\n"
              "alpine:3                           aaaaaaaaaaaa      999 B        1  just now\n"
              "localhost:5000/very/long/name:tag  dddddddddddd  1500.0 TB       12  3 days ago\n"
              "nginx:1.25                         bbbbbbbbbbbb     1.0 KB        0  1 min ago\n"
              "nginx:latest                       cccccccccccc     1.5 MB        3  2 h ago\n"
              "zz                                 eeeeeeeeeeee   123.5 MB        2  just now\n");
}

TEST_F(RawImages, LoadedArchivesListAndRemoveThroughTheBinary) {
    const auto& bb = busybox();
    load(bb.docker_archive);
    auto listed = zarv_raw({"images"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The listed size is compared with the layer's blob as it lies in the store, so the expected
    // text follows the fixture instead of a fixed number.
    auto size = fs::file_size(*store.blob_path(bb.layer_digest));
    std::string human = fmt::format("{:.1f} MB", static_cast<double>(size) / 1e6);
    // substr(7, 12) skips the seven characters of "sha256:" and takes the twelve digits that the
    // listing shows.
    EXPECT_EQ(listed.out, fmt::format("IMAGE           DIGEST             SIZE  LAYERS   PULLED\n"
                                      "busybox:latest  {}  {:>9}        1  just now\n",
                                      bb.config_digest.substr(7, 12), human));

    // The skopeo archive replaces the record (same name) with its own, uncompressed layer.
    load(bb.skopeo_archive);
    // Still one record after two loads: the second archive carries the same name, and its image
    // has the same configuration digest.
    auto images = *store.images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].digest, bb.config_digest);

    // The bare name finds the record "busybox:latest", so the argument goes through the default
    // tag before the lookup.
    auto e = zarv_raw({"rmi", "busybox"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, fmt::format("removed busybox:latest {}\n", bb.config_digest.substr(7, 12)));
    // This store object was opened before the binary ran and yet sees the removal, so images()
    // reflects what is in the folder now.
    EXPECT_TRUE(store.images()->empty());
    // Its configuration and layer are gone, and so is the gzip layer of the replaced record,
    // which no record uses any more: the binary's opening of the store swept it.
    EXPECT_EQ(list_files(root / "blobs" / "sha256"), std::vector<std::string>{});
}

TEST_F(RawImages, RemoveStopsAtTheFirstNameNotStored) {
    ASSERT_TRUE(store.put_image(record("a:latest", 1, 0, 0, 'a')).has_value());
    ASSERT_TRUE(store.put_image(record("b:latest", 1, 0, 0, 'b')).has_value());

    // The first name fails, so "b" after it is not touched and both records remain.
    auto e = zarv_raw({"rmi", "missing", "b"});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "zarv: no such image: missing\n");
    EXPECT_EQ(store.images()->size(), 2u);

    // There is no rollback: "a" is removed and reported on stdout before the second name fails,
    // and the exit status is still 1.
    e = zarv_raw({"rmi", "a", "sha256:nope"});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, "removed a:latest aaaaaaaaaaaa\n");
    EXPECT_EQ(e.err, "zarv: no such image: sha256:nope\n");
    ASSERT_EQ(store.images()->size(), 1u);

    // A name that is no reference is removed as written.
    ASSERT_TRUE(store.put_image(record("Odd Name", 1, 0, 0, 'c')).has_value());
    // "library/b:latest" is shortened to "b:latest", the name under which the record is stored.
    e = zarv_raw({"rmi", "Odd Name", "library/b:latest"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "removed Odd Name cccccccccccc\nremoved b:latest bbbbbbbbbbbb\n");
    EXPECT_TRUE(store.images()->empty());
}

TEST_F(RawImages, UsageAndEnvironmentErrors) {
    auto e = zarv_raw({"rmi"});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "zarv: usage: zarv raw rmi <image>...\n");

    // Runs without zarv_raw(), which would set the data folder. A nullopt value removes the
    // variable from the child's environment.
    e = run({zarv(), "raw", "images"}, {{"ZARV_DATA_DIR", std::nullopt}, {"HOME", std::nullopt}, {"ZARV_LOG", "error"}});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "zarv: HOME is not set\n");

    // Without ZARV_DATA_DIR the store is under HOME (in a folder named after the flavour).
    e = run({zarv(), "raw", "images"},
            {{"ZARV_DATA_DIR", std::nullopt}, {"HOME", dir.path().string()}, {"ZARV_LOG", "error"}});
    EXPECT_EQ(e.status, 0) << e.err;
    // The flavour's folder name is not fixed here, so one folder with both "blobs/sha256" and
    // "tmp" below it is enough.
    bool made = false;
    for (const auto& d : fs::directory_iterator(dir.path() / "Library" / "Application Support"))
        made |= fs::is_directory(d.path() / "blobs" / "sha256") && fs::is_directory(d.path() / "tmp");
    EXPECT_TRUE(made);

    // Replaces the index with malformed JSON. The test checks the exit status and the "zarv: "
    // prefix, leaving the parser's wording open.
    image_test::write_file(root / "images.json", "[{]");
    e = zarv_raw({"images"});
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(e.err.starts_with("zarv: ")) << e.err;
}

}  // namespace
