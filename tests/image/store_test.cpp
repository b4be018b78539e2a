/*
 * Checks the image store on real files under a temporary root: blobs named by their SHA-256, the
 * images.json index that records which image uses which blob, and the holds that keep a blob from
 * being deleted before it is recorded. The StoreTest fixture opens a new store for each test. Its
 * blob() leaves a hold, which put_image drops on recording and collect with true drops without a
 * record. Several tests fork, because holds, clean-up and index changes must work between
 * processes. The rest covers the index text, lookups and digests.
 */
#include "image/store.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture_support.hpp"

namespace {

namespace fs = std::filesystem;
using image_test::list_files;
using image_test::read_file;
using image_test::TempDir;
using image_test::write_file;
using namespace zarv_image::store;
using util::Kind;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = Store::open(dir.path() / "root");
        ASSERT_TRUE(s.has_value()) << s.error().message;
        store = *s;
    }

    // Stores `bytes` as a blob and returns its digest.
    std::string blob(const std::string& bytes) {
        // The write leaves a hold of this process on the blob. A test that wants the blob
        // deletable must record it with put_image or let it go with collect.
        auto w = store.blob_writer(sha256_digest(bytes));
        EXPECT_TRUE(w.has_value());
        EXPECT_TRUE(w->write_all(bytes).has_value());
        auto n = w->finish();
        EXPECT_TRUE(n.has_value()) << n.error().message;
        return sha256_digest(bytes);
    }

    // Builds a record without touching the disk. Each layer counts as 1 byte and size is the
    // number of layers, so the sizes do not match the blobs; the config digest doubles as the
    // image digest.
    Image image(const std::string& name, const std::string& config, std::vector<std::string> layers) {
        Image img;
        img.name = name;
        img.digest = config;
        img.config_digest = config;
        for (auto& l : layers) img.layers.push_back(Layer{l, 1, "application/vnd.oci.image.layer.v1.tar"});
        img.size = img.layers.size();
        img.platform = "linux/amd64";
        img.pulled_at = 1700000000;
        return img;
    }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        auto all = store.images();
        for (auto& i : *all) out.push_back(i.name);
        return out;
    }

    bool exists(const std::string& digest) { return fs::exists(*store.blob_path(digest)); }

    // The temporary blob files left in "tmp" (locks and holds are not blobs).
    std::vector<std::string> tmp_blobs() {
        std::vector<std::string> out;
        for (auto& f : list_files(store.root / "tmp"))
            if (!f.starts_with("hold.") && f != "index.lock") out.push_back(f);
        return out;
    }

    TempDir dir;
    Store store;
};

// Opening creates the folders but no record, and a second open on the same root must find what was
// put through the first.
TEST_F(StoreTest, FreshRootIsEmptyAndFirstPutWritesOneElement) {
    EXPECT_TRUE(fs::is_directory(store.root / "blobs" / "sha256"));
    EXPECT_TRUE(fs::is_directory(store.root / "tmp"));
    EXPECT_TRUE(store.images()->empty());
    ASSERT_TRUE(store.put_image(image("a:1", sha256_digest("c"), {})).has_value());
    EXPECT_EQ(names(), std::vector<std::string>{"a:1"});
    // Opening again keeps everything.
    auto again = Store::open(store.root);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, store);
    EXPECT_EQ(again->images()->size(), 1u);
}

