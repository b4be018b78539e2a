// The engine process through the real binary: start, single engine, socket, pass-through, stop.
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// Runs the real binary in a temporary home and judges it from outside, by exit codes, file modes,
// answers on the Unix socket and the JSON lines of its log. The Daemon fixture derives the paths
// and environment from that home, and start() returns a child once the log shows it ready or it
// has exited. PassThrough puts a fake docker script in front, which prints the arguments and
// variables it receives. Daemons started one after another in a test append to the same log, so
// tests count messages or look for their own.
std::vector<nlohmann::json> log_lines(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

// A log that does not exist yet counts as zero, so this can be called before the first daemon has
// run.
std::size_t count_msg(const fs::path& file, const std::string& msg) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    std::size_t n = 0;
    for (const auto& l : log_lines(file))
        if (l["msg"] == msg) ++n;
    return n;
}

bool has_msg(const fs::path& file, const std::string& msg) { return count_msg(file, msg) > 0; }

// A daemon in a private HOME; killed hard when the test ends without stopping it.
class Daemon : public ::testing::Test {
protected:
    TempDir home;
    fs::path state() const { return home.path() / ".zarv"; }
    fs::path sock() const { return state() / "run/docker.sock"; }
    fs::path log() const { return state() / "logs/daemon.log"; }
    // Drops the settings of the calling shell that could lead the binary to another engine or data
    // folder. The extras are applied last and win: a test that passes DOCKER_CONTEXT gets its
    // value in place of the removal.
    EnvChanges env(EnvChanges extra = {}) const {
        EnvChanges e{{"HOME", home.path().string()}, {"ZARV_SOCKET", std::nullopt}, {"ZARV_DATA_DIR", std::nullopt},
                     {"ZARV_LOG", std::nullopt}, {"DOCKER_HOST", std::nullopt}, {"DOCKER_CONTEXT", std::nullopt}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // Waits for this daemon's own "engine ready", not one an earlier daemon logged.
    std::unique_ptr<Child> start(EnvChanges extra = {}) {
        // Must be taken before the launch. After an earlier daemon in the same home the count is
        // already 1, and the wait below ends at 2.
        std::size_t before = count_msg(log(), "engine ready");
        auto c = std::make_unique<Child>(std::vector<std::string>{zarv_bin(), "daemon"}, env(extra), home.path());
        // An early exit ends the wait too, so a daemon that refuses to start does not use up the
        // whole timeout. A returned child may therefore be dead already.
        EXPECT_TRUE(eventually([&] { return count_msg(log(), "engine ready") > before || c->wait(0ms); }));
        return c;
    }
    Exit curl(const std::string& path) {
        // The host name x is only there to complete the URL; curl connects to the socket file.
        return run({"/usr/bin/curl", "-sS", "--unix-socket", sock().string(), "http://x" + path});
    }
};

TEST_F(Daemon, StartsServesAndStopsCleanly) {
    auto d = start();
    // Tells a ready daemon from one that exited, since start() returns in both cases.
    ASSERT_FALSE(d->wait(0ms)) << d->err();

    struct stat st;
    ASSERT_EQ(::stat(sock().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Without a socket group only the owner may connect.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(state().c_str(), &st), 0);
    EXPECT_EQ(::stat((state() / "logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(::stat(log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(curl("/_ping").out, "OK");
    // The container-files server is up beside the API socket.
    ASSERT_EQ(::stat((state() / "files/nfs.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    auto version = nlohmann::json::parse(curl("/v1.47/version").out);
    EXPECT_EQ(version["Version"], zarv::version::text());
    EXPECT_EQ(version["ApiVersion"], "1.47");
    auto unknown = curl("/swarm");
    EXPECT_EQ(nlohmann::json::parse(unknown.out)["message"], "Zarv does not support GET /swarm yet");

    for (const auto& l : log_lines(log())) {
        if (l["msg"] != "engine ready") continue;
        EXPECT_EQ(l["fields"]["version"], zarv::version::text());
        EXPECT_EQ(l["fields"]["socket"], "unix://" + sock().string());
        // The duration is logged as a string; stoll throws when it does not begin with a number.
        EXPECT_NO_THROW((void)std::stoll(l["fields"]["ms"].get<std::string>()));
    }

    d->signal(SIGTERM);
    auto status = d->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(fs::exists(sock()));
    bool found = false;
    for (const auto& l : log_lines(log()))
        if (l["msg"] == "engine shutting down") {
            found = true;
            // SIGTERM is signal 15, logged as text.
            EXPECT_EQ(l["fields"]["signal"], "15");
            EXPECT_EQ(l["part"], "daemon");
        }
    EXPECT_TRUE(found);
}

TEST_F(Daemon, SecondEngineLeavesTheFirstAlone) {
    auto d = start();
    auto second = run({zarv_bin(), "daemon"}, env());
    // Finding an engine already there counts as success, so the second process exits with 0 and
    // not an error.
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(curl("/_ping").out, "OK");
    int already = 0;
    for (const auto& l : log_lines(log()))
        if (l["msg"] == "engine already running") {
            ++already;
            EXPECT_EQ(l["fields"]["socket"], sock().string());
        }
    EXPECT_EQ(already, 1);
}

TEST_F(Daemon, TwoStartedTogetherServeOnce) {
    std::vector<std::unique_ptr<Child>> ds;
    TempDir logs1, logs2;
    // Both children get the same HOME and so compete for one socket path.
    ds.push_back(std::make_unique<Child>(std::vector<std::string>{zarv_bin(), "daemon"}, env(), logs1.path()));
    ds.push_back(std::make_unique<Child>(std::vector<std::string>{zarv_bin(), "daemon"}, env(), logs2.path()));
    // Exactly one exits at once with success; the other serves.
    ASSERT_TRUE(eventually([&] { return ds[0]->wait(0ms) || ds[1]->wait(0ms); }));
    // The index of the one that exited; 1 - gone is then the other. If the second exited, gone is
    // 1 and ds[0] is the survivor.
    int gone = ds[0]->wait(0ms) ? 0 : 1;
    EXPECT_EQ(*ds[gone]->wait(0ms), 0);
    // The loser can exit before the winner is ready, so readiness is waited for separately.
    ASSERT_TRUE(eventually([&] { return has_msg(log(), "engine ready"); }));
    EXPECT_FALSE(ds[1 - gone]->wait(200ms));
    EXPECT_EQ(curl("/_ping").out, "OK");
}

TEST_F(Daemon, StaleSocketIsReplacedButOtherFilesAreNot) {
    fs::create_directories(sock().parent_path());
    {
        // A socket file that no engine answers on, as a killed daemon leaves it.
        auto d = start();
        // SIGKILL cannot be caught, so the daemon has no chance to remove its socket file.
        d->signal(SIGKILL);
        d->wait(5s);
        ASSERT_TRUE(fs::exists(sock()));
    }
    auto d = start();
    EXPECT_EQ(curl("/_ping").out, "OK");
    d->signal(SIGTERM);
    // The clean stop removes the socket, which frees the path for the plain file written next.
    d->wait(10s);

    { std::ofstream(sock()) << "not a socket"; }
    auto refused = run({zarv_bin(), "daemon"}, env());
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, ::testing::HasSubstr("exists and is not a socket"));
    // The refusal must leave the user's file as it was.
    EXPECT_EQ(read_text(sock()), "not a socket");
}

TEST_F(Daemon, UnknownSocketGroupFails) {
    auto r = run({zarv_bin(), "daemon"}, env({{"ZARV_SOCKET_GROUP", "zarv-no-such-group"}}));
    EXPECT_EQ(r.status, 1);
    // The engine echoes its captured stderr with a time in front.
    EXPECT_THAT(r.err, ::testing::HasSubstr("zarv: no group zarv-no-such-group\n"));
}

TEST_F(Daemon, SocketGroupGivesGroupAccess) {
    auto d = start({{"ZARV_SOCKET_GROUP", "daemon"}});
    struct stat st;
    ASSERT_EQ(::stat(sock().c_str(), &st), 0);
    // Naming a group widens the mode from 0600 to 0660.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, 1u);  // "daemon" is gid 1 on Debian
}

// The docker CLI against our engine: `zarv version` prints the client's and the server's sections.
TEST_F(Daemon, DockerPassThroughReachesThisEngine) {
    auto d = start();
    // The caller's docker context must not draw the command away from this engine.
    auto r = run({zarv_bin(), "version"}, env({{"DOCKER_CONTEXT", "some-other-context"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Client:"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("Server: Zarv"));
    EXPECT_THAT(r.out, ::testing::HasSubstr(std::string(zarv::version::text())));
    EXPECT_EQ(r.err, "");
}

// A stand-in docker that shows what it was given.
class PassThrough : public Daemon {
protected:
    TempDir bin;
    void SetUp() override {
        std::ofstream f(bin / "docker");
        // The form ${NAME-unset} prints "unset" only for a variable that is not set at all, so an
        // empty one would show. Exit code 7 is neither success nor the binary's own failure code
        // 1, so it can be traced to this script.
        f << "#!/bin/sh\necho \"args=$*\"\necho \"host=$DOCKER_HOST\"\necho \"context=${DOCKER_CONTEXT-unset}\"\n"
             "echo \"builder=${BUILDX_BUILDER-unset}\"\nexit 7\n";
        // Closed before use: the text has to be on disk, and Linux refuses to execute a file still
        // open for writing.
        f.close();
        fs::permissions(bin / "docker", fs::perms::owner_all);
    }
    EnvChanges cli_env(EnvChanges extra = {}) {
        // The fake tool's folder comes first, so it is found before an installed docker. This
        // overwrites a PATH passed in by the caller.
        extra["PATH"] = bin.path().string() + ":/usr/bin:/bin";
        extra["ZARV_DATA_DIR"] = (home / "data").string();
        return env(extra);
    }
};

TEST_F(PassThrough, EnvironmentAndExitStatusOfTheDockerTool) {
    auto d = start();
    fs::create_directories(home.path() / ".docker/buildx/instances");
    // The builder's instance file is what the expected builder=zarv-build below rests on; its name
    // is the builder's name.
    std::ofstream(home.path() / ".docker/buildx/instances/zarv-build") << "{}";

    auto r = run({zarv_bin(), "ps", "-a"}, cli_env({{"DOCKER_CONTEXT", "other"}}));
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "args=ps -a\nhost=unix://" + sock().string() + "\ncontext=unset\nbuilder=zarv-build\n");

    // A builder the user has chosen is passed on, unlike the context above.
    auto kept = run({zarv_bin(), "build", "."}, cli_env({{"BUILDX_BUILDER", "mine"}}));
    EXPECT_THAT(kept.out, ::testing::HasSubstr("builder=mine\n"));
}

TEST_F(PassThrough, ReportsAMissingEngineOrTool) {
    auto no_engine = run({zarv_bin(), "ps"}, cli_env());
    EXPECT_EQ(no_engine.status, 1);
    EXPECT_EQ(no_engine.err, "zarv: Zarv isn't running. Open Zarv, or start it with `zarv daemon`\n");

    // Uses env() because cli_env() would replace the PATH. No daemon runs here either, so the
    // missing tool is reported ahead of the missing engine.
    auto no_tool = run({zarv_bin(), "ps"}, env({{"PATH", "/nonexistent"}, {"ZARV_DATA_DIR", (home / "data").string()}}));
    EXPECT_EQ(no_tool.status, 1);
    EXPECT_EQ(no_tool.err, "zarv: no docker CLI found; open Zarv once to set it up\n");
}

}  // namespace
