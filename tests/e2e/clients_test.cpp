// Docker clients no one here wrote, against a real daemon: Debian's docker-compose, the Python
// docker SDK, and the npm packages dockerode and testcontainers (their scripts are in
// tests/clients/). Each runs in a network namespace of its own.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "api_support.hpp"
#include "support/guest_setup.hpp"
#include "support/net.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
using api_support::Engine;
using testing_support::EnvChanges;
using testing_support::Exit;
using namespace std::chrono_literals;

const fs::path clients = fs::path(ZARV_SOURCE_DIR) / "tests" / "clients";

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

std::string show(const Exit& r) { return fmt::format("exit {}\n--- out\n{}\n--- err\n{}", r.status, r.out, r.err); }

EnvChanges client_env(const Engine& e) {
    return {{"DOCKER_HOST", "unix://" + e.sock().string()}, {"DOCKER_CONTEXT", std::nullopt}, {"DOCKER_TLS_VERIFY", std::nullopt},
            {"DOCKER_CERT_PATH", std::nullopt}};
}

// The npm packages of tests/clients/node, installed with `npm ci` into the build folder once per
// lock file (test programs running at once take turns). Call it before leaving the host's network.
fs::path node_modules() {
    fs::path dir = fs::path(ZARV_BINARY_DIR) / "clients-node";
    fs::path src = clients / "node";
    fs::create_directories(dir);
    util::UniqueFd lock(::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
    EXPECT_EQ(::flock(lock.get(), LOCK_EX), 0);
    std::string wanted = testing_support::read_text(src / "package-lock.json");
    if (testing_support::read_text(dir / "installed-lock.json") != wanted || !fs::exists(dir / "node_modules")) {
        for (const char* f : {"package.json", "package-lock.json"})
            fs::copy_file(src / f, dir / f, fs::copy_options::overwrite_existing);
        auto ci = testing_support::run({"/usr/bin/env", "npm", "ci", "--prefix", dir.string(), "--no-audit", "--no-fund",
                                        "--ignore-scripts", "--loglevel=error"},
                                       {}, {}, 600s);
        EXPECT_EQ(ci.status, 0) << show(ci);
        if (ci.status == 0) fs::copy_file(src / "package-lock.json", dir / "installed-lock.json", fs::copy_options::overwrite_existing);
    }
    return dir / "node_modules";
}

// `node --test` of one file of tests/clients/node against the engine.
void node_test(const std::string& file, const Engine& e, const fs::path& modules, EnvChanges extra = {}) {
    // The client's configuration and temporary files (testcontainers leaves a lock file) in a folder of the test's.
    testing_support::TempDir config;
    EnvChanges env = client_env(e);
    env["NODE_PATH"] = modules.string();
    env["DOCKER_CONFIG"] = config.path().string();
    env["TMPDIR"] = config.path().string();
    env["TESTCONTAINERS_RYUK_DISABLED"] = "true";
    env["TESTCONTAINERS_HOST_OVERRIDE"] = "127.0.0.1";
    for (auto& [k, v] : extra) env[k] = v;
    auto r = testing_support::run({"/usr/bin/env", "node", "--test", "--test-reporter=spec", (clients / "node" / file).string()}, env, {}, 300s);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out.find("ℹ pass 0\n"), std::string::npos) << show(r);
}

