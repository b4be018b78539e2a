// Pulls through real peers (docker-registry, skopeo, tinyproxy) and a fault-injecting server.
#include <condition_variable>
#include <regex>
#include <sys/wait.h>
#include <thread>

#include "image/registry.hpp"
#include "image/store.hpp"
#include "registry_support.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarv_image;
using image_test::read_file;
using image_test::run;
using image_test::TempDir;
using registry_test::Server;

// The parse result is dereferenced unchecked, so the text must be a valid reference; the callers
// here build it from a server's host and a fixed path.
reference::Reference ref_of(const std::string& text) { return *reference::Reference::parse(text); }

// Each blob file is named by the hex part of its digest, so hashing the contents again and
// comparing with the name proves the store holds what it claims, with no list of expected digests.
void expect_blobs_verified(const fs::path& root) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root / "blobs" / "sha256")) {
        EXPECT_EQ(store::sha256_digest(read_file(e.path())), "sha256:" + e.path().filename().string());
        ++n;
    }
    // An empty directory would pass the loop without a single check, so at least one blob is
    // required.
    EXPECT_GT(n, 0);
}

// A blob download leaves no temporary file behind (the store's own lock files may stay).
bool no_partial_blobs(const fs::path& root) {
    // The names that count as partial are 64 hex digits, a dot and any suffix. Other names in tmp,
    // such as lock files, do not match and are ignored.
    std::regex partial(R"(^[0-9a-f]{64}\..*)");
    for (const auto& e : fs::directory_iterator(root / "tmp"))
        if (std::regex_match(e.path().filename().string(), partial)) return false;
    return true;
}

// Runs the built program as its own process, twice on one data directory. The per-image summary is
// read from stderr and the final line from stdout, so both streams are part of what is fixed here.
TEST(RegistryPull, RawPullFromLocalRegistry) {
    registry_test::Registry reg;
    registry_test::seed(reg, "test/bb:1");
    TempDir data;
    auto e = run({image_test::zarv(), "raw", "pull", reg.host() + "/test/bb:1"}, {{"ZARV_DATA_DIR", data.path().string()}});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_THAT(e.err, testing::HasSubstr(reg.host() + "/test/bb:1: 1 layers, "));
    EXPECT_THAT(e.err, testing::HasSubstr("(0 already here)"));
    // The port, the short digest, the size, the time and the rate vary between runs, so only their
    // shape is matched. regex_match must cover the whole output, which also rules out any extra
    // line on stdout.
    std::regex final_line(R"(^127\.0\.0\.1:\d+/test/bb:1 [0-9a-f]{12} — downloaded \d+\.\d [KM]B in \d+\.\d\d s \([0-9.]+ [KMG]?B/s\)\n$)");
    EXPECT_TRUE(std::regex_match(e.out, final_line)) << e.out;
    expect_blobs_verified(data.path());

    // Everything present: nothing downloaded, no rate.
    auto again = run({image_test::zarv(), "raw", "pull", reg.host() + "/test/bb:1"}, {{"ZARV_DATA_DIR", data.path().string()}});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, testing::HasSubstr("1 layers"));
    EXPECT_THAT(again.err, testing::HasSubstr("(1 already here)"));
    // The elapsed time cannot be known beforehand, so the expected ending borrows it from the
    // output itself: the text after " in " (4 characters) is appended to the fixed part. What is
    // really checked is that "downloaded 0 B" stands directly before the time.
    EXPECT_THAT(again.out, testing::EndsWith(" — downloaded 0 B in " + again.out.substr(again.out.find(" in ") + 4)));
    EXPECT_THAT(again.out, testing::Not(testing::HasSubstr("/s)")));
}

