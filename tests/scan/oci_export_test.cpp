/*
 * Exports an image from a store as an OCI layout folder and checks the result from three sides: by
 * reading every blob back against its digest and size, by handing the folder to skopeo and umoci,
 * and by failing on purpose. The blobs are hard links to the store's files where the file system
 * allows it, so the tests also look at the store afterwards, because a write through a link would
 * damage it. A failed or repeated export must leave either the old layout or a whole new one, with
 * no temporary folder beside it. The tests that call external tools need them installed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/archive.hpp"
#include "scan/oci_export.hpp"
#include "scan_support.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
using image_test::list_files;
using image_test::read_file;
using image_test::write_file;
using scan_test::BusyboxStore;
using scan_test::file_digest;
using scan_test::TempDir;
using zarv::scan::layout;

// Expected twice: in the index's descriptor and inside the manifest itself.
const std::string MANIFEST_TYPE = "application/vnd.oci.image.manifest.v1+json";

// What the store's "tmp" holds beside its lock files.
std::vector<fs::path> in_tmp(const zarv_image::store::Store& store) {
    // The order is that of the directory walk, which is unspecified, so the tests compare with a
    // list of one folder.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(store.root / "tmp"))
        if (e.path().extension() != ".lock") out.push_back(e.path());
    return out;
}

// Drops the seven characters of "sha256:", so "sha256:ab12" becomes blobs/sha256/ab12. A digest
// shorter than seven characters makes substr throw.
fs::path blob(const fs::path& dir, const std::string& digest) { return dir / "blobs" / "sha256" / digest.substr(7); }

// Checks what a strict reader of the folder checks: the marker, the index's one manifest, and every
// blob it names present with its size and digest. Returns the manifest.
nlohmann::json check_layout(const fs::path& dir) {
    // Compared byte for byte, so added white space or a final newline would fail too.
    EXPECT_EQ(read_file(dir / "oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
    auto index = nlohmann::json::parse(read_file(dir / "index.json"));
    // Exactly two keys, schemaVersion and manifests; an added key would fail here.
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index["schemaVersion"], 2);
    EXPECT_EQ(index["manifests"].size(), 1u);
    const auto& desc = index["manifests"][0];
    // The three keys are mediaType, digest and size.
    EXPECT_EQ(desc.size(), 3u) << "no annotations";
    EXPECT_EQ(desc["mediaType"], MANIFEST_TYPE);
    std::string digest = desc["digest"];
    // The blob is found by the digest in the index and then hashed, which ties the file's name to
    // its content.
    std::string bytes = read_file(blob(dir, digest));
    EXPECT_EQ(zarv_image::store::sha256_digest(bytes), digest);
    EXPECT_EQ(desc["size"], bytes.size());
    auto manifest = nlohmann::json::parse(bytes);
    // This json type keeps object keys sorted, so writing the parsed value out gives the same
    // bytes only if the file had sorted keys and no spare white space. The digest depends on those
    // bytes.
    EXPECT_EQ(manifest.dump(), bytes) << "compact, keys in order";
    EXPECT_EQ(manifest["mediaType"], MANIFEST_TYPE);
    EXPECT_EQ(manifest["config"]["mediaType"], "application/vnd.oci.image.config.v1+json");
    // A copy of the layer list with the config added, so one loop checks both and the manifest
    // returned below is unchanged.
    auto descs = manifest["layers"];
    descs.push_back(manifest["config"]);
    for (const auto& d : descs) {
        fs::path file = blob(dir, d["digest"]);
        EXPECT_EQ(file_digest(file), d["digest"]);
        EXPECT_EQ(fs::file_size(file), d["size"]);
    }
    return manifest;
}

TEST(OciExport, BusyboxLayoutIsExactAndLinksTheStoreBlobs) {
    BusyboxStore s;
    // Gives the path alone; the folder is filled by the layout call below.
    auto dir = zarv::scan::export_dir(s.store, s.image.config_digest);
    ASSERT_TRUE(dir) << dir.error().text();
    ASSERT_TRUE(layout(s.store, s.image, *dir)) << "export";

    auto manifest = check_layout(*dir);
    EXPECT_EQ(manifest["config"]["digest"], s.image.config_digest);
    // Must stop the test on a mismatch, as the loop indexes the manifest by the image's layer
    // count.
    ASSERT_EQ(manifest["layers"].size(), s.image.layers.size());
    for (std::size_t i = 0; i < s.image.layers.size(); ++i) {
        EXPECT_EQ(manifest["layers"][i]["digest"], s.image.layers[i].digest);
        EXPECT_EQ(manifest["layers"][i]["mediaType"], s.image.layers[i].media_type);
    }
    // Links, not copies: the same files as the store's.
    for (const auto& digest : {s.image.config_digest, s.image.layers[0].digest})
        EXPECT_TRUE(fs::equivalent(blob(*dir, digest), *s.store.blob_path(digest))) << digest;
    // Three blobs and the two files at the top of the layout.
    EXPECT_EQ(list_files(*dir).size(), 5u) << "config, layer, manifest, index.json, oci-layout";
    // Nothing else was left in the store's tmp.
    EXPECT_EQ(in_tmp(s.store), std::vector<fs::path>{*dir});
}

// The real tools take the layout as it is, and a round trip through them gives the same image.
TEST(OciExport, SkopeoAndUmociAcceptTheLayoutAndTheRoundTripKeepsTheImage) {
    BusyboxStore s;
    fs::path dir = s.store.root / "tmp" / "export";
    ASSERT_TRUE(layout(s.store, s.image, dir));
    // Read from the index because the store's record is not asked for a manifest digest; skopeo
    // must arrive at the same one.
    std::string manifest_digest = nlohmann::json::parse(read_file(dir / "index.json"))["manifests"][0]["digest"];

    auto inspect = image_test::run({"skopeo", "inspect", "oci:" + dir.string()});
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    auto info = nlohmann::json::parse(inspect.out);
    EXPECT_EQ(info["Digest"], manifest_digest);
    EXPECT_EQ(info["Layers"], nlohmann::json::array({s.image.layers[0].digest}));
    EXPECT_EQ(info["Os"], "linux");
    EXPECT_EQ(info["Architecture"], "amd64");

    auto listed = image_test::run({"umoci", "ls", "--layout", dir.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "") << "no names in the index";
    // umoci needs a name to open an image by: a copy with one in its index, the manifest unchanged.
    TempDir work;
    fs::path named = work / "named";
    // The recursive copy makes separate files, so the edit below touches neither the layout under
    // test nor the store's blobs.
    fs::copy(dir, named, fs::copy_options::recursive);
    auto index = nlohmann::json::parse(read_file(named / "index.json"));
    // The name goes into the index, outside the manifest's bytes, so the manifest digest still
    // fits.
    index["manifests"][0]["annotations"] = {{"org.opencontainers.image.ref.name", "latest"}};
    write_file(named / "index.json", index.dump());
    auto unpacked = image_test::run({"umoci", "unpack", "--image", named.string() + ":latest", (work / "bundle").string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_TRUE(fs::is_regular_file(work / "bundle" / "rootfs" / "bin" / "busybox"));

    fs::path tar = work / "busybox.tar";
    // The option lets skopeo copy without a signature policy set up on the machine. The tag after
    // the tar's path is the name the image is loaded under below.
    auto copied = image_test::run({"skopeo", "--insecure-policy", "copy", "-q", "oci:" + dir.string(),
                                   "docker-archive:" + tar.string() + ":roundtrip:latest"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    // A second, new store, so the blobs loaded below must come from the tar and cannot be found in
    // the first one.
    auto other = zarv_image::store::Store::open(work / "store");
    ASSERT_TRUE(other);
    util::UniqueFd fd(::open(tar.c_str(), O_RDONLY | O_CLOEXEC));
    auto loaded = zarv_image::archive::load_fd(fd.get(), *other);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->front().name, "roundtrip:latest");
    // The image id is the digest of the config, so it survives the trip only if the config's bytes
    // do.
    EXPECT_EQ(loaded->front().config_digest, s.image.config_digest) << "the same image id";
    EXPECT_EQ(loaded->front().config, s.image.config);
}

TEST(OciExport, RecordShapes) {
    BusyboxStore s;
    const auto& layer = s.image.layers[0];
    fs::path dir = s.store.root / "tmp" / "shapes";

    // The same layer twice is one file, listed twice; an empty media type stays empty; the config's
    // size is its file's, whatever the record says of the image.
    auto image = s.image;
    // Both entries have the same digest and size and differ in media type alone, so they share one
    // blob file.
    image.layers = {layer, {layer.digest, layer.size, ""}};
    // A wrong total on purpose: the config's size in the manifest must not be worked out from it.
    image.size = 1;
    ASSERT_TRUE(layout(s.store, image, dir));
    auto manifest = check_layout(dir);
    ASSERT_EQ(manifest["layers"].size(), 2u);
    EXPECT_EQ(manifest["layers"][0]["digest"], manifest["layers"][1]["digest"]);
    EXPECT_EQ(manifest["layers"][1]["mediaType"], "");
    EXPECT_EQ(manifest["config"]["size"], fs::file_size(*s.store.blob_path(s.image.config_digest)));
    // Still config, one layer, manifest, index.json and oci-layout, since blobs are named by
    // digest.
    EXPECT_EQ(list_files(dir).size(), 5u);

    // Exported again into the same folder: a whole new layout, nothing of the old one beside it.
    write_file(dir / "stray", "x");
    ASSERT_TRUE(layout(s.store, s.image, dir));
    check_layout(dir);
    EXPECT_FALSE(fs::exists(dir / "stray"));
    EXPECT_EQ(list_files(dir).size(), 5u);
    EXPECT_EQ(in_tmp(s.store), std::vector<fs::path>{dir}) << "no temporary folder left";
    // The store's blobs were never written through the links.
    EXPECT_EQ(file_digest(*s.store.blob_path(layer.digest)), layer.digest);
    EXPECT_EQ(file_digest(*s.store.blob_path(s.image.config_digest)), s.image.config_digest);
}

// Where the export folder is on another file system than the store, the blobs are copied.
TEST(OciExport, CopiesWhereNoLinkCanBeMade) {
    BusyboxStore s;
    struct stat shm {}, store {};
    // A hard link cannot cross file systems. With equal device numbers the copying path would not
    // be reached, so the test is skipped.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(s.store.root.c_str(), &store) != 0 || shm.st_dev == store.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/dev/shm/zarv-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    // Removes the folder when the test ends, also when a failed ASSERT leaves it early. It is made
    // after mkdtemp, when the name is final.
    struct Gone {
        fs::path p;
        ~Gone() { fs::remove_all(p); }
    } gone{name};
    // The trailing slash leaves the path with an empty last part, so a temporary name built from
    // that part alone would go wrong.
    fs::path dir = gone.p / "layout/";
    auto r = layout(s.store, s.image, dir);
    ASSERT_TRUE(r) << r.error().text();
    check_layout(dir);
    EXPECT_FALSE(fs::equivalent(blob(dir, s.image.layers[0].digest), *s.store.blob_path(s.image.layers[0].digest)));
    // Counted from the parent folder, so that something left beside the layout is seen as well.
    EXPECT_EQ(list_files(gone.p).size(), 5u) << "no temporary folder left";
}

TEST(OciExport, FailuresLeaveNoLayoutAndKeepThePreviousOne) {
    BusyboxStore s;
    const auto& layer = s.image.layers[0];
    // A well-formed digest, so the failure is a missing blob (not_found) and not a bad name
    // (invalid_data).
    const std::string absent = "sha256:" + std::string(64, 'a');
    // Each case spoils one thing in a copy of a good image and states the exact error it must
    // give.
    struct Case {
        const char* what;
        std::function<void(zarv_image::store::Image&)> change;
        util::Kind kind;
        std::string text;
    } cases[] = {
        {"missing layer", [&](auto& i) { i.layers.push_back({absent, 3, ""}); }, util::Kind::not_found,
         "blob " + absent + " is not in the store"},
        {"missing config", [&](auto& i) { i.config_digest = absent; }, util::Kind::not_found,
         "blob " + absent + " is not in the store"},
        {"layer outside the store", [&](auto& i) { i.layers[0].digest = "sha256:../../../../etc/passwd"; },
         util::Kind::invalid_data, R"(invalid sha256 digest "sha256:../../../../etc/passwd")"},
        {"config not a digest", [&](auto& i) { i.config_digest = "/etc/passwd"; }, util::Kind::invalid_data,
         R"(invalid sha256 digest "/etc/passwd")"},
        {"size unlike the record's", [&](auto& i) { i.layers[0].size += 1; }, util::Kind::invalid_data,
         fmt::format("blob {} has {} bytes where the image says {}", layer.digest, layer.size, layer.size + 1)},
    };
    // One target does not exist yet and the other holds a good layout; each case is exported to
    // both.
    fs::path fresh = s.store.root / "tmp" / "fresh";
    fs::path kept = s.store.root / "tmp" / "kept";
    ASSERT_TRUE(layout(s.store, s.image, kept));
    auto before = read_file(kept / "index.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so that one case's change does not reach the next.
        auto image = s.image;
        c.change(image);
        for (const auto& dir : {fresh, kept}) {
            auto r = layout(s.store, image, dir);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, c.kind);
            EXPECT_EQ(r.error().text(), c.text);
        }
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_EQ(read_file(kept / "index.json"), before);
        // An unchanged index is not enough: this also hashes the blobs that the kept layout refers
        // to.
        check_layout(kept);
        EXPECT_EQ(in_tmp(s.store), std::vector<fs::path>{kept}) << "no temporary folder left";
    }
}

TEST(OciExport, ExportFolderNamesOnlyAValidId) {
    BusyboxStore s;
    std::string hex(64, 'b');
    std::string upper(64, 'C');
    auto dir = zarv::scan::export_dir(s.store, "sha256:" + hex);
    ASSERT_TRUE(dir);
    // The process id in the name keeps two processes that export the same image out of each
    // other's folder.
    EXPECT_EQ(*dir, s.store.root / "tmp" / fmt::format("scan-{}-{}", ::getpid(), hex));
    EXPECT_EQ(zarv::scan::export_dir(s.store, "sha256:" + upper)->filename(),
              fmt::format("scan-{}-{}", ::getpid(), upper));
    // The path case has the right length, nine characters of "../../../" and 55 digits making 64,
    // so it must fail on its characters.
    for (const std::string& bad : std::vector<std::string>{"", "busybox", "sha256:" + hex.substr(1), "sha256:" + hex + "b",
                            "sha256:../../../" + hex.substr(9), "sha512:" + hex, "SHA256:" + hex}) {
        auto r = zarv::scan::export_dir(s.store, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, util::Kind::invalid_data);
        EXPECT_EQ(r.error().text(), "invalid sha256 digest \"" + bad + "\"");
    }
}

}  // namespace