TEST(Clients, ComposeUpScaleRestartLogsExecDown) {
    ASSERT_TRUE(fs::exists("/usr/bin/docker-compose")) << "scripts/setup installs Debian's docker-compose";
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    Engine e(true);
    fs::path file = clients / "compose" / "docker-compose.yml";
    testing_support::TempDir config;
    // As users run it: `exec` goes through the docker CLI, everything else through its own SDK.
    auto compose = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/docker-compose", "--ansi", "never", "-p", "zc", "-f", file.string(),
                                         "--project-directory", file.parent_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        EnvChanges env = client_env(e);
        env["DOCKER_CONFIG"] = config.path().string();
        return testing_support::run(argv, env, {}, 180s);
    };
    auto ids = [&] { return lines(e.docker({"ps", "-aq", "--no-trunc", "--filter", "label=com.docker.compose.project=zc"}).out); };
    // Each compose command takes a second to start: waits poll through the docker CLI.
    auto fetched = [&] { return count(e.docker({"logs", "zc_client_1"}).out, "fetched "); };
    auto hostname = [&](const std::string& c) { return e.docker({"inspect", "-f", "{{.Config.Hostname}}", c}).out; };
    auto started = [&](const std::string& c) { return e.docker({"inspect", "-f", "{{.State.StartedAt}}", c}).out; };

    auto up = compose({"up", "-d"});
    ASSERT_EQ(up.status, 0) << show(up);
    EXPECT_TRUE(testing_support::eventually([&] { return fetched() == 1; }, 60s)) << show(compose({"logs", "--no-color"}));
    auto first = ids();
    EXPECT_EQ(first.size(), 2u);

    auto again = compose({"up", "-d"});
    EXPECT_EQ(again.status, 0) << show(again);
    EXPECT_EQ(count(again.err, "is up-to-date"), 2u) << show(again);
    EXPECT_EQ(again.err.find("Creating"), std::string::npos) << show(again);
    EXPECT_EQ(again.err.find("Recreating"), std::string::npos) << show(again);
    EXPECT_EQ(ids(), first);

    auto scale = compose({"up", "-d", "--scale", "web=2"});
    EXPECT_EQ(scale.status, 0) << show(scale);
    EXPECT_EQ(lines(compose({"ps", "-q", "web"}).out).size(), 2u);
    auto now = ids();
    EXPECT_EQ(now.size(), 3u);
    EXPECT_TRUE(std::includes(now.begin(), now.end(), first.begin(), first.end())) << "scaling up keeps the running containers";

    // The client reaches each web by its container name, and one of them by the service's name.
    std::vector<std::string> webs;
    for (const char* name : {"zc_web_1", "zc_web_2"}) {
        auto got = compose({"exec", "-T", "client", "wget", "-q", "-O", "-", fmt::format("http://{}/", name)});
        EXPECT_EQ(got.status, 0) << show(got);
        EXPECT_EQ(got.out, hostname(name)) << name;
        webs.push_back(got.out);
    }
    auto by_service = compose({"exec", "-T", "client", "wget", "-q", "-O", "-", "http://web/"});
    EXPECT_EQ(by_service.status, 0) << show(by_service);
    EXPECT_TRUE(std::find(webs.begin(), webs.end(), by_service.out) != webs.end()) << by_service.out;
    auto code = compose({"exec", "-T", "web", "sh", "-c", "echo on-out; echo on-err >&2; exit 3"});
    EXPECT_EQ(code.status, 3) << show(code);
    EXPECT_EQ(code.out, "on-out\n");
    EXPECT_NE(code.err.find("on-err\n"), std::string::npos) << code.err;

    std::string web_started = started("zc_web_1"), client_started = started("zc_client_1");
    auto restart = compose({"restart"});
    EXPECT_EQ(restart.status, 0) << show(restart);
    EXPECT_NE(started("zc_web_1"), web_started);
    EXPECT_NE(started("zc_client_1"), client_started);
    EXPECT_EQ(ids(), now) << "restart keeps the containers";
    // The client fetches again after its restart, and its log keeps the first run's line.
    EXPECT_TRUE(testing_support::eventually([&] { return fetched() == 2; }, 60s)) << show(compose({"logs", "--no-color"}));
    auto logs = compose({"logs", "--no-color", "client"});
    EXPECT_EQ(logs.status, 0) << show(logs);
    EXPECT_EQ(count(logs.out, "client_1  | fetched "), 2u) << show(logs);
    // Both webs share the volume: one line per start (up, scale, and the restart of each).
    auto starts = compose({"exec", "-T", "web", "cat", "/data/starts"});
    EXPECT_EQ(starts.status, 0) << show(starts);
    EXPECT_EQ(count(starts.out, "\n"), 4u) << starts.out;

    auto down = compose({"down", "-v"});
    EXPECT_EQ(down.status, 0) << show(down);
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(e.docker({"network", "ls"}).out.find("zc_default"), std::string::npos);
    EXPECT_EQ(e.docker({"volume", "ls", "-q"}).out.find("zc_data"), std::string::npos);
}

TEST(Clients, DockerPyExecArchivesAndInspect) {
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    Engine e(true);
    testing_support::TempDir host;
    // The SDK on PATH where it has one, else Debian's (installed with docker-compose).
    std::string python = testing_support::run({"/usr/bin/env", "python3", "-c", "import docker"}).status == 0 ? "python3" : "/usr/bin/python3";
    EnvChanges env = client_env(e);
    env["HOST_DIR"] = host.path().string();
    env["PORT"] = std::to_string(testing_support::free_port());
    auto r = testing_support::run({"/usr/bin/env", python, (clients / "docker_py_check.py").string(), "-v"}, env, {}, 300s);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.err.find("Ran 0 tests"), std::string::npos) << show(r);
}

TEST(Clients, DockerodeLoadRunExec) {
    fs::path modules = node_modules();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    Engine e(false);
    node_test("dockerode.test.js", e, modules, {{"BUSYBOX_TAR", testing_support::busybox_archive().string()}});
}

TEST(Clients, TestcontainersPortWaitExecCopyAlias) {
    fs::path modules = node_modules();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(testing_support::private_network());
    Engine e(true);
    node_test("testcontainers.test.js", e, modules);
}

}  // namespace
