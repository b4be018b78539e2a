// Benchmark, off by default: `docker pull` of an 8-layer image from a loopback docker-registry
// against `skopeo copy` of it to an OCI folder. Run with
//   build/tests/test_e2e --gtest_also_run_disabled_tests --gtest_filter='*PullAgainstSkopeo*'
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "image/store.hpp"
#include "images_support.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// An OCI layout of one image whose layers are tars of one incompressible file each.
void make_layout(const fs::path& dir, int layers, std::size_t layer_bytes) {
    fs::create_directories(dir / "blobs/sha256");
    auto put = [&](const std::string& bytes) {
        std::string d = zarv_image::store::sha256_digest(bytes);
        image_test::write_file(dir / "blobs/sha256" / d.substr(7), bytes);
        return json{{"digest", d}, {"size", bytes.size()}};
    };
    std::mt19937_64 rng(42);
    json layer_descs = json::array(), diff_ids = json::array();
    for (int i = 0; i < layers; ++i) {
        std::string data(layer_bytes, '\0');
        for (std::size_t j = 0; j + 8 <= data.size(); j += 8) {
            std::uint64_t v = rng();
            std::memcpy(data.data() + j, &v, 8);
        }
        std::string tar = image_test::make_tar({{fmt::format("layer{}.bin", i), data}});
        json d = put(tar);
        d["mediaType"] = "application/vnd.oci.image.layer.v1.tar";
        diff_ids.push_back(d["digest"]);
        layer_descs.push_back(d);
    }
    json config = {{"architecture", "amd64"},
                   {"os", "linux"},
                   {"created", "2024-01-01T00:00:00Z"},
                   {"config", {{"Cmd", {"/bin/sh"}}}},
                   {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
    json cfg = put(config.dump());
    cfg["mediaType"] = "application/vnd.oci.image.config.v1+json";
    json manifest = {{"schemaVersion", 2},
                     {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"config", cfg},
                     {"layers", layer_descs}};
    json m = put(manifest.dump());
    m["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
    m["annotations"] = {{"org.opencontainers.image.ref.name", "bench"}};
    image_test::write_file(dir / "index.json", json{{"schemaVersion", 2}, {"manifests", {m}}}.dump());
    image_test::write_file(dir / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
}

double seconds(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

TEST(ImagesBench, DISABLED_PullAgainstSkopeo) {
    constexpr int RUNS = 5, LAYERS = 8;
    constexpr std::size_t LAYER_BYTES = 16 * 1024 * 1024;
    image_test::TempDir work;
    make_layout(work / "layout", LAYERS, LAYER_BYTES);
    registry_test::Registry reg;
    registry_test::seed(reg, "bench/app:1", "oci:" + (work / "layout").string() + ":bench");
    std::string name = reg.host() + "/bench/app:1";
    images_e2e::Daemon d;
    std::vector<double> pulls, copies;
    for (int i = 0; i < RUNS; ++i) {
        pulls.push_back(seconds([&] {
            auto e = d.docker({"pull", "-q", name});
            ASSERT_EQ(e.status, 0) << e.err;
        }));
        ASSERT_EQ(d.docker({"rmi", name}).status, 0);
        fs::path out = work / fmt::format("copy{}", i);
        copies.push_back(seconds([&] {
            auto e = testing_support::run({"/usr/bin/skopeo", "--insecure-policy", "copy", "-q", "--src-tls-verify=false",
                                           "docker://" + name, "oci:" + out.string() + ":bench"});
            ASSERT_EQ(e.status, 0) << e.err;
        }));
        fs::remove_all(out);
    }
    double p = median(pulls), s = median(copies);
    std::string line = fmt::format("pull of {} layers x {} MiB: docker pull (zarv) median {:.3f} s, skopeo copy median "
                                   "{:.3f} s, ratio zarv/skopeo {:.2f}\n",
                                   LAYERS, LAYER_BYTES >> 20, p, s, p / s);
    std::fputs(line.c_str(), stdout);
    RecordProperty("pull_median_s", fmt::format("{:.3f}", p));
    RecordProperty("skopeo_median_s", fmt::format("{:.3f}", s));
}

}  // namespace
