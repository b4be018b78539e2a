// Pushes to Debian's docker-registry, checked with skopeo.
#include <sys/stat.h>

#include "image/registry.hpp"
#include "image/store.hpp"
#include "registry_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarv_image;
using image_test::run;
using image_test::TempDir;

// Pulls a seeded image into a fresh store, pushes it under another repository name and lets
// skopeo, a separate client, judge the result. The pull comes first because the push takes its
// blobs from that store.
TEST(RegistryPush, PushedImagePassesSkopeoCopy) {
    registry_test::Registry reg;
    registry_test::seed(reg, "test/bb:1");
    TempDir data;
    auto st = *store::Store::open(data.path());
    auto client = registry::Client::make();
    auto image = client.pull_with(st, *reference::Reference::parse(reg.host() + "/test/bb:1"),
                                  registry::Platform::host_linux(), [](const registry::Progress&) {}, cancel::Cancel());
    ASSERT_TRUE(image) << image.error().display();

    // The image has one layer, so two blobs go up and each gives two events: uploading and pushed
    // for the layer, then the same pair for the config. That makes the four expected below.
    std::vector<std::string> events;
    auto on = [&](const registry::PushEvent& e) {
        if (auto* x = std::get_if<registry::PushEvent::Exists>(&e.event)) events.push_back("exists " + x->digest);
        if (auto* x = std::get_if<registry::PushEvent::Uploading>(&e.event)) events.push_back("uploading " + x->digest);
        if (auto* x = std::get_if<registry::PushEvent::Pushed>(&e.event)) events.push_back("pushed " + x->digest);
    };
    auto target = *reference::Reference::parse(reg.host() + "/pushed:1");
    auto pushed = client.push(st, *image, target, on);
    ASSERT_TRUE(pushed) << pushed.error().display();
    // The config goes last, after every layer.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "uploading " + image->layers[0].digest);
    EXPECT_EQ(events[3], "pushed " + image->config_digest);

    // --raw prints the manifest bytes as the registry serves them, so hashing the output must give
    // the digest that push returned.
    auto raw = run({"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + reg.host() + "/pushed:1"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(store::sha256_digest(raw.out), pushed->digest);
    EXPECT_EQ(raw.out.size(), pushed->size);
    TempDir out;
    // The copy makes skopeo fetch the manifest, config and layer, and compare each blob with its
    // digest.
    auto copy = run({"skopeo", "--insecure-policy", "copy", "-q", "--src-tls-verify=false",
                     "docker://" + reg.host() + "/pushed:1", "oci:" + (out.path() / "out").string()});
    EXPECT_EQ(copy.status, 0) << copy.err;

    // A second push finds every blob.
    events.clear();
    ASSERT_TRUE(client.push(st, *image, target, on));
    EXPECT_EQ(events, (std::vector<std::string>{"exists " + image->layers[0].digest, "exists " + image->config_digest}));
}

// The store holds 18 layer bytes while the image record claims 18 + 5 = 23. The digest is right,
// so only the size can give the mismatch away, and the error must name both numbers.
TEST(RegistryPush, ABlobOfAnotherSizeThanItsRecordIsRefused) {
    registry_test::Registry reg;
    TempDir data;
    auto st = *store::Store::open(data.path());
    std::string layer = "not really a layer";
    std::string config = R"({"architecture":"amd64","os":"linux"})";
    // Commits the bytes under their real digest, as a pull would.
    auto put = [&](const std::string& bytes) {
        auto w = *st.blob_writer(store::sha256_digest(bytes));
        EXPECT_TRUE(w.write_all(bytes));
        EXPECT_TRUE(w.finish());
        return store::sha256_digest(bytes);
    };
    store::Image img;
    img.name = "x:1";
    img.config_digest = put(config);
    img.layers.push_back({put(layer), layer.size() + 5, "application/vnd.oci.image.layer.v1.tar"});
    auto r = registry::Client::make().push(st, img, *reference::Reference::parse(reg.host() + "/bad:1"),
                                           [](const registry::PushEvent&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, registry::ErrorKind::http);
    EXPECT_THAT(r.error().display(), testing::HasSubstr("is 18 bytes, expected 23"));
}

}  // namespace
