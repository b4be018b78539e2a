// The build and builder endpoints of a real daemon: first before any builder container exists,
// then with a builder made from a stand-in BuildKit image.
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "daemon/builder/builder.hpp"
#include "image/registry_support.hpp"
#include "support/process.hpp"

namespace {

using api_support::Engine;

// Content-Length is counted from `body`, so an empty body sends 0. `extra` goes in just before the
// blank line, so it has to be whole header lines, each with its own \r\n.
std::string post(const std::string& path, const std::string& body, const std::string& extra = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// Cuts at the first blank line and returns the rest as it stands, with no chunk framing removed;
// an answer without a blank line gives "".
std::string body_of(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace

TEST(BuildsApi, BuilderSettingsEndpoints) {
    Engine e;
    auto got = e.raw("GET /zarv/builder HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
    auto report = nlohmann::json::parse(body_of(got));
    EXPECT_EQ(report["container"], "buildx_buildkit_zarv-build0");
    EXPECT_EQ(report["volume"], "buildx_buildkit_zarv-build0_state");
    EXPECT_EQ(report["image"], "moby/buildkit:buildx-stable-1");
    // The names and the image are reported although no builder container exists yet; only the
    // state tells that.
    EXPECT_EQ(report["state"], "none");
    EXPECT_EQ(report["cache_gb"], nullptr);
    EXPECT_EQ(report["idle_secs"], 300);

    // One POST changes both settings and answers with the same report as the GET, already updated.
    auto set = e.raw(post("/zarv/builder", R"({"cache_gb": 7, "idle_secs": 45})"));
    ASSERT_NE(set.find("HTTP/1.1 200 OK"), std::string::npos) << set;
    auto after = nlohmann::json::parse(body_of(set));
    EXPECT_EQ(after["cache_gb"], 7);
    // The limit is in bytes, counting a gigabyte as 2^30: 7 becomes 7516192768. That is past 32
    // bits, hence the ULL.
    EXPECT_EQ(after["cache_limit"], 7ULL << 30);
    EXPECT_EQ(after["idle_secs"], 45);

    // -1 is the first value below the allowed range.
    auto bad = e.raw(post("/zarv/builder", R"({"idle_secs": -1})"));
    EXPECT_NE(bad.find("HTTP/1.1 400"), std::string::npos) << bad;
    EXPECT_NE(bad.find(R"({"message":"idle_secs must be 0 to 604800"})"), std::string::npos) << bad;
}

TEST(BuildsApi, PruneAndCancelWithoutBuilder) {
    Engine e;
    // With no builder there is nothing to prune, which is a success with an empty list and not an
    // error. The keep-storage value is larger than a 32-bit number can hold.
    auto prune = e.raw(post("/build/prune?all=1&keep-storage=5000000000", ""));
    ASSERT_NE(prune.find("HTTP/1.1 200 OK"), std::string::npos) << prune;
    EXPECT_EQ(body_of(prune), R"({"CachesDeleted":[],"SpaceReclaimed":0})");
    // The filter decodes to {"until":["5"]}. A number without a unit is refused even though there
    // is no cache it could apply to.
    auto refused = e.raw(post("/build/prune?filters=%7B%22until%22%3A%5B%225%22%5D%7D", ""));
    EXPECT_NE(refused.find("HTTP/1.1 400"), std::string::npos) << refused;
    EXPECT_NE(refused.find("until: give a duration such as 24h"), std::string::npos) << refused;
    // An id that no build has is answered like a successful cancel, so a client may cancel a build
    // that has already ended.
    auto cancel = e.raw(post("/build/cancel?id=nobody", ""));
    EXPECT_NE(cancel.find("HTTP/1.1 204"), std::string::npos) << cancel;
    auto pruned = e.docker({"builder", "prune", "-a", "-f"});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
}

// These requests carry no body: the query alone is enough for the refusal.
TEST(BuildsApi, BuildRefusalsBeforeTheStream) {
    Engine e;
    auto v2 = e.raw(post("/build?version=2", ""));
    EXPECT_NE(v2.find("HTTP/1.1 400"), std::string::npos) << v2;
    EXPECT_NE(v2.find("classic builder API (version 1)"), std::string::npos) << v2;
    // 64 hex digits make a well-formed sha256 digest, so it is refused for being a digest and not
    // for its spelling.
    auto digest = e.raw(post("/build?t=app@sha256:" + std::string(64, 'a'), ""));
    EXPECT_NE(digest.find("a tag, not a digest"), std::string::npos) << digest;
    auto dots = e.raw(post("/build?dockerfile=../Dockerfile", ""));
    EXPECT_NE(dots.find("must be within the build context"), std::string::npos) << dots;
}

TEST(BuildsApi, AnUnreadBodyIsDroppedNeverServed) {
    // The builder's image is pulled from nowhere reachable: nothing leaves the machine.
    testing_support::EnvGuard registry("ZARV_TEST_BUILDKIT_REGISTRY", "127.0.0.1:1");
    // Made after the guard, so that the variable is already set when the daemon starts.
    Engine e;
    // The build fails after its head (no builder can be made here) with its body unread: what
    // the body holds is never served, and the request behind it on the same connection is.
    std::string body = "GET /v1.47/version HTTP/1.1\r\n\r\n";
    // Written out here because post() asks for the connection to be closed, and this one must stay
    // open for a second request. Content-Length covers `body` alone, so the ping starts exactly
    // where the body ends.
    std::string req = "POST /build HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body + "GET /_ping HTTP/1.1\r\n\r\n";
    auto got = e.raw(req);
    // The status is 200 although the build fails: the head has gone out by then, so the failure
    // can only be told as an error line in the stream.
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
    EXPECT_NE(got.find("Pulling moby/buildkit:buildx-stable-1 for Zarv's builder"), std::string::npos) << got;
    EXPECT_NE(got.find("{\"error\":\"pulling moby/buildkit:buildx-stable-1: "), std::string::npos) << got;
    EXPECT_NE(got.find("\"errorDetail\""), std::string::npos) << got;
    // ApiVersion is a field of the version answer; finding it would mean that the body had been
    // read as a request.
    EXPECT_EQ(got.find("ApiVersion"), std::string::npos) << got;
    // The ping's own body, right after its head. The OK of a status line can't match, as no blank
    // line comes before it.
    EXPECT_NE(got.find("\r\n\r\nOK"), std::string::npos) << got;
    EXPECT_TRUE(e.alive());
}

// ---------------------------------------------------------------------------------------------
// Builds through a builder container made from the stand-in BuildKit image of
// tests/fixtures/builder-image.sh (its buildctl records its calls in /run/buildkit/calls).

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Exit;

// The script runs once per test process, at the first call, and later calls share the archive. If
// it throws, the static stays unset and the next call runs the script again.
const fs::path& builder_archive() {
    static const fs::path archive = [] {
        fs::path dir = fs::path(ZARV_BINARY_DIR) / "fixtures" / "builder";
        fs::path script = fs::path(ZARV_SOURCE_DIR) / "tests" / "fixtures" / "builder-image.sh";
        Exit made = testing_support::run({"/bin/sh", script.string(), dir.string()}, {}, {}, 300s);
        if (made.status != 0) throw std::runtime_error("builder fixture failed: " + made.err);
        return dir / "builder.tar";
    }();
    return archive;
}

const std::string BUILDER = "buildx_buildkit_zarv-build0";

// A daemon holding busybox and the stand-in builder image.
struct Builds {
    // A constructor can't use ASSERT, which returns from the function, so a failed load is
    // recorded and the test goes on.
    explicit Builds(testing_support::EnvChanges settings = {}) : e(true, std::move(settings)) {
        auto loaded = e.docker({"load", "-i", builder_archive().string()});
        EXPECT_EQ(loaded.status, 0) << loaded.err;
    }
    // Runs before the members are destroyed, so the daemon can still answer. The result is ignored
    // because a test may end without having made a builder.
    ~Builds() {
        // The builder goes with the daemon; its state volume with the daemon's folders.
        (void)e.docker({"rm", "-f", BUILDER});
    }

    // curl over the engine's socket.
    Exit curl(std::vector<std::string> args) const {
        // The common arguments go in front of the caller's. Without -f, curl exits 0 on an HTTP
        // error too, so a status of 0 means that an answer arrived; what it says is in `out`.
        args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--unix-socket", e.sock().string()});
        return testing_support::run(args, {}, {}, 300s);
    }
    // A build whose body is the file `body`; the answer's JSON lines.
    Exit build(const fs::path& body, const std::string& query, std::vector<std::string> extra = {}) const {
        // --data-binary sends the file byte for byte, where --data would strip its line breaks and
        // spoil a Dockerfile or an archive.
        std::vector<std::string> args{"-X", "POST", "--data-binary", "@" + body.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // `query` brings its own question mark. The host name is a filler, since the socket
        // decides where the request goes.
        args.push_back("http://zarv/build" + query);
        return curl(args);
    }
    // Returns standard output only, so a command that fails before printing gives an empty string.
    // The builder has to be running.
    std::string in_builder(const std::string& line) { return e.docker({"exec", BUILDER, "sh", "-c", line}).out; }
    std::string calls() { return in_builder("cat /run/buildkit/calls"); }
    // Polls `pred` every 200 ms for at most `limit`.
    static bool poll(const std::function<bool()>& pred, std::chrono::seconds limit = 120s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            std::this_thread::sleep_for(200ms);
        }
        // One last look after the deadline, so a condition that came true during the final sleep
        // still counts.
        return pred();
    }

    Engine e;
    testing_support::TempDir dir;
};

// The stream is a temporary, closed at the end of the statement, so the file is complete before
// another program reads it.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(BuildsApi, DockerBuildRunsInTheBuilderAndTheImageRuns) {
    Builds b;
    fs::path ctx = b.dir / "ctx";
    write(ctx / "msg.txt", "built by zarv\n");
    // The Dockerfile lies in a subfolder while msg.txt is at the context's root, so COPY works
    // only if the two folders are kept apart.
    write(ctx / "sub/Dockerfile.dev",
          "FROM busybox\n"
          "WORKDIR /app\n"
          "COPY msg.txt ./\n"
          "ENV GREETING=hello\n"
          "CMD [\"sh\", \"-c\", \"cat msg.txt; echo $GREETING from $(pwd)\"]\n");
    // DOCKER_CONTEXT is unset because it would win over DOCKER_HOST. DOCKER_BUILDKIT=0 makes the
    // CLI use the classic API, as version 2 is refused by the build endpoint. The separate config
    // folder keeps the user's own settings out.
    testing_support::EnvChanges env{{"DOCKER_HOST", "unix://" + b.e.sock().string()},
                                    {"DOCKER_CONFIG", (b.dir / "docker").string()},
                                    {"DOCKER_CONTEXT", std::nullopt},
                                    {"DOCKER_BUILDKIT", "0"}};
    // The argument after the script becomes $0, so the folder's path needs no quoting inside the
    // script.
    auto built = testing_support::run({"/bin/sh", "-c", "cd \"$0\" && exec docker build -t app:1 -f ctx/sub/Dockerfile.dev ctx",
                                       b.dir.path().string()},
                                      env, {}, 300s);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    EXPECT_NE(built.out.find("Starting Zarv's builder (BuildKit)"), std::string::npos) << built.out;
    EXPECT_NE(built.out.find("COPY msg.txt ./"), std::string::npos) << built.out;
    EXPECT_NE(built.out.find("Successfully tagged app:1"), std::string::npos) << built.out;

    auto ran = b.e.docker({"run", "--rm", "app:1"});
    // The second line is expanded when the container runs, so it shows that both ENV and WORKDIR
    // reached the image.
    EXPECT_EQ(ran.out, "built by zarv\nhello from /app\n") << ran.err;

    // The builder: its name, label and state volume; the configuration it started with.
    auto listed = b.e.docker({"ps", "-a", "--no-trunc", "--filter", "label=dev.zarv.builder", "--format", "{{.Names}} {{.Mounts}}"});
    EXPECT_EQ(listed.out, BUILDER + " " + BUILDER + "_state\n") << listed.err;
    auto logs = b.e.docker({"logs", BUILDER});
    EXPECT_NE(logs.out.find("buildkitd --allow-insecure-entitlement=network.host\n"), std::string::npos) << logs.out;
    EXPECT_NE(logs.out.find("[worker.oci]\n  gc = true\n  maxUsedSpace = "), std::string::npos) << logs.out;
    // The base image came through the image mirror, the only way the stand-in has to fetch it.
    EXPECT_NE(logs.out.find("[registry.\"docker.io\"]\n  mirrors = [\"198.19.248.254:"), std::string::npos) << logs.out;
    EXPECT_NE(logs.out.find("\"]\n  http = true\n"), std::string::npos) << logs.out;
    EXPECT_EQ(testing_support::read_text(b.e.log()).find("builder config not written"), std::string::npos);
    std::string calls = b.calls();
    // The path given with -f is split in two: the file name becomes the filename option, and its
    // folder is the end of the path checked next.
    EXPECT_NE(calls.find("buildctl build --progress plain --frontend dockerfile.v0 --opt filename=Dockerfile.dev"),
              std::string::npos) << calls;
    // The search starts at /context because the path before it belongs to the build's own work
    // folder. dest=- has buildctl write the image to its standard output.
    EXPECT_NE(calls.find("/context/sub --output type=docker,\"name=app:1\",dest=-\n"), std::string::npos) << calls;
    EXPECT_EQ(b.in_builder("ls -A /tmp/zarv-build"), "");

    auto pruned = b.e.docker({"builder", "prune", "-a", "-f"});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_NE(pruned.out.find("standin-cache-1\nstandin-cache-2\n"), std::string::npos) << pruned.out;
    EXPECT_NE(pruned.out.find("Total reclaimed space: 3kB"), std::string::npos) << pruned.out;
    EXPECT_NE(b.calls().find("buildctl prune --format {{json .}} --all\n"), std::string::npos) << b.calls();

    // A work folder that a stop cut short is swept when a build starts the builder again.
    b.in_builder("mkdir -p /tmp/zarv-build/0123456789abcdef/context");
    // The leftover folder had to be planted while the builder ran, since exec needs a running
    // container. Stopping it now makes the next build start it, which is when the sweep happens.
    ASSERT_EQ(b.e.docker({"stop", BUILDER}).status, 0);
    // The Dockerfile goes alone, without the msg.txt that it copies. The request is here to start
    // the builder, and the status is curl's.
    ASSERT_EQ(b.build(ctx / "sub/Dockerfile.dev", "?t=app:2").status, 0);
    EXPECT_EQ(b.in_builder("ls -A /tmp/zarv-build"), "");
}

TEST(BuildsApi, BuildBodiesOfEveryKind) {
    Builds b;
    fs::path ctx = b.dir / "ctx";
    write(ctx / "Dockerfile", "FROM busybox\nCOPY hello.txt /\nCMD [\"cat\", \"/hello.txt\"]\n");
    write(ctx / "hello.txt", "from a context\n");
    fs::path tar = b.dir / "ctx.tar";
    // Packing "." from inside the context puts the Dockerfile at the archive's root and not under
    // ctx/.
    ASSERT_EQ(testing_support::run({"/usr/bin/tar", "-cf", tar.string(), "-C", ctx.string(), "."}).status, 0);
    // Compresses the same tar with the given tool. The request names neither the file nor its
    // format, so the daemon has to tell the kinds apart by their bytes.
    auto packed = [&](const std::string& tool) {
        fs::path out = b.dir / ("ctx.tar." + tool);
        auto made = testing_support::run({"/bin/sh", "-c", tool + " -c <\"$0\" >\"$1\"", tar.string(), out.string()});
        EXPECT_EQ(made.status, 0) << made.err;
        return out;
    };
    fs::path bare = b.dir / "Dockerfile.bare";
    write(bare, "FROM busybox\nCMD [\"echo\", \"bare\"]\n");
    // A bare Dockerfile one byte over its limit, sent whole so that the answer is not cut off.
    fs::path huge = b.dir / "Dockerfile.huge";
    // The other text takes 15 bytes: 13 for the FROM line, one for # and one for the last line
    // break. Taking them off makes the file 512 + 8388608 + 1 = 8389121 bytes.
    write(huge, "FROM busybox\n#" + std::string(512 + 8 * 1024 * 1024 + 1 - 15, 'x') + "\n");
    fs::path broken = b.dir / "broken.gz";
    // The first two bytes are gzip's signature, so the body is taken for gzip; the x after them is
    // no valid compression method, so unpacking fails.
    write(broken, std::string("\x1f\x8b", 2) + std::string(600, 'x'));

    // Registry credentials go with the gzip body: BuildKit gets them in a private folder.
    std::string creds = R"({"registry.example:5000":{"auth":"dTpw","username":"u"}})";
    // A header must be a single line: printf adds no line break and -w0 stops base64 from
    // wrapping.
    std::string header = "X-Registry-Config: " + testing_support::run({"/bin/sh", "-c", "printf %s \"$0\" | base64 -w0", creds}).out;
    const std::string ok = "Successfully tagged ";
    // `expect` is a piece of the answer to look for. Whether it starts with `ok` also tells the
    // loop if the build should succeed.
    struct Case {
        std::string name;
        fs::path body;
        std::string expect;
    } cases[] = {
        {"gzip", packed("gzip"), ok + "kind-gzip:latest"},
        {"bzip2", packed("bzip2"), ok + "kind-bzip2:latest"},
        {"xz", packed("xz"), ok + "kind-xz:latest"},
        {"zstd", packed("zstd"),
         R"({"error":"a zstd-compressed build context isn't supported: send it as tar, gzip, bzip2 or xz")"},
        // The dockerfile option does not apply to a bare Dockerfile.
        {"bare", bare, ok + "kind-bare:latest"},
        {"broken", broken, R"({"error":"unpacking the build context: )"},
        {"huge", huge, R"({"error":"the Dockerfile is over 8 MiB: send the build context as a tar archive instead")"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> extra;
        if (c.name == "gzip") extra = {"-H", header};
        std::string query = "?t=kind-" + c.name;
        // Names a file that exists nowhere, so the build would fail if the option were followed.
        if (c.name == "bare") query += "&dockerfile=elsewhere/Dockerfile.none";
        auto got = b.build(c.body, query, extra);
        EXPECT_EQ(got.status, 0) << c.name << ": " << got.err;
        EXPECT_NE(got.out.find(c.expect), std::string::npos) << c.name << ": " << got.out;
        // Only a successful build has an image ID to report.
        if (c.expect.starts_with(ok)) {
            EXPECT_NE(got.out.find(R"({"aux":{"ID":"sha256:)"), std::string::npos) << got.out;
        }
    }
    EXPECT_EQ(b.e.docker({"run", "--rm", "kind-xz"}).out, "from a context\n");
    EXPECT_EQ(b.e.docker({"run", "--rm", "kind-bare"}).out, "bare\n");
    // The folder has mode 700 and the file 600. The entry is moved under "auths" and keeps its
    // auth value, while the username is dropped.
    EXPECT_NE(b.calls().find("docker-config 700 600 {\"auths\":{\"registry.example:5000\":{\"auth\":\"dTpw\"}}}\n"),
              std::string::npos) << b.calls();
    // Every work folder, the credentials with it, is gone.
    EXPECT_EQ(b.in_builder("ls -A /tmp/zarv-build"), "");
}

TEST(BuildsApi, CancelByIdAndAVanishedClientEndTheBuild) {
    Builds b;
    fs::path held = b.dir / "Dockerfile.held";
    write(held, "FROM busybox\nRUN sleep 600\n");
    // Looks for the RUN step's process inside the builder. The ps command line doesn't contain the
    // text, so it can't match itself.
    auto sleeping = [&] { return b.in_builder("ps -o args").find("sleep 600") != std::string::npos; };
    // Runs curl in the background, unlike Builds::build, so that the test can act while the build
    // is held.
    auto start = [&](const std::string& query) {
        return std::make_unique<testing_support::Child>(
            std::vector<std::string>{"/usr/bin/curl", "-sS", "--unix-socket", b.e.sock().string(), "-X", "POST", "--data-binary",
                                     "@" + held.string(), "http://zarv/build" + query},
            testing_support::EnvChanges{}, b.dir.path());
    };

    auto by_id = start("?buildid=b1&t=held:1");
    // The cancel has to wait for the build to be running: an unknown id gets 204 too, so one sent
    // too early would look fine and stop nothing.
    ASSERT_TRUE(Builds::poll(sleeping));
    auto cancel = b.curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "http://zarv/build/cancel?id=b1"});
    EXPECT_EQ(cancel.out, "204");
    ASSERT_TRUE(by_id->wait(120s));
    EXPECT_NE(by_id->out().find(R"({"error":"build cancelled","errorDetail":{"message":"build cancelled"}})"),
              std::string::npos) << by_id->out();
    // The client may have its answer before the process is gone, hence the poll. It must be gone
    // before the next build, because sleeping() can't tell the two builds apart.
    EXPECT_TRUE(Builds::poll([&] { return !sleeping(); }, 60s)) << b.in_builder("ps -o pid,ppid,stat,args");

    auto vanishing = start("?t=held:2");
    ASSERT_TRUE(Builds::poll(sleeping));
    // curl gets no chance to say goodbye; the kernel closes its socket, and that is all the daemon
    // can notice.
    vanishing->signal(SIGKILL);
    ASSERT_TRUE(vanishing->wait(30s));
    // With the client dead there is no answer to read, so the log shows how the build ended. The
    // file is reopened at each poll, and both texts must be on one line.
    auto cancelled_in_log = [&] {
        std::ifstream in(b.e.log());
        for (std::string line; std::getline(in, line);)
            if (line.find("\"build failed\"") != std::string::npos && line.find("build cancelled") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(Builds::poll(cancelled_in_log)) << testing_support::read_text(b.e.log());
    EXPECT_TRUE(Builds::poll([&] { return !sleeping(); }, 60s)) << b.in_builder("ps -o pid,ppid,stat,args");
    EXPECT_TRUE(Builds::poll([&] { return b.in_builder("ls -A /tmp/zarv-build").empty(); }));
    // A cancelled build leaves no image behind under its tag.
    EXPECT_EQ(b.e.docker({"image", "inspect", "held:1"}).status, 1);
}

// buildx's node create gets the builder's own container; an idle builder is paused, and the
// next build wakes it.
TEST(BuildsApi, BuildxNodeCreateAndTheIdlePause) {
    Builds b;
    // The saved setting, not the environment: the engine's own sleeper, which also pauses an idle
    // builder, then stays out of it.
    auto set = b.curl({"-X", "POST", "--data", R"({"idle_secs": 1})", "http://zarv/zarv/builder"});
    ASSERT_NE(set.out.find(R"("idle_secs":1)"), std::string::npos) << set.out << set.err;
    // Asks for an unprivileged container; the inspect further down shows that the builder is
    // privileged all the same.
    std::string body = R"({"Image":"moby/buildkit:buildx-stable-1","HostConfig":{"Privileged":false}})";
    auto create = [&] {
        return b.curl({"-w", " %{http_code}", "-X", "POST", "-H", "Content-Type: application/json", "--data", body,
                       "http://zarv/containers/create?name=/" + BUILDER});
    };
    auto made = create();
    // The match starts after the container's ID, which isn't known beforehand. The 201 is the
    // status that curl's -w appends to the body.
    EXPECT_NE(made.out.find(R"(,"Warnings":[]} 201)"), std::string::npos) << made.out << made.err;
    auto listed = b.e.docker({"ps", "-a", "--no-trunc", "--filter", "label=dev.zarv.builder", "--format", "{{.Names}} {{.Mounts}}"});
    EXPECT_EQ(listed.out, BUILDER + " " + BUILDER + "_state\n") << listed.err;
    EXPECT_EQ(b.e.docker({"inspect", "-f", "{{.HostConfig.Privileged}}", BUILDER}).out, "true\n");
    // Once it exists, the ordinary create answers.
    EXPECT_NE(create().out.find(" 409"), std::string::npos);
    // Started by hand, so the build below finds a running builder and must not report starting
    // one.
    ASSERT_EQ(b.e.docker({"start", BUILDER}).status, 0);
    // The configuration in the log shows that the builder has come up with it.
    EXPECT_TRUE(Builds::poll([&] { return b.e.docker({"logs", BUILDER}).out.find("maxUsedSpace = ") != std::string::npos; }));

    fs::path bare = b.dir / "Dockerfile";
    write(bare, "FROM busybox\nCMD [\"echo\", \"awake\"]\n");
    auto first = b.build(bare, "?t=idle:1");
    EXPECT_NE(first.out.find("Successfully tagged idle:1"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("Starting Zarv's builder"), std::string::npos) << first.out;
    auto paused = [&] { return b.e.docker({"inspect", "-f", "{{.State.Paused}}", BUILDER}).out == "true\n"; };
    // The second build may only be sent once the pause is seen, or it would find an awake builder
    // and prove nothing about waking.
    ASSERT_TRUE(Builds::poll(paused, 180s)) << testing_support::read_text(b.e.log());
    auto second = b.build(bare, "?t=idle:2");
    EXPECT_NE(second.out.find("Successfully tagged idle:2"), std::string::npos) << second.out;
    std::string log = testing_support::read_text(b.e.log());
    // Either of the two idle watchers may be the one that paused it: the builder's or the sleeper's.
    EXPECT_TRUE(log.find("builder idle, pausing it") != std::string::npos ||
                log.find("paused an idle BuildKit container") != std::string::npos)
        << log;
    EXPECT_EQ(log.find("builder did not pause"), std::string::npos) << log;
}

// The builder's image is pulled by its pinned digest; a registry that lacks it is named in the
// build's failure (here Debian's docker-registry on loopback stands in for the hub).
TEST(BuildsApi, TheBuilderImagePullFromARegistry) {
    // Declared before the engine, which needs its address at the start, and so destroyed after it.
    registry_test::Registry reg;
    // No images are loaded here, so the list at the end is empty only if the failed pull stored
    // nothing.
    Engine e(false, {{"ZARV_TEST_BUILDKIT_REGISTRY", reg.host()}});
    auto got = e.raw(post("/build", "FROM busybox\n"));
    EXPECT_NE(got.find("Pulling moby/buildkit:buildx-stable-1 for Zarv's builder"), std::string::npos) << got;
    // The expected text is put together from the daemon's own constant, so it follows a change of
    // the pinned digest.
    EXPECT_NE(got.find("{\"error\":\"pulling moby/buildkit:buildx-stable-1: manifest for " + reg.host() + "/" +
                       std::string(zarv::daemon::builder::PINNED) + " not found: manifest unknown\""),
              std::string::npos) << got;
    EXPECT_EQ(e.docker({"images", "-q"}).out, "");
}