// What a process that ended abruptly left (a half-written ingest, a committed blob it never
// recorded, its hold file) goes when the store is opened again; what a live writer holds and
// what the index records stay.
TEST_F(StoreTest, OpeningSweepsWhatEndedProcessesLeft) {
    const std::string config = blob("kept config"), layer = blob("kept layer");
    ASSERT_TRUE(store.put_image(image("kept", config, {layer})));
    // Never recorded in the index, so only this process's hold can save it from the sweep below.
    const std::string held = blob("held by this process");
    // Stays open across the sweep: its temporary file belongs to a running process and must be
    // left alone.
    auto live = store.ingest();
    ASSERT_TRUE(live && live->write_all("still being written"));
    const auto before = tmp_blobs();
    ASSERT_EQ(before.size(), 1u);

    // The child commits one blob and leaves another half written. It opens the store itself while
    // the parent lives, so the parent's files have to survive that as well.
    pid_t pid = ::fork();
    if (pid == 0) {
        auto s = Store::open(store.root);
        bool ok = s.has_value();
        if (ok) {
            auto done = s->ingest();
            ok = done && done->write_all("orphan") && done->finish();
            auto cut = s->ingest();
            ok = ok && cut && cut->write_all("cut short");
            // No destructors run: the files stay as a killed process leaves them.
            ::_exit(ok ? 0 : 1);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // These are the parent's unfinished file and the child's "cut short"; "orphan" was finished
    // and is a blob by now.
    EXPECT_EQ(tmp_blobs().size(), 2u);
    EXPECT_TRUE(exists(sha256_digest("orphan")));

    // waitpid has reaped the child, so its pid counts as ended, and this open may clear away its
    // hold, its temporary file and the blob nothing recorded.
    ASSERT_TRUE(Store::open(store.root));
    EXPECT_EQ(tmp_blobs(), before);
    EXPECT_FALSE(fs::exists(store.root / "tmp" / fmt::format("hold.{}", pid)));
    EXPECT_FALSE(exists(sha256_digest("orphan")));
    for (const auto& d : {config, layer, held}) EXPECT_TRUE(exists(d)) << d;
    auto finished = live->finish();
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_TRUE(exists(finished->digest));
}

// Fixes the index text byte for byte: key order, two-space indent and no newline at the end. An
// unset index_digest is written as null, while unset strings such as created stay "".
TEST(StoreIndex, ExactOnDiskForm) {
    Image img;
    img.name = "nginx:latest";
    img.digest = "sha256:aa";
    img.config_digest = "sha256:cc";
    img.layers = {Layer{"sha256:l1", 10, "application/vnd.oci.image.layer.v1.tar+gzip"}};
    img.size = 10;
    img.platform = "linux/amd64";
    img.created = "2024-01-01T00:00:00Z";
    img.pulled_at = 1700000000;
    img.config.env = {"PATH=/bin", "Q=\"x\"\\\n\x01\xc3\xa9"};
    Image other;
    other.name = "b";
    other.index_digest = "sha256:ii";
    const std::string expected = R"([
  {
    "name": "nginx:latest",
    "digest": "sha256:aa",
    "index_digest": null,
    "config_digest": "sha256:cc",
    "layers": [
      {
        "digest": "sha256:l1",
        "size": 10,
        "media_type": "application/vnd.oci.image.layer.v1.tar+gzip"
      }
    ],
    "size": 10,
    "platform": "linux/amd64",
    "created": "2024-01-01T00:00:00Z",
    "pulled_at": 1700000000,
    "config": {
      "env": [
        "PATH=/bin",
        "Q=\"x\"\\\n\u0001é"
      ],
      "entrypoint": [],
      "cmd": [],
      "working_dir": "",
      "user": ""
    }
  },
  {
    "name": "b",
    "digest": "",
    "index_digest": "sha256:ii",
    "config_digest": "",
    "layers": [],
    "size": 0,
    "platform": "",
    "created": "",
    "pulled_at": 0,
    "config": {
      "env": [],
      "entrypoint": [],
      "cmd": [],
      "working_dir": "",
      "user": ""
    }
  }
])";
    std::string text = encode_index({img, other});
    EXPECT_EQ(text, expected);
    auto back = decode_index(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, (std::vector<Image>{img, other}));
    EXPECT_EQ(encode_index({}), "[]");
}