// The command names no platform and must settle on the amd64 manifest out of the index. The same
// store is then asked for a platform the index lacks, to check the error.
TEST(RegistryPull, IndexChoosesThePlatform) {
    TempDir dir;
    std::string amd64;
    fs::path layout = registry_test::make_multi_arch(dir.path(), &amd64);
    registry_test::Registry reg;
    // The source is an OCI layout on disk in place of the default image, because the index has to
    // reach the registry with its several platforms.
    registry_test::seed(reg, "test/multi:1", "oci:" + layout.string() + ":multi", "", true);
    TempDir data;
    auto e = run({image_test::zarv(), "raw", "pull", reg.host() + "/test/multi:1"}, {{"ZARV_DATA_DIR", data.path().string()}});
    ASSERT_EQ(e.status, 0) << e.err;
    auto st = *store::Store::open(data.path());
    auto images = *st.images();
    ASSERT_EQ(images.size(), 1u);
    // The image is recorded under the digest of the chosen platform's manifest; the digest of the
    // index it came from is kept apart, in index_digest.
    EXPECT_EQ(images[0].digest, amd64);
    ASSERT_TRUE(images[0].index_digest.has_value());
    EXPECT_EQ(images[0].platform, "linux/amd64");

    auto client = registry::Client::make();
    auto r = client.pull_with(st, ref_of(reg.host() + "/test/multi:1"), *registry::Platform::parse("linux/s390x"),
                              [](const registry::Progress&) {}, cancel::Cancel());
    ASSERT_FALSE(r);
    // The message lists every platform on offer, arm64 first. That order also shows that the amd64
    // choice above was not simply the first entry.
    EXPECT_EQ(r.error().display(), "no linux/s390x image; available: linux/arm64, linux/amd64");
}

// One registry with a password is pulled from without credentials through the command, then with
// the right ones and with a wrong password through the library.
TEST(RegistryPull, BasicAuthNeedsCredentials) {
    registry_test::Registry reg({.user = "alice", .password = "s3cret"});
    registry_test::seed(reg, "test/bb:1", "", "alice:s3cret");
    TempDir data;
    auto e = run({image_test::zarv(), "raw", "pull", reg.host() + "/test/bb:1"}, {{"ZARV_DATA_DIR", data.path().string()}});
    EXPECT_EQ(e.status, 1);
    // The comparison is exact, so stderr may hold nothing besides this one message, prefix and
    // newline included.
    EXPECT_EQ(e.err, "zarv: pull access denied for " + reg.host() +
                         "/test/bb, repository does not exist or may require 'docker login'\n");

    auto st = *store::Store::open(data.path());
    auto client = registry::Client::make();
    client.credentials = registry::Credentials{.username = "alice", .password = "s3cret"};
    auto ok = client.pull_with(st, ref_of(reg.host() + "/test/bb:1"), registry::Platform::host_linux(),
                               [](const registry::Progress&) {}, cancel::Cancel());
    ASSERT_TRUE(ok) << ok.error().display();
    // The refused command used the same data directory, so this also shows that it left nothing
    // there that spoils a later pull.
    expect_blobs_verified(data.path());

    client.credentials->password = "wrong";
    auto bad = client.pull_with(st, ref_of(reg.host() + "/test/bb:2"), registry::Platform::host_linux(),
                                [](const registry::Progress&) {}, cancel::Cancel());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, registry::ErrorKind::not_found);
}

// A registry of one hand-made image, with a hook to break the layer download.
struct HandRegistry {
    // The size passed is 3 * 1048576 + 777 = 3146505, far more than the part any test sends before
    // it breaks off. Tests take the real length from img.layer.size(), not from this number.
    registry_test::HandImage img = registry_test::hand_image(3 * 1024 * 1024 + 777);
    // Must be set before a pull reaches the layer, since calling an empty std::function throws.
    // The handlers return true after a whole response and false after one they cut short or left
    // without an end; answer passes that value on to the server.
    std::function<bool(const Server::Request&, int)> layer;  // the layer's answer
    // May stay empty. A hook that blocks keeps back the config, and with it the end of the pull,
    // while other requests can go on.
    std::function<void()> before_config;  // runs before the config is served
    // Declared last, so it is built after the members its handler reads and destroyed before them.
    // The handler captures this, so a HandRegistry must stay where it was built and not be copied
    // or moved.
    Server server{[this](const Server::Request& r, int fd) { return answer(r, fd); }};

    // Routes by the request target: the exact "/v2/" probe first, then manifests under any tag or
    // digest, then the two blobs by the digest that ends the path. Anything else gets a 404.
    bool answer(const Server::Request& r, int fd) {
        const std::string& t = r.head.target;
        if (t == "/v2/") {
            registry_test::send_all(fd, registry_test::response(200, {}, "{}"));
        } else if (t.find("/manifests/") != std::string::npos) {
            registry_test::send_all(fd, registry_test::response(
                                            200, {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}}, img.manifest));
        } else if (t.ends_with(img.config_digest)) {
            if (before_config) before_config();
            registry_test::send_all(fd, registry_test::response(200, {}, img.config));
        } else if (t.ends_with(img.layer_digest)) {
            return layer(r, fd);
        } else {
            registry_test::send_all(fd, registry_test::response(404, {}, "{}"));
        }
        return true;
    }
    // Built on each call because the host is known only once the server is up.
    reference::Reference ref() const { return ref_of(server.host() + "/test/hand:1"); }
};

