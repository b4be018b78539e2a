// The image endpoints' pieces on their own (pull jobs, reference matching, the save writer, tar
// headers, history rows, refusals, scrubbing), and the endpoints that need a stand-in peer or a
// damaged store (hub search, a save whose blob is short, the SBOM reads).
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/api/images.hpp"
#include "daemon/pulls/pulls.hpp"
#include "images_support.hpp"
#include "image/archive.hpp"
#include "support/net.hpp"
#include "util/fd.hpp"
#include <fcntl.h>

namespace {

using json = nlohmann::json;
using namespace zarv::daemon;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Pair : testing_support::SocketPair {
    std::string drain() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(b.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

// The chunk sizes of a chunked body.
std::vector<std::size_t> chunk_sizes(const std::string& body) {
    std::vector<std::size_t> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t crlf = body.find("\r\n", pos);
        std::size_t n = std::stoul(body.substr(pos, crlf - pos), nullptr, 16);
        out.push_back(n);
        pos = crlf + 2 + n + 2;
    }
    return out;
}

TEST(PullJobs, HistoryKeepsTheLatestMessagePerIdInFirstOrder) {
    auto job = std::make_shared<pulls::Job>("img\n\n", zarv_image::cancel::Cancel::make());
    for (int i = 0; i < 3; ++i) job->send({{"id", "a"}, {"n", i}});
    job->send({{"id", "b"}});
    job->send({{"id", "a"}, {"n", 9}});
    job->send({{"status", "one"}});
    job->send({{"status", "two"}});
    auto f = pulls::Job::follow(job);
    ASSERT_TRUE(f);
    job->send({{"status", "live"}});
    job->finish();
    Pair p;
    auto streamed = f->stream(p.a.get());
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(*streamed);
    std::string body = p.drain();
    std::string want;
    for (const char* line : {R"({"id":"a","n":9})", R"({"id":"b"})", R"({"status":"one"})", R"({"status":"two"})",
                             R"({"status":"live"})"}) {
        std::string l = std::string(line) + "\n";
        want += fmt::format("{:x}\r\n{}\r\n", l.size(), l);
    }
    EXPECT_EQ(body, want + "0\r\n\r\n");
    // A finished job takes nobody; nor does a cancelled one.
    EXPECT_FALSE(pulls::Job::follow(job));
    auto other = std::make_shared<pulls::Job>("x", zarv_image::cancel::Cancel::make());
    other->cancel.cancel();
    EXPECT_FALSE(pulls::Job::follow(other));
}

TEST(PullJobs, OnlyTheLastFollowerLeavingCancels) {
    auto job = std::make_shared<pulls::Job>("img\n\n", zarv_image::cancel::Cancel::make());
    auto first = pulls::Job::follow(job);
    auto second = pulls::Job::follow(job);
    first.reset();
    EXPECT_FALSE(job->cancel.is_cancelled());
    second.reset();
    EXPECT_TRUE(job->cancel.is_cancelled());
    // A finished job is never cancelled by its followers leaving.
    auto done = std::make_shared<pulls::Job>("d", zarv_image::cancel::Cancel::make());
    auto f = pulls::Job::follow(done);
    done->finish();
    f.reset();
    EXPECT_FALSE(done->cancel.is_cancelled());
}

TEST(PullJobs, AStreamEndsWhenItsClientGoesButNotWhenItTalks) {
    auto job = std::make_shared<pulls::Job>("img\n\n", zarv_image::cancel::Cancel::make());
    auto talker = pulls::Job::follow(job);
    auto leaver = pulls::Job::follow(job);
    Pair talk, leave;
    ASSERT_EQ(::send(talk.b.get(), "x", 1, 0), 1);
    leave.b.reset();
    util::Result<bool> left = true;
    std::thread t([&] { left = leaver->stream(leave.a.get()); });
    t.join();
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
    EXPECT_FALSE(job->cancel.is_cancelled());
    util::Result<bool> talked = false;
    std::thread u([&] { talked = talker->stream(talk.a.get()); });
    std::this_thread::sleep_for(700ms);  // past one wait without a message
    job->finish();
    u.join();
    ASSERT_TRUE(talked);
    EXPECT_TRUE(*talked);
}

TEST(ImageParts, ReferenceMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool want;
    };
    for (const auto& c : std::vector<Case>{{"nginx", "nginx:latest", true},
                                           {"nginx", "nginx:1.27", true},
                                           {"nginx:1.*", "nginx:1.27", true},
                                           {"nginx:1.*", "nginx:latest", false},
                                           {"nginx:latest", "nginx", true},
                                           {"ng*x", "nginx:alpine", true},
                                           {"*/app", "acme/app:stable", true},
                                           {"*latest", "nginx:latest", true},
                                           {"a*b*c", "axb*c", true},
                                           {"a*b*c", "axbyc", false},
                                           {"Nginx", "nginx:latest", false},
                                           // a registry's port is no tag
                                           {"localhost:5000/app", "localhost:5000/app:1", true},
                                           {"localhost:5000/app", "localhost:5000/other:1", false},
                                           {"127.0.0.1:5000/app", "127.0.0.1:5000/app:latest", true},
                                           {"127.0.0.1:5000/*", "127.0.0.1:5000/app:1", true},
                                           {"127.0.0.1:5000/app:1", "127.0.0.1:5000/app:1", true},
                                           {"127.0.0.1:5000/app:2", "127.0.0.1:5000/app:1", false},
                                           {"127.0.0.1:5000/app", "127.0.0.1:5000/app", true},
                                           {"a/b:c/d", "a/b:c/d:latest", true}})
        EXPECT_EQ(api::reference_matches(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

// What the save writer sends for the writes `body` makes, read by a thread of its own.
std::vector<std::size_t> saved_chunks(const std::function<void(api::SaveWriter&)>& body) {
    Pair p;
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(p.b.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    {
        api::SaveWriter w(p.a.get());
        body(w);
        EXPECT_TRUE(w.flush());
        ::shutdown(p.a.get(), SHUT_WR);
    }
    reader.join();
    return chunk_sizes(got);
}

TEST(ImageParts, SaveWriterChunks) {
    EXPECT_EQ(saved_chunks([](api::SaveWriter& w) { ASSERT_TRUE(w.write_all(std::string(300000, 'x'))); }),
              std::vector<std::size_t>{300000});
    EXPECT_EQ(saved_chunks([](api::SaveWriter& w) {
                  for (int i = 0; i < 600; ++i) ASSERT_TRUE(w.write_all(std::string(512, 'y')));
              }),
              (std::vector<std::size_t>{262144, 600 * 512 - 262144}));
}

TEST(ImageParts, TarHeaders) {
    std::string h = api::tar_header("blobs/sha256/abc", 1234);
    ASSERT_EQ(h.size(), 512u);
    EXPECT_EQ(h.substr(0, 16), "blobs/sha256/abc");
    EXPECT_EQ(h.substr(100, 7), "0000644");
    EXPECT_EQ(h.substr(124, 11), "00000002322");
    EXPECT_EQ(h.substr(136, 11), "00000000000");
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(h.substr(257, 6), std::string("ustar\0", 6));
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    EXPECT_EQ(std::stoul(h.substr(148, 6), nullptr, 8), sum);
    // 8 GiB and more: base 256.
    std::string big = api::tar_header("big", std::uint64_t{1} << 33);
    EXPECT_EQ(static_cast<unsigned char>(big[124]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(big[131]), 0x02);
    // GNU tar reads both.
    image_test::TempDir dir;
    std::string data(1234, 'z');
    std::string tar = h + data + std::string(512 - 1234 % 512, '\0') + std::string(1024, '\0');
    image_test::write_file(dir / "t.tar", tar);
    auto listing = testing_support::run({"/usr/bin/tar", "tvf", (dir / "t.tar").string()});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("1234 1970-01-01"), std::string::npos) << listing.out;
}

TEST(ImageParts, HistoryRows) {
    std::vector<zarv_image::store::Layer> layers{{"sha256:a", 10, ""}, {"sha256:b", 20, ""}};
    json history = json::parse(R"([{"created":"2024-01-01T00:00:00Z","created_by":"one"},
        {"empty_layer":true,"comment":"c"},{"created_by":"three"},{"created_by":"extra"}])");
    std::size_t next = 0;
    std::vector<json> rows;
    for (const auto& e : history) rows.push_back(api::history_row(e, layers, next));
    EXPECT_EQ(rows[0], json::parse(R"({"Comment":"","Created":1704067200,"CreatedBy":"one","Id":"<missing>","Size":10,"Tags":null})"));
    EXPECT_EQ(rows[1]["Size"], 0);
    EXPECT_EQ(rows[1]["Comment"], "c");
    EXPECT_EQ(rows[2]["Size"], 20);
    EXPECT_EQ(rows[3]["Size"], 0);
    EXPECT_EQ(api::history_row(json("junk"), layers, next)["Created"], 0);
}

TEST(ImageParts, IntelMacRefusal) {
    EXPECT_FALSE(api::intel_mac_refusal("a", {"linux/arm64", "linux/amd64"}));
    EXPECT_FALSE(api::intel_mac_refusal("a", {"linux/amd64/v2"}));
    EXPECT_EQ(*api::intel_mac_refusal("app:1", {"linux/arm64", "linux/arm/v7"}),
              "app:1 is built for linux/arm64, linux/arm/v7, and this Intel Mac runs linux/amd64 images (Zarv does "
              "not emulate Arm): use an image with a linux/amd64 build");
    EXPECT_NE(api::intel_mac_refusal("a", {})->find("built for no platform Zarv can run,"), std::string::npos);
}

TEST(ImageParts, ScrubRemovesCredentialsAndUrlPasswords) {
    zarv_image::registry::Credentials c;
    c.username = "bob";
    c.password = "pw";
    c.identitytoken = "tok-abcdef";
    std::string text = api::scrub("refused pw and tok-abcdef via http://u:proxypass@proxy:3128 as Ym9iOnB3", c);
    EXPECT_EQ(text.find("pw "), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-abcdef"), std::string::npos) << text;
    EXPECT_EQ(text.find("proxypass"), std::string::npos) << text;
    EXPECT_EQ(text.find("Ym9iOnB3"), std::string::npos) << text;
    EXPECT_EQ(api::scrub("plain text", std::nullopt), "plain text");
}

TEST(ImageEndpoints, SearchAsksTheHubAndFilters) {
    registry_test::Server hub([](const registry_test::Server::Request&, int fd) {
        registry_test::send_all(fd, registry_test::response(200, {{"Content-Type", "application/json"}}, R"({"results":[
            {"name":"nginx","description":"web","is_official":true,"is_automated":false,"star_count":1000},
            {"name":"acme/nginx","is_official":false,"star_count":50},
            {"name":"other/nginx","star_count":5}]})"));
        return true;
    });
    images_e2e::Daemon d({{"ZARV_HUB_SEARCH_URL", "http://" + hub.host() + "/v1/search"}});
    auto all = json::parse(d.curl({"/images/search?term=nginx"}).out);
    ASSERT_EQ(all.size(), 3u) << all;
    EXPECT_TRUE(all[1]["description"].is_null());
    EXPECT_EQ(all[0], json::parse(R"({"description":"web","is_automated":false,"is_official":true,"name":"nginx","star_count":1000})"));
    auto targets = [&] {
        std::vector<std::string> out;
        for (const auto& r : hub.requests()) out.push_back(r.head.target);
        return out;
    };
    EXPECT_EQ(targets().back(), "/v1/search?q=nginx&n=25");
    d.curl({"/images/search?term=nginx&limit=5"});
    EXPECT_EQ(targets().back(), "/v1/search?q=nginx&n=5");
    d.curl({"/images/search?term=nginx&limit=-1"});
    EXPECT_EQ(targets().back(), "/v1/search?q=nginx&n=25");
    struct Case {
        std::string filters;
        std::size_t count;
    };
    for (const auto& c : std::vector<Case>{{R"({"is-official":["true"]})", 1},
                                           {R"({"is-official":["false"]})", 2},
                                           {R"({"stars":["100"]})", 1},
                                           {R"({"stars":["1000","10"]})", 2}}) {
        auto e = d.curl({"-G", "--data-urlencode", "term=nginx", "--data-urlencode", "filters=" + c.filters, "/images/search"});
        EXPECT_EQ(json::parse(e.out).size(), c.count) << c.filters << e.out;
    }
    auto cli = d.docker({"search", "--format", "{{.Name}}", "--filter", "is-official=true", "nginx"});
    EXPECT_EQ(cli.out, "nginx\n") << cli.err;
}

TEST(ImageEndpoints, SaveOfAShortBlobFailsTheStream) {
    images_e2e::Daemon d;
    ASSERT_EQ(d.docker({"load", "-i", images_e2e::busybox().docker_archive.string()}).status, 0);
    fs::path layer;
    for (const auto& e : fs::directory_iterator(d.home() / "Library/Application Support/Zarv/blobs/sha256"))
        if ("sha256:" + e.path().filename().string() != images_e2e::busybox().config_digest) layer = e.path();
    ASSERT_FALSE(layer.empty());
    fs::resize_file(layer, fs::file_size(layer) / 2);
    image_test::TempDir dir;
    auto e = d.curl({"-o", (dir / "out.tar").string(), "/images/busybox/get"});
    EXPECT_NE(e.status, 0) << "curl took a cut archive for whole";
    auto again = d.docker({"save", "-o", (dir / "cli.tar").string(), "busybox"});
    EXPECT_NE(again.status, 0);
    // The daemon serves on.
    EXPECT_EQ(d.curl({"/_ping"}).out, "OK");
}

}  // namespace

namespace {

TEST(ImageEndpoints, SbomReadsStayInTheImagesScanFolder) {
    images_e2e::Daemon d;
    ASSERT_EQ(d.docker({"load", "-i", images_e2e::busybox().docker_archive.string()}).status, 0);
    EXPECT_EQ(d.curl({"-w", "%{http_code}", "/zarv/images/scan?name=busybox"}).out, "204");
    fs::path data = d.home() / "Library/Application Support/Zarv";
    fs::path run = data / "scans" / images_e2e::busybox().config_digest.substr(7) / "1700000000";
    image_test::write_file(run / "grype.json", "{}");
    image_test::write_file(run / "sbom.cdx.json", R"({"components":[]})");
    image_test::write_file(data / "scans" / "sbom.cdx.json", "outside");
    EXPECT_EQ(d.curl({"/zarv/images/sbom?name=busybox&at=1700000000"}).out, R"({"components":[]})");
    // Only a named run has an SBOM to give: no "at" is the time 0.
    for (const char* q : {"name=busybox", "name=busybox&at=1", "name=busybox&at=x"}) {
        auto e = d.curl({"-w", "%{http_code}", std::string("/zarv/images/sbom?") + q});
        EXPECT_EQ(e.out, R"({"message":"scan the image first"}500)") << q;
    }
    for (const char* q : {"name=..", "name=../scans", "name=%2e%2e%2fscans", "name=/etc/passwd"}) {
        auto e = d.curl({"-w", "%{http_code}", std::string("/zarv/images/sbom?") + q});
        EXPECT_TRUE(e.out.starts_with(R"({"message":"no image )") && e.out.ends_with("500")) << q << e.out;
    }
    auto scan = nlohmann::json::parse(d.curl({"/zarv/images/scan?name=busybox"}).out);
    EXPECT_EQ(scan["scanned"], 1700000000);
    EXPECT_EQ(scan["packages"], 0);
}

}  // namespace

namespace {

// An engine without threads over a store holding busybox, with one container made from it.
struct EngineWithUser {
    image_test::TempDir home;
    testing_support::EnvGuard home_env{"HOME", home.path().string()};
    std::shared_ptr<engine::Engine> engine;
    std::string container = std::string(64, 'c');

    EngineWithUser() {
        auto store = zarv_image::store::Store::open(home / "data");
        EXPECT_TRUE(store);
        util::UniqueFd fd(::open(images_e2e::busybox().docker_archive.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(zarv_image::archive::load_fd(fd.get(), *store));
        auto booted = engine::Engine::boot(*store, engine::Engine::Options{.no_threads = true});
        EXPECT_TRUE(booted) << booted.error().text();
        engine = *booted;
        engine::Container c;
        c.id = container;
        c.name = "user";
        c.spec.edit([](engine::Spec& s) { s.image_id = images_e2e::busybox().config_digest; });
        c.status = engine::Status::Exited;
        engine->lock()->containers.emplace(container, std::move(c));
    }
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& e : engine->subscribe().backlog)
            if (e.value("Type", "") == "image") out.push_back(e["Action"].get<std::string>() + " " +
                                                              e["Actor"]["Attributes"]["name"].get<std::string>());
        return out;
    }
};

TEST(ImageEndpoints, AContainerKeepsItsImageFromRemovalAndPrune) {
    EngineWithUser w;
    auto refused = api::image_remove(*w.engine, "busybox");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, engine::Error::Kind::Conflict);
    EXPECT_EQ(refused.error().text(), "conflict: unable to remove repository reference \"busybox\" (must force) - "
                                      "container cccccccccccc is using its referenced image");
    http::Pairs all{{"filters", R"({"dangling":["false"]})"}};
    auto pruned = api::image_prune(all, *w.engine);
    ASSERT_TRUE(pruned);
    EXPECT_EQ(*pruned, json::parse(R"({"ImagesDeleted":null,"SpaceReclaimed":0})"));

    // With a second name the first one goes alone, container or not.
    ASSERT_TRUE(api::image_tag({{"repo", "two"}}, *w.engine, "busybox"));
    auto untagged = api::image_remove(*w.engine, "busybox");
    ASSERT_TRUE(untagged);
    EXPECT_EQ(*untagged, json::parse(R"([{"Untagged":"busybox:latest"}])"));
    EXPECT_EQ(w.actions(), (std::vector<std::string>{"tag two:latest", "untag busybox:latest"}));
    EXPECT_FALSE(api::image_tag({}, *w.engine, "two"));
    auto bad = api::image_tag({{"repo", "UPPER"}}, *w.engine, "two");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid reference format: UPPER:latest");

    w.engine->lock()->containers.clear();
    auto gone = api::image_prune(all, *w.engine);
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["ImagesDeleted"],
              json::parse(R"([{"Untagged":"two:latest"},{"Deleted":")" + images_e2e::busybox().config_digest + R"("}])"));
}

}  // namespace