// Unknown keys are skipped, and created and index_digest may be absent, while a missing required
// key, a repeated key or a wrong type fails.
TEST(StoreIndex, ReadingRules) {
    const std::string minimal =
        R"({"name":"n","digest":"d","config_digest":"c","layers":[],"size":1,"platform":"p","pulled_at":2,"config":{}})";
    struct Case {
        std::string json;
        std::string error;  // empty: reads fine
    };
    const std::vector<Case> table = {
        {"[]", ""},
        {" [ ] ", ""},
        {"[" + minimal + "]", ""},
        {R"([{"extra":{"x":[1,{"name":5}]},"name":"n","digest":"d","index_digest":null,"config_digest":"c","layers":[{"size":1,"digest":"l","media_type":"m","more":1}],"size":1,"platform":"p","pulled_at":2,"config":{"env":["A=1"],"unknown":null}}])",
         ""},
        {"[{\"name\":\"n\",\"digest\":\"d\",\"config_digest\":\"c\",\"layers\":[],\n\"size\":1,\"platform\":\"p\",\"config\":{}}]",
         "missing field `pulled_at` at line 2 column 36"},
        {R"([{"name":"n","digest":"d","config_digest":"c","layers":[{"digest":"l","size":1}],"size":1,"platform":"p","pulled_at":2,"config":{}}])",
         "missing field `media_type`"},
        {R"([{"name":"n","name":"m"}])", "duplicate field `name`"},
        {R"([{"name":5}])", "invalid type: integer `5`, expected a string"},
        {R"([{"name":"n","size":-1}])", "invalid value: integer `-1`, expected u64"},
        {R"([{"name":"n","size":"1"}])", "invalid type: string \"1\", expected u64"},
        {R"([{"name":"n","config":{"env":[1]}}])", "invalid type: integer `1`, expected a string"},
        {R"([{"name":"n","config":[]}])", "invalid type: sequence, expected struct RunConfig"},
        {R"([{"name":"n","layers":[5]}])", "invalid type: integer `5`, expected struct Layer"},
        {R"([5])", "invalid type: integer `5`, expected struct Image"},
        {R"({})", "invalid type: map, expected a sequence"},
        {R"([)", "parse error"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.json);
        auto r = decode_index(c.json);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::invalid_data);
        // The table need only give the start of a message, as the position comes after it; the
        // next check makes sure each message has one.
        EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << r.error().message;
        EXPECT_NE(r.error().message.find(" line "), std::string::npos) << r.error().message;
    }
}

// The record lacks required fields. Writers must fail here as well: treating the index as empty
// would replace it and lose whatever it listed.
TEST_F(StoreTest, MalformedIndexFailsEveryReaderAndIsNotRewritten) {
    write_file(store.root / "images.json", R"([{"name":"x"}])");
    EXPECT_FALSE(store.images().has_value());
    EXPECT_FALSE(store.find("x").has_value());
    EXPECT_FALSE(store.put_image(image("y", "sha256:c", {})).has_value());
    EXPECT_FALSE(store.remove_image("x").has_value());
    EXPECT_EQ(read_file(store.root / "images.json"), R"([{"name":"x"}])");
}

TEST_F(StoreTest, ExtraKeysAreReadAndDroppedAtTheNextWrite) {
    write_file(store.root / "images.json",
               R"([{"zzz":1,"name":"n","digest":"d","config_digest":"c","layers":[],"size":1,"platform":"p","pulled_at":2,"config":{}}])");
    // The index is written anew from the parsed records, so the unknown key is gone while the old
    // record stays ahead of the new one.
    ASSERT_TRUE(store.put_image(image("m", "sha256:c", {})).has_value());
    std::string text = read_file(store.root / "images.json");
    EXPECT_EQ(text.find("zzz"), std::string::npos);
    EXPECT_EQ(names(), (std::vector<std::string>{"n", "m"}));
    EXPECT_EQ(text.back(), ']');
}