// The first layer request is cut off after 1 MiB; the second must ask for the rest and not start
// again from zero.
TEST(RegistryPull, ResumesWithRangeAfterADroppedConnection) {
    HandRegistry h;
    // Atomic because the handler may run on a thread of the server.
    std::atomic<int> calls{0};
    const std::size_t cut = 1024 * 1024;
    h.layer = [&](const Server::Request& r, int fd) {
        // The post-increment makes only the very first layer request the broken one: it sees 0,
        // later ones see 1 and up.
        if (calls++ == 0) {
            // Announce the whole layer, send part of it, drop the connection.
            registry_test::send_all(fd, registry_test::response(200, {{"Content-Length", std::to_string(h.img.layer.size())}},
                                                                std::string_view(h.img.layer).substr(0, cut), false));
            return false;
        }
        // A request without a range still gets the whole layer, so a client that started over
        // would also end with a good blob. It is the check of the recorded ranges below that tells
        // resuming from restarting.
        const std::string* range = r.header("range");
        if (!range) {
            registry_test::send_all(fd, registry_test::response(200, {}, h.img.layer));
            return true;
        }
        // Skips the 6 characters of "bytes=". For "bytes=1048576-" the rest is "1048576-", and
        // stoul stops at the dash, giving 1048576.
        std::size_t from = std::stoul(range->substr(6));
        registry_test::send_all(fd, registry_test::response(206, {}, std::string_view(h.img.layer).substr(from)));
        return true;
    };
    TempDir data;
    auto st = *store::Store::open(data.path());
    auto r = registry::Client::make().pull_with(st, h.ref(), registry::Platform::host_linux(),
                                                [](const registry::Progress&) {}, cancel::Cancel());
    ASSERT_TRUE(r) << r.error().display();
    // Collects the Range headers of all requests, manifest and config included. Exactly one is
    // expected, "bytes=1048576-", so the client resumed once, from the byte after the last one it
    // received.
    std::vector<std::string> ranges;
    for (const auto& q : h.server.requests())
        if (auto* v = q.header("range")) ranges.push_back(*v);
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(cut) + "-"});
    // The blob was put together from two responses; it must be in the store under the digest of
    // the whole layer and with its full size.
    EXPECT_TRUE(st.has_blob(h.img.layer_digest, h.img.layer.size()));
    EXPECT_TRUE(no_partial_blobs(data.path()));
}

// The pull runs on its own thread against a server that goes silent in the middle of the layer,
// and the test cancels it from outside.
TEST(RegistryPull, CancelEndsABlockedReadAtOnce) {
    HandRegistry h;
    h.layer = [&](const Server::Request&, int fd) {
        registry_test::send_all(fd, registry_test::response(200, {{"Content-Length", std::to_string(h.img.layer.size())}},
                                                            std::string_view(h.img.layer).substr(0, 1000), false));
        // Keeps the connection open without sending more. Closing it would end the client's read
        // by itself, and the cancel would prove nothing.
        h.server.wait_released();
        return false;
    };
    TempDir data;
    auto st = *store::Store::open(data.path());
    cancel::Cancel token;
    // Written by the puller thread without a lock, so it may be read only after the join.
    std::optional<registry::Result<store::Image>> result;
    std::thread puller([&] {
        result = registry::Client::make().pull_with(st, h.ref(), registry::Platform::host_linux(),
                                                    [](const registry::Progress&) {}, token);
    });
    // The token is cancelled once the puller has stored the 1000 bytes sent, so its next read
    // is the one that blocks.
    std::string partial = h.img.layer_digest.substr(std::string_view("sha256:").size()) + ".";
    // A failure here is only noted, not returned on: leaving the test with the thread still
    // joinable would call std::terminate. The long limit is for slow machines and costs nothing
    // when the file appears early.
    EXPECT_TRUE(testing_support::eventually([&] {
        // The error code keeps the poll from throwing while tmp does not exist yet or when a file
        // vanishes between listing and sizing; either case counts as "not yet".
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data.path() / "tmp", ec))
            if (e.path().filename().string().starts_with(partial) && fs::file_size(e.path(), ec) == 1000) return true;
        return false;
    }, std::chrono::seconds(60)));
    // The clock starts before the cancel and stops after the join, so the time covers the whole
    // unwinding of the pull, not just the return of cancel().
    auto t0 = std::chrono::steady_clock::now();
    token.cancel();
    puller.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(1));
    // Two levels are checked: the optional was filled, and the result in it is an error.
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().display(), "pull cancelled");
    EXPECT_TRUE(st.images()->empty());
    EXPECT_TRUE(no_partial_blobs(data.path()));
}

// A cancel token must lose its grip on a connection once the pull is over. Otherwise a late cancel
// would shut a connection that now waits in the pool for someone else.
TEST(RegistryPull, CancellingAFinishedPullSparesThePooledConnections) {
    HandRegistry h;
    h.layer = [&](const Server::Request&, int fd) {
        registry_test::send_all(fd, registry_test::response(200, {}, h.img.layer));
        // True for a complete response, so that the connection can be used again; the test rests
        // on that.
        return true;
    };
    TempDir a;
    auto client = registry::Client::make();
    cancel::Cancel first;
    ASSERT_TRUE(client.pull_with(*store::Store::open(a.path()), h.ref(), registry::Platform::host_linux(),
                                 [](const registry::Progress&) {}, first));
    // Counted before the cancel. If the cancel had closed the pooled connection, the manifest
    // request below would need a new one and the count would grow.
    int opened = h.server.connections();
    first.cancel();
    // The next request, under no token at all, finds its connection still open in the pool.
    auto r = client.manifest(h.ref(), "1");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(h.server.connections(), opened);
}

// The response is chunked and so announces no length. The only bound the client has is the layer
// size in the manifest.
TEST(RegistryPull, AnEndlessLayerFailsAtItsManifestSize) {
    HandRegistry h;
    h.layer = [&](const Server::Request&, int fd) {
        registry_test::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string piece(64 * 1024, 'x');
        // Up to 10000 pieces of 65536 bytes, 655360000 in all, far beyond the layer's size yet
        // finite, so the handler ends even if the client never hangs up.
        for (int i = 0; i < 10000; ++i) {
            std::string c = http1::chunk(piece);
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
            // SIGPIPE would by default kill the test process just when the client gives up, as it
            // should.
            if (::send(fd, c.data(), c.size(), MSG_NOSIGNAL) <= 0) break;
        }
        return false;
    };
    TempDir data;
    auto st = *store::Store::open(data.path());
    auto r = registry::Client::make().pull_with(st, h.ref(), registry::Platform::host_linux(),
                                                [](const registry::Progress&) {}, cancel::Cancel());
    ASSERT_FALSE(r);
    // The limit is one byte more than the manifest's size, so a body of exactly the right length
    // stays under it.
    EXPECT_THAT(r.error().display(), testing::HasSubstr("the response body is larger than request limit: " +
                                                        std::to_string(h.img.layer.size() + 1)));
    EXPECT_TRUE(no_partial_blobs(data.path()));
}

// A 404 is a final answer, unlike the 503 tested further down, so the layer must be asked for once
// only.
TEST(RegistryPull, ANotFoundBlobFailsWithoutRetry) {
    HandRegistry h;
    h.layer = [&](const Server::Request&, int fd) {
        registry_test::send_all(fd, registry_test::response(404, {}, "blob unknown"));
        return true;
    };
    TempDir data;
    auto st = *store::Store::open(data.path());
    auto r = registry::Client::make().pull_with(st, h.ref(), registry::Platform::host_linux(),
                                                [](const registry::Progress&) {}, cancel::Cancel());
    ASSERT_FALSE(r);
    // The error carries the full URL, the status and the body text the server sent.
    EXPECT_EQ(r.error().display(), "http://" + h.server.host() + "/v2/test/hand/blobs/" + h.img.layer_digest +
                                       " returned HTTP 404: blob unknown");
    int layer_gets = 0;
    // Adds the bool as 0 or 1, counting the requests whose target ends in the layer's digest.
    for (const auto& q : h.server.requests()) layer_gets += q.head.target.ends_with(h.img.layer_digest);
    EXPECT_EQ(layer_gets, 1);
}