TEST_F(StoreTest, PutReplacesEveryRecordOfTheNameAndKeepsOldBlobs) {
    std::string c1 = blob("config one"), c2 = blob("config two"), l = blob("layer");
    // Written by hand because put_image replaces records of the same name and could not make two
    // called dup.
    std::vector<Image> seeded = {image("dup", c1, {l}), image("other", c1, {}), image("dup", c1, {})};
    write_file(store.root / "images.json", encode_index(seeded));
    ASSERT_TRUE(store.put_image(image("dup", c2, {})).has_value());
    // Both dup records are gone and the new one stands at the end. c1 is still used by other; the
    // layer is in no record now, yet must still be there after the put.
    auto all = *store.images();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "other");
    EXPECT_EQ(all[1].name, "dup");
    EXPECT_EQ(all[1].config_digest, c2);
    EXPECT_TRUE(exists(c1));
    EXPECT_TRUE(exists(l));
}

// Removing a:1 takes its own config and top layer, while base stays because b:1 records it too.
TEST_F(StoreTest, RemoveDeletesOnlyBlobsNoOtherImageUses) {
    std::string base = blob("base layer"), top = blob("top layer"), ca = blob("config a"), cb = blob("config b");
    ASSERT_TRUE(store.put_image(image("a:1", ca, {base, top})).has_value());
    ASSERT_TRUE(store.put_image(image("b:1", cb, {base})).has_value());

    auto removed = store.remove_image("a:1");
    ASSERT_TRUE(removed.has_value());
    ASSERT_TRUE(removed->has_value());
    EXPECT_EQ((*removed)->config_digest, ca);
    EXPECT_FALSE(exists(ca));
    EXPECT_FALSE(exists(top));
    EXPECT_TRUE(exists(base));
    EXPECT_TRUE(exists(cb));
    EXPECT_EQ(names(), std::vector<std::string>{"b:1"});

    std::string before = read_file(store.root / "images.json");
    // Removing an unknown name is no error: the result holds an empty optional and the index file
    // keeps its bytes.
    auto none = store.remove_image("a:1");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(read_file(store.root / "images.json"), before);
}

TEST_F(StoreTest, RemoveKeepsABlobAWriterStoredButHasNotRecorded) {
    std::string shared = blob("shared layer"), ca = blob("config a");
    ASSERT_TRUE(store.put_image(image("a:1", ca, {shared})).has_value());
    // A pull of another image writes the same layer again and has not recorded its image yet.
    blob("shared layer");
    // No record names the layer after this, so the second write's hold is all that keeps it. The
    // config goes, because put_image dropped its only hold.
    ASSERT_TRUE(store.remove_image("a:1")->has_value());
    EXPECT_TRUE(exists(shared));
    EXPECT_FALSE(exists(ca));
    // Once recorded and removed again, nothing holds it any more.
    ASSERT_TRUE(store.put_image(image("b:1", ca, {shared})).has_value());
    // The record just put names a config that is already deleted; put_image does not require the
    // blobs to exist. It did drop the hold on the layer, so this removal deletes it.
    ASSERT_TRUE(store.remove_image("b:1")->has_value());
    EXPECT_FALSE(exists(shared));
}