// A blob that is downloaded but not yet recorded by an image is kept by a hold. When the pull
// fails, the hold must end and the blob must go with it.
TEST(RegistryPull, AFailedPullEndsItsHolds) {
    TempDir data;
    auto st = *store::Store::open(data.path());
    // Computed from a throwaway HandRegistry, which works because hand_image yields the same
    // config digest each time. Having it before h means the handler's reference to it outlives the
    // server.
    fs::path config_blob = *st.blob_path(HandRegistry().img.config_digest);
    HandRegistry h;
    // The layer fails once the configuration is downloaded (and so held).
    h.layer = [&](const Server::Request&, int fd) {
        // Needs the config to be fetched while the layer request is still waiting. It gives up
        // after 1000 * 10 ms = 10 s, so a config that never comes cannot hang the test.
        for (int i = 0; i < 1000 && !fs::exists(config_blob); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        registry_test::send_all(fd, registry_test::response(404, {}, "blob unknown"));
        return true;
    };
    auto r = registry::Client::make().pull_with(st, h.ref(), registry::Platform::host_linux(),
                                                [](const registry::Progress&) {}, cancel::Cancel());
    ASSERT_FALSE(r);
    // Nothing holds the blob any more: nothing records it, so it is gone, and so is the hold file.
    EXPECT_FALSE(fs::exists(config_blob));
    // The pull ran inside this process, so the hold file would carry this process's own id.
    EXPECT_FALSE(fs::exists(data.path() / "tmp" / ("hold." + std::to_string(::getpid()))));
}

// A 503 is retried after back-offs of 500 ms, 1 s, 2 s, 4 s; the fifth failure in a row without
// new bytes ends the download.
TEST(RegistryPull, A503IsRetriedUntilTheFifthFailureInARow) {
    // Each wait doubles the one before: 500 ms * 2^(n-1), so backoff(5) is 500 * 16 = 8000 ms. The
    // failing case below never gets to that last wait, since the fifth failure ends it.
    const std::vector<std::chrono::milliseconds> waits = {registry::backoff(1), registry::backoff(2), registry::backoff(3),
                                                          registry::backoff(4), registry::backoff(5)};
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                             std::chrono::seconds(2), std::chrono::seconds(4),
                                                             std::chrono::seconds(8)}));
    struct Case {
        int unavailable;  // answers of 503 before the layer is served
        bool pulled;
        // Requests for the layer the server should see in all, the failed ones included.
        int gets;
    };
    // With 2 refusals the third request gets the layer, after waits of 0.5 + 1 = 1.5 s. With 5 the
    // pull stops at the fifth, after 0.5 + 1 + 2 + 4 = 7.5 s, though a sixth request would have
    // been served.
    for (const Case c : {Case{2, true, 3}, Case{5, false, 5}}) {
        // Adds the number of refusals to any failure message, to tell the two cases apart.
        SCOPED_TRACE(c.unavailable);
        HandRegistry h;
        std::atomic<int> calls{0};
        h.layer = [&](const Server::Request&, int fd) {
            // For unavailable = 2 the counter reads 0 and 1 for the refused requests and 2 for the
            // one that is served.
            if (calls++ < c.unavailable)
                registry_test::send_all(fd, registry_test::response(503, {}, "try later"));
            else
                registry_test::send_all(fd, registry_test::response(200, {}, h.img.layer));
            return true;
        };
        TempDir data;
        auto st = *store::Store::open(data.path());
        auto r = registry::Client::make().pull_with(st, h.ref(), registry::Platform::host_linux(),
                                                    [](const registry::Progress&) {}, cancel::Cancel());
        EXPECT_EQ(r.has_value(), c.pulled);
        if (!c.pulled) {
            EXPECT_EQ(r.error().display(), "http://" + h.server.host() + "/v2/test/hand/blobs/" + h.img.layer_digest +
                                               " returned HTTP 503: try later");
        }
        EXPECT_EQ(calls.load(), c.gets);
        EXPECT_EQ(st.has_blob(h.img.layer_digest, h.img.layer.size()), c.pulled);
        EXPECT_TRUE(no_partial_blobs(data.path()));
    }
}

// A layer the store already has is not downloaded, and a removal of the image that used it,
// made while the pull runs, does not take it away before the pull records its image.
TEST(RegistryPull, ALayerFoundPresentOutlivesAConcurrentRemoval) {
    HandRegistry h;
    // An error and not the layer, so a pull that downloads it cannot succeed by accident.
    h.layer = [&](const Server::Request&, int fd) {
        registry_test::send_all(fd, registry_test::response(500, {}, "the layer was in the store"));
        return true;
    };
    // Holds the pull between finding the layer and recording its image, which is the window the
    // removal must fall into.
    h.before_config = [&] { h.server.wait_released(); };
    TempDir data;
    auto st = *store::Store::open(data.path());
    {
        // Puts the layer into the store and records old:1 as its only user. No blob is written for
        // that image's own digest; the layer is the one that matters here.
        auto w = st.blob_writer(h.img.layer_digest);
        ASSERT_TRUE(w && w->write_all(h.img.layer) && w->finish());
        store::Image old;
        old.name = "old:1";
        old.digest = old.config_digest = store::sha256_digest("another config");
        old.layers = {store::Layer{h.img.layer_digest, h.img.layer.size(), "application/vnd.oci.image.layer.v1.tar"}};
        ASSERT_TRUE(st.put_image(old));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool layer_done = false;
    auto progress = [&](const registry::Progress& p) {
        // Only a LayerDone with present set counts: it says that the pull found the layer in the
        // store and goes on relying on it.
        if (const auto* d = std::get_if<registry::Progress::LayerDone>(&p.event); d && d->present) {
            // The flag is set under the mutex the waiter uses, so the notification cannot slip in
            // between its check and its sleep.
            std::lock_guard lk(mu);
            layer_done = true;
            cv.notify_all();
        }
    };
    std::optional<registry::Result<store::Image>> pulled;
    std::thread pull([&] {
        pulled = registry::Client::make().pull_with(st, h.ref(), registry::Platform::host_linux(), progress,
                                                    cancel::Cancel());
    });
    {
        std::unique_lock lk(mu);
        // The predicate covers the case where the event came before this thread began to wait.
        cv.wait(lk, [&] { return layer_done; });
    }
    // Another process removes the only image that used the layer while the config still loads.
    // (A fresh program, not a fork: a forked child of this threaded process may inherit a held lock.)
    auto removed = testing_support::run({testing_support::zarv_bin(), "raw", "rmi", "old:1"},
                                        {{"ZARV_DATA_DIR", data.path().string()}, {"HOME", data.path().string()}});
    // Not fatal on purpose: the release and the join below must run whatever the removal returned.
    EXPECT_EQ(removed.status, 0) << removed.err;
    // Only after the removal has finished. Released earlier, the pull could record its image
    // first, and the layer would survive for that reason alone.
    h.server.release();
    pull.join();

    ASSERT_TRUE(*pulled) << (*pulled).error().display();
    EXPECT_TRUE(st.has_blob(h.img.layer_digest, h.img.layer.size()));
    auto images = *st.images();
    // One image is left, the pulled one, so the removal did take old:1 away while its layer
    // stayed.
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].layers.at(0).digest, h.img.layer_digest);
    // Recorded, the layer is the new image's alone: removing it deletes the layer.
    ASSERT_TRUE(st.remove_image(images[0].name)->has_value());
    EXPECT_FALSE(st.has_blob(h.img.layer_digest, h.img.layer.size()));
}