TEST_F(StoreTest, HoldsOfAnotherLiveProcessCountAndThoseOfAnEndedOneDoNot) {
    std::string shared = blob("shared"), ca = blob("ca"), cb = blob("cb");
    ASSERT_TRUE(store.put_image(image("a", ca, {shared})).has_value());
    ASSERT_TRUE(store.put_image(image("b", cb, {shared})).has_value());
    store.collect({shared}, true);  // this process no longer holds anything

    // done tells the parent that the child has written the blob, go tells the child to exit.
    // Without them the removals could run before the hold exists or after its process has ended.
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The other process rewrites the shared layer, as a pull would, then waits.
        auto w = store.blob_writer(shared);
        bool ok = w && w->write_all("shared") && w->finish();
        char c = ok ? 'y' : 'n';
        (void)!::write(done[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(done[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ASSERT_TRUE(store.remove_image("a")->has_value());
    // With b gone no record names the blob; only the child's hold is left to protect it.
    ASSERT_TRUE(store.remove_image("b")->has_value());
    EXPECT_TRUE(exists(shared)) << "deleted while another process was about to record it";

    (void)!::write(go[1], "x", 1);
    // Waiting comes before the clean-up, because the hold counts as long as the child runs.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // That process ended without recording: a later clean-up naming the blob deletes it.
    store.collect({shared});
    EXPECT_FALSE(exists(shared));
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

// A pull that finds a layer present and skips it, while another process removes the only image
// using that layer: the layer survives only when the pull held it.
TEST_F(StoreTest, TheHoldFileGoesWhenNothingIsHeld) {
    fs::path own = store.root / "tmp" / ("hold." + std::to_string(::getpid()));
    // Three rounds show that the file, named by this process's pid, is made again after it has
    // gone, and goes each time the last held blob is recorded.
    for (int i = 0; i < 3; ++i) {
        std::string config = blob("config " + std::to_string(i));
        std::string layer = blob("layer " + std::to_string(i));
        EXPECT_TRUE(fs::exists(own));
        ASSERT_TRUE(store.put_image(image("img" + std::to_string(i), config, {layer})));
        EXPECT_FALSE(fs::exists(own)) << i;
    }
    // A hold dropped without a record ends the same way.
    std::string dropped = blob("x");
    EXPECT_TRUE(fs::exists(own));
    store.collect({dropped}, true);
    EXPECT_FALSE(fs::exists(own));
}

TEST_F(StoreTest, LayerFoundPresentSurvivesARemovalWhenHeld) {
    struct Case {
        bool hold;
        bool survives;
    };
    // The first round ends with layer and config deleted, so the second writes them again and
    // starts from the same state.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.hold ? "held" : "only looked at");
        const std::string layer = blob("layer bytes");
        const std::string config = blob("config bytes");
        ASSERT_TRUE(store.put_image(image("old", config, {layer})).has_value());
        // 11 is the length of "layer bytes". put_image has dropped the hold from the write, so
        // only hold_blob can protect the layer now; has_blob merely looks.
        if (c.hold)
            ASSERT_TRUE(store.hold_blob(layer, 11));
        else
            ASSERT_TRUE(store.has_blob(layer, 11));

        pid_t pid = ::fork();
        if (pid == 0) {
            // Exit code 0 needs the image to be found and removed, so a failed removal cannot pass
            // for a surviving layer.
            auto removed = store.remove_image("old");
            ::_exit(removed && removed->has_value() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(exists(layer), c.survives);
        EXPECT_FALSE(exists(config));

        if (c.survives) {
            // Recording the image drops the hold: the next removal deletes the layer.
            ASSERT_TRUE(store.put_image(image("new", config, {layer})).has_value());
            ASSERT_TRUE(store.remove_image("new")->has_value());
            EXPECT_FALSE(exists(layer));
        }
    }
    // A blob that is not there cannot be held. Holds are counted: one held by its write and by a
    // pull relying on it stays until both let go unrecorded.
    EXPECT_FALSE(store.hold_blob(sha256_digest("absent"), 6));
    // The write gives one hold and hold_blob a second. The first collect leaves one and keeps the
    // blob, the second leaves none and deletes it.
    const std::string orphan = blob("orphan");
    ASSERT_TRUE(store.hold_blob(orphan, 6));
    store.collect({orphan}, true);
    EXPECT_TRUE(exists(orphan));
    store.collect({orphan}, true);
    EXPECT_FALSE(exists(orphan));
}

TEST_F(StoreTest, FindByNameDigestAndDigestReference) {
    // Both images share one index digest, so a lookup by name@digest has to match the repository
    // too; the digest alone would not tell them apart.
    const std::string idx = "sha256:" + std::string(64, 'e');
    Image pulled = image("nginx:latest", "sha256:" + std::string(64, 'a'), {});
    pulled.index_digest = idx;
    Image other = image("localhost:5000/nginx:latest", "sha256:" + std::string(64, 'b'), {});
    other.index_digest = idx;
    ASSERT_TRUE(store.put_image(other).has_value());
    ASSERT_TRUE(store.put_image(pulled).has_value());

    // A name without a tag means latest, and library/ is the long form of a short name.
    EXPECT_EQ((*store.find("nginx"))->name, "nginx:latest");
    EXPECT_EQ((*store.find("library/nginx:latest"))->name, "nginx:latest");
    EXPECT_EQ((*store.find(pulled.digest))->name, "nginx:latest");
    EXPECT_EQ((*store.find("nginx@" + idx))->name, "nginx:latest");
    EXPECT_EQ((*store.find("localhost:5000/nginx@" + idx))->name, "localhost:5000/nginx:latest");
    // The digest is known, but not under this repository. Finding nothing gives an empty optional,
    // not an error.
    EXPECT_FALSE(store.find("redis@" + idx)->has_value());
    EXPECT_FALSE(store.find("nginx:1")->has_value());
    // repo_digest takes the index digest when there is one and the image's own otherwise. Cutting
    // the tag must spare the port: in "localhost:5000/a" the colon comes before the slash and
    // belongs to the host.
    EXPECT_EQ(pulled.repo_digest(), "nginx@" + idx);
    EXPECT_EQ(image("localhost:5000/a:1", "sha256:d", {}).repo_digest(), "localhost:5000/a@sha256:d");
    EXPECT_EQ(image("localhost:5000/a", "sha256:d", {}).repo_digest(), "localhost:5000/a@sha256:d");
    EXPECT_EQ(image("a@sha256:x", "sha256:d", {}).repo_digest(), "a@sha256:d");
}

// The limit itself, 16777216 bytes or 16 MiB, is still read; one byte more is refused with both
// numbers in the message.
TEST_F(StoreTest, ReadConfigLimit) {
    std::string exact(CONFIG_LIMIT, 'x');
    std::string d1 = blob(exact);
    auto r = store.read_config(d1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), CONFIG_LIMIT);
    std::string d2 = blob(exact + "y");
    auto big = store.read_config(d2);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind, Kind::invalid_data);
    EXPECT_EQ(big.error().message, "image config " + d2 + " is 16777217 bytes; the limit is 16777216");
    // A well-formed digest with no blob behind it gives not_found, which sets it apart from bad
    // data.
    auto missing = store.read_config("sha256:" + std::string(64, '0'));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, Kind::not_found);
}

TEST_F(StoreTest, BlobWriterCommitsOnlyMatchingBytesAndNeverLeavesTemporaries) {
    const std::string bytes = "hello blob";
    const std::string digest = sha256_digest(bytes);
    {
        auto w = store.blob_writer(sha256_digest("other bytes"));
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->write_all(bytes).has_value());
        auto r = w->finish();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::invalid_data);
        EXPECT_EQ(r.error().message,
                  fmt::format("digest mismatch: expected {}, got {}", sha256_digest("other bytes"), digest));
        // Checked while w is still alive: the failed finish removes the temporary file itself and
        // does not leave it to the destructor.
        EXPECT_TRUE(tmp_blobs().empty());
    }
    EXPECT_TRUE(list_files(store.root / "blobs").empty());
    {
        // Here finish is not called, and dropping the writer removes the file.
        auto w = store.blob_writer(digest);
        ASSERT_TRUE(w->write_all("half").has_value());
        EXPECT_EQ(tmp_blobs().size(), 1u);
    }
    EXPECT_TRUE(tmp_blobs().empty());
    EXPECT_TRUE(list_files(store.root / "blobs").empty());

    auto w = store.blob_writer(digest);
    ASSERT_TRUE(w->write_all(bytes).has_value());
    auto n = w->finish();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, bytes.size());
    EXPECT_EQ(read_file(*store.blob_path(digest)), bytes);
    EXPECT_TRUE(store.has_blob(digest, bytes.size()));
    // The size has to match as well, and a malformed digest simply gives false.
    EXPECT_FALSE(store.has_blob(digest, bytes.size() + 1));
    EXPECT_FALSE(store.has_blob("sha256:zz", bytes.size()));
    EXPECT_TRUE(tmp_blobs().empty());
}