// Two servers play the registry with its token service and a separate blob store. The recorded
// requests show which Authorization header each one received.
TEST(RegistryPull, TokenAuthEncodesTheScopeAndKeepsAuthorizationOnItsHost) {
    registry_test::HandImage img = registry_test::hand_image(1000);
    // The blob lives on another host: the registry's token must not follow the redirect there.
    Server storage([&](const Server::Request&, int fd) {
        registry_test::send_all(fd, registry_test::response(200, {}, img.layer));
        return true;
    });
    // The handler needs the server's own address for the challenge, but the port is known only
    // once the server exists. It reads this string by reference, and the string is filled in
    // before the first request is made.
    std::string host;
    Server server([&](const Server::Request& r, int fd) {
        const std::string& t = r.head.target;
        // Comes before the bearer check, because the token request carries Basic credentials and
        // would otherwise be answered with another challenge.
        if (t.starts_with("/token")) {
            registry_test::send_all(fd, registry_test::response(200, {}, R"({"token":"tok123","expires_in":300})"));
            return true;
        }
        const std::string* auth = r.header("authorization");
        // Anything but the issued token gets the 401 with the challenge, so manifest and config
        // come through only after the client has been to the token service.
        if (!auth || *auth != "Bearer tok123") {
            registry_test::send_all(
                fd, registry_test::response(
                        401, {{"WWW-Authenticate", "Bearer realm=\"http://" + host + "/token\",service=\"hand\",scope=\"repository:test/hand:pull\""}},
                        "{}"));
            return true;
        }
        if (t.find("/manifests/") != std::string::npos)
            registry_test::send_all(fd, registry_test::response(200, {}, img.manifest));
        else if (t.ends_with(img.config_digest))
            registry_test::send_all(fd, registry_test::response(200, {}, img.config));
        else
            registry_test::send_all(fd, registry_test::response(307, {{"Location", "http://" + storage.host() + "/blob"}}, ""));
        return true;
    });
    host = server.host();
    TempDir data;
    auto st = *store::Store::open(data.path());
    auto client = registry::Client::make();
    client.credentials = registry::Credentials{.username = "bob", .password = "pw"};
    auto r = client.pull_with(st, ref_of(server.host() + "/test/hand:1"), registry::Platform::host_linux(),
                              [](const registry::Progress&) {}, cancel::Cancel());
    ASSERT_TRUE(r) << r.error().display();
    bool saw_token = false;
    for (const auto& q : server.requests()) {
        if (!q.head.target.starts_with("/token")) continue;
        saw_token = true;
        // The scope repository:test/hand:pull is percent-encoded, ":" as %3A and "/" as %2F. The
        // comparison is exact, so the order of the parameters counts as well.
        EXPECT_EQ(q.head.target, "/token?scope=repository%3Atest%2Fhand%3Apull&service=hand&account=bob");
        // Fatal, since the next line dereferences the pointer.
        ASSERT_NE(q.header("authorization"), nullptr);
        // Base64 of "bob:pw": "bob" gives Ym9i and ":pw" gives OnB3.
        EXPECT_EQ(*q.header("authorization"), "Basic Ym9iOnB3");
    }
    EXPECT_TRUE(saw_token);
    // Without this the loop below would pass on an empty list, even if the redirect had never been
    // followed.
    ASSERT_FALSE(storage.requests().empty());
    for (const auto& q : storage.requests()) EXPECT_EQ(q.header("authorization"), nullptr);
}

// docker-registry with token auth: the client follows its challenge to the token service, with
// the credentials, and pulls with the signed token it gets.
TEST(RegistryPull, TokenAuthWithTheRealRegistry) {
    // The caches live outside any single client, so they are emptied first; what earlier tests
    // left there must not take part in these logins.
    registry::clear_caches();
    // Declared before the registry, which is given a pointer to it, so it is also destroyed after
    // it.
    registry_test::TokenServer tokens("carol", "pa55");
    registry_test::Registry reg({.token = &tokens});
    registry_test::seed(reg, "test/bb:1", "", "carol:pa55");
    TempDir data;
    auto st = *store::Store::open(data.path());

    struct Case {
        std::optional<registry::Credentials> credentials;
        std::string error;
    };
    // With no credentials the user gets the general "access denied" text. With a wrong password
    // the token service's own answer is shown, with its address and status.
    const std::vector<Case> refused = {
        {std::nullopt, "pull access denied for " + reg.host() +
                           "/test/bb, repository does not exist or may require 'docker login'"},
        {registry::Credentials{.username = "carol", .password = "wrong"},
         tokens.realm() + " returned HTTP 401: unauthorized: incorrect username or password"},
    };
    // The refusals come before the good login, so no token obtained by that login can let them
    // through.
    for (const auto& c : refused) {
        auto client = registry::Client::make();
        client.credentials = c.credentials;
        auto r = client.pull_with(st, ref_of(reg.host() + "/test/bb:1"), registry::Platform::host_linux(),
                                  [](const registry::Progress&) {}, cancel::Cancel());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }

    auto client = registry::Client::make();
    client.credentials = registry::Credentials{.username = "carol", .password = "pa55"};
    auto ok = client.pull_with(st, ref_of(reg.host() + "/test/bb:1"), registry::Platform::host_linux(),
                               [](const registry::Progress&) {}, cancel::Cancel());
    ASSERT_TRUE(ok) << ok.error().display();
    expect_blobs_verified(data.path());
    bool asked_as_carol = false;
    // One matching request is enough; others, which may ask for a different scope, are not held to
    // this form.
    for (const auto& q : tokens.requests())
        asked_as_carol |= q.head.target.find("scope=repository%3Atest%2Fbb%3Apull") != std::string::npos &&
                          q.head.target.ends_with("&account=carol");
    EXPECT_TRUE(asked_as_carol);
}

// The registry speaks plain HTTP on the loopback address, yet with HTTPS_PROXY set the pull must
// reach it through a CONNECT tunnel, and the proxy's log is the witness.
TEST(RegistryPull, ThroughTinyproxyIsAConnect) {
    registry_test::Registry reg;
    registry_test::seed(reg, "test/bb:1");
    TempDir dir;
    // Chosen before the proxy starts, since the number has to be written into its configuration.
    std::uint16_t port = registry_test::free_port();
    fs::path log = dir.path() / "tinyproxy.log";
    image_test::write_file(dir.path() / "tinyproxy.conf",
                           fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{}\"\nLogLevel Connect\n"
                                       "MaxClients 20\nAllow 127.0.0.1\nPidFile \"{}\"\n",
                                       port, log.string(), (dir.path() / "pid").string()));
    // The -d option keeps tinyproxy in the foreground, so the Child object holds the proxy itself
    // and not a parent that has already exited.
    registry_test::Child proxy({"tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()}, dir.path() / "out.log");
    // The pull must not start before the proxy accepts connections, or it would fail for the wrong
    // reason.
    ASSERT_TRUE(registry_test::wait_listening(port));
    TempDir data;
    auto e = run({image_test::zarv(), "raw", "pull", reg.host() + "/test/bb:1"},
                 {{"ZARV_DATA_DIR", data.path().string()},
                  {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(port)},
                  {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
                  {"all_proxy", std::nullopt}});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_THAT(read_file(log), testing::HasSubstr("CONNECT " + reg.host()));
    expect_blobs_verified(data.path());

    // no_proxy sends it direct: the proxy sees nothing new.
    std::string before = read_file(log);
    // A fresh data directory, so the blobs have to be fetched again; with the first one they would
    // already be there.
    TempDir data2;
    auto d = run({image_test::zarv(), "raw", "pull", reg.host() + "/test/bb:1"},
                 {{"ZARV_DATA_DIR", data2.path().string()},
                  {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(port)},
                  {"NO_PROXY", "127.0.0.0/8"}});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_THAT(read_file(log).substr(before.size()), testing::Not(testing::HasSubstr("CONNECT")));
}

// Three pulls from one TLS registry: name and CA both right, then the CA left out, then a name the
// certificate does not carry.
TEST(RegistryPull, TlsRegistryVerifiedByItsName) {
    TempDir dir;
    registry_test::Pki pki = registry_test::make_pki(dir.path(), "registry.test");
    fs::path storage = dir.path() / "storage";
    {
        // Fills the storage over plain HTTP, so the seeding needs no certificate. The block ends
        // this registry before the TLS one opens the same directory.
        registry_test::Registry plain({.storage = storage});
        registry_test::seed(plain, "test/bb:1");
    }
    registry_test::Registry tls({.storage = storage, .tls = &pki});
    std::string name = "registry.test:" + std::to_string(tls.port());
    TempDir data;
    // The name registry.test is mapped to the loopback address by the environment, so the
    // certificate can be checked against a real host name without DNS.
    auto e = run({image_test::zarv(), "raw", "pull", name + "/test/bb:1"},
                 {{"ZARV_DATA_DIR", data.path().string()},
                  {"ZARV_REGISTRY_RESOLVE", "registry.test=127.0.0.1"},
                  {"ZARV_REGISTRY_CA_FILE", pki.ca_cert.string()}});
    ASSERT_EQ(e.status, 0) << e.err;
    expect_blobs_verified(data.path());

    TempDir data2;
    // Differs from the first pull only in the missing CA file (and a fresh data directory), so the
    // failure comes down to trust.
    auto untrusted = run({image_test::zarv(), "raw", "pull", name + "/test/bb:1"},
                         {{"ZARV_DATA_DIR", data2.path().string()}, {"ZARV_REGISTRY_RESOLVE", "registry.test=127.0.0.1"}});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_THAT(untrusted.err, testing::HasSubstr("network error: TLS handshake with registry.test failed: certificate not trusted"));

    // The certificate names registry.test, not another name for the same address.
    TempDir data3;
    // Here the CA is given and the address is the same, which leaves the host name as the cause of
    // the failed handshake.
    auto wrong = run({image_test::zarv(), "raw", "pull", "other.test:" + std::to_string(tls.port()) + "/test/bb:1"},
                     {{"ZARV_DATA_DIR", data3.path().string()},
                      {"ZARV_REGISTRY_RESOLVE", "other.test=127.0.0.1"},
                      {"ZARV_REGISTRY_CA_FILE", pki.ca_cert.string()}});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_THAT(wrong.err, testing::HasSubstr("TLS handshake with other.test failed"));
}

}  // namespace