TEST_F(StoreTest, IngestNamesTheBlobByItsContent) {
    // No digest is given beforehand; it is computed over both writes together, so how the data is
    // split does not matter.
    auto in = store.ingest();
    ASSERT_TRUE(in.has_value());
    ASSERT_TRUE(in->write_all("abc").has_value());
    ASSERT_TRUE(in->write_all("def").has_value());
    auto w = in->finish();
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->digest, sha256_digest("abcdef"));
    EXPECT_EQ(w->digest, "sha256:bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721");
    EXPECT_EQ(w->size, 6u);
    EXPECT_EQ(read_file(*store.blob_path(w->digest)), "abcdef");
    EXPECT_TRUE(tmp_blobs().empty());
    { auto dropped = store.ingest(); ASSERT_TRUE(dropped->write_all("x").has_value()); }
    EXPECT_TRUE(tmp_blobs().empty());
}

TEST(StoreDigest, Validation) {
    EXPECT_EQ(*digest_hex("sha256:" + std::string(64, 'A')), std::string(64, 'A'));
    // The md5 entry has 71 characters, as many as a valid digest, and "../" plus 61 letters fills
    // the 64 places for hex, so a length check alone would miss both. The third entry shows how
    // the message escapes quotes, backslashes and control characters.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"sha256:abc", R"(invalid sha256 digest "sha256:abc")"},
        {"md5:" + std::string(67, 'a'), "invalid sha256 digest \"md5:" + std::string(67, 'a') + "\""},
        {"a\"b\\c\n\x01", R"(invalid sha256 digest "a\"b\\c\n\u{1}")"},
        {"sha256:../" + std::string(61, 'a'), "invalid sha256 digest \"sha256:../" + std::string(61, 'a') + "\""},
    };
    Store s{"/nonexistent"};
    for (const auto& [d, text] : bad) {
        auto r = digest_hex(d);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::invalid_data);
        EXPECT_EQ(r.error().message, text);
        EXPECT_FALSE(s.blob_path(d).has_value());
        EXPECT_FALSE(s.blob_writer(d).has_value());
    }
    std::array<unsigned char, 32> raw{};
    // A byte below 16 keeps its leading zero and letters are lower case; the 30 zero bytes between
    // give the 60 zeros.
    raw[0] = 0xAB;
    raw[31] = 0x01;
    EXPECT_EQ(hex(raw), "ab" + std::string(60, '0') + "01");
    EXPECT_EQ(sha256_digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Index changes from several threads and several processes all keep their records.
TEST_F(StoreTest, ConcurrentThreadsKeepEveryRecord) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // 4 threads of 25 images make the 100 expected below; an update lost between reading
            // and writing the index would leave fewer. A failed ASSERT ends just this lambda, so
            // the count also shows a thread that stopped early.
            for (int i = 0; i < 25; ++i) {
                std::string content = fmt::format("layer {} {}", t, i);
                auto in = store.ingest();
                ASSERT_TRUE(in.has_value());
                ASSERT_TRUE(in->write_all(content).has_value());
                auto w = in->finish();
                ASSERT_TRUE(w.has_value());
                ASSERT_TRUE(store.put_image(image(fmt::format("t{}:{}", t, i), w->digest, {w->digest})).has_value());
                ASSERT_TRUE(store.images().has_value());
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(store.images()->size(), 100u);
}

TEST_F(StoreTest, ConcurrentProcessesKeepEveryRecord) {
    std::vector<pid_t> children;
    for (int p = 0; p < 3; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // The children put 3 * 30 = 90 distinct names. Leaving through _exit keeps them from
            // running the rest of the test program and its destructors.
            for (int i = 0; i < 30; ++i)
                if (!store.put_image(image(fmt::format("p{}:{}", p, i), "sha256:c", {}))) ::_exit(1);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(store.images()->size(), 90u);
    EXPECT_TRUE(tmp_blobs().empty());
}

}  // namespace
