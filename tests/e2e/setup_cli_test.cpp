// `zarv setup` from an application bundle under a temporary system root and home folder: the docker
// tool, the launch agent's daemon, the system files and the uninstall, seen through the real docker CLI.
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "e2e/images_support.hpp"
#include "support/files.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

fs::path link_of(const fs::path& p) {
    std::error_code ec;
    return fs::read_symlink(p, ec);
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A release bundle of the built zarv in "/Applications" under a system root, and a home folder.
struct Machine {
    TempDir root;
    fs::path home = root / "home", sys = root / "sys";
    fs::path app = sys / "Applications" / "Zarv.app";
    fs::path exe = app / "Contents/MacOS/zarv";
    fs::path sock = home / ".zarv/run/docker.sock";
    // Ports of the container domains' fronts that no other test's daemon takes.
    std::string http = std::to_string(free_port()), https = std::to_string(free_port());

    explicit Machine(std::string_view bundle_id = "dev.zarv.app") {
        fs::create_directories(home);
        fs::create_directories(exe.parent_path());
        fs::create_directories(app / "Contents/Resources/bin");
        fs::create_directories(sys / "usr/local/bin");
        fs::create_directories(sys / "var/run");
        write_file(app / "Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                   "  <key>CFBundleIdentifier</key><string>" + std::string(bundle_id) + "</string>\n"
                   "  <key>CFBundleShortVersionString</key><string>0.1.17</string>\n</dict>\n</plist>\n");
        // The bundle's own copy: the executable's path is what the uninstall looks for.
        std::error_code ec;
        fs::create_hard_link(zarv_bin(), exe, ec);
        if (ec) fs::copy_file(zarv_bin(), exe);
        std::string docker = run({"/bin/sh", "-c", "command -v docker"}).out;
        fs::create_symlink(docker.substr(0, docker.find('\n')), app / "Contents/Resources/bin/docker");
    }
    ~Machine() {
        // Whatever a failed test left: the agent's daemon must not outlive the folder.
        if (fs::exists(home / "Library/LaunchAgents")) zarv({"setup", "--uninstall"});
    }
    EnvChanges env() const {
        return {{"HOME", home.string()},          {"ZARV_SYSROOT", sys.string()}, {"DOCKER_CONFIG", std::nullopt},
                {"DOCKER_HOST", std::nullopt},    {"DOCKER_CONTEXT", std::nullopt}, {"ZARV_SOCKET", std::nullopt},
                {"ZARV_DATA_DIR", std::nullopt}, {"ZDOTDIR", std::nullopt},       {"KUBECONFIG", std::nullopt},
                {"ZARV_LOG", "debug"},            {"ZARV_HTTP_PORT", http},       {"ZARV_HTTPS_PORT", https}};
    }
    Exit zarv(std::vector<std::string> args) const {
        args.insert(args.begin(), exe.string());
        return run(args, env(), {}, 120s);
    }
    Exit docker(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/usr/bin/env", "docker"});
        return run(args, env(), {}, 120s);
    }
    bool daemon_answers() const {
        return run({"/usr/bin/curl", "-sS", "--unix-socket", sock.string(), "http://x/_ping"}, {}, {}, 10s).out == "OK";
    }
    // Every file of the places setup writes, by content (links by target), to compare two runs.
    std::map<std::string, std::string> written() const {
        std::map<std::string, std::string> out;
        auto add = [&](const fs::path& top) {
            if (!fs::exists(fs::symlink_status(top))) return;
            auto one = [&](const fs::path& p) {
                if (fs::is_symlink(fs::symlink_status(p))) out[p.string()] = "-> " + fs::read_symlink(p).string();
                else if (fs::is_regular_file(p)) out[p.string()] = read_text(p);
            };
            one(top);
            if (fs::is_directory(fs::symlink_status(top)))
                for (auto& e : fs::recursive_directory_iterator(top)) one(e.path());
        };
        for (auto name : {".docker", ".zarv/bin", "Library/LaunchAgents", ".profile", ".bashrc", ".bash_profile",
                          ".zshrc", ".zprofile", ".config/fish", ".testcontainers.properties"})
            add(home / name);
        for (auto name : {"usr/local/bin", "etc/resolver", "var/run/docker.sock", "Library/LaunchDaemons"})
            add(sys / name);
        return out;
    }
};

TEST(SetupCli, WiresTheDockerToolAndTheSystemToTheEngineAndTheUninstallTakesItAllBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "the launch agent's daemon needs root";
    Machine m;
    Exit first = m.zarv({"setup"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "docker context `zarv` \u2192 unix://" + m.sock.string())) << first.out;
    EXPECT_TRUE(contains(first.out, "zarv daemon starts at login (" +
                                        (m.home / "Library/LaunchAgents/dev.zarv.daemon.plist").string() + ")"))
        << first.out;
    ASSERT_TRUE(eventually([&] { return m.daemon_answers(); }, 60s)) << "the launch agent's daemon did not start";

    // The ordinary docker tool finds the engine by its context, and through the command links.
    EXPECT_TRUE(contains(m.docker({"context", "ls", "--format", "{{.Name}}"}).out, "zarv\n"));
    Exit version = m.docker({"--context", "zarv", "version", "--format", "{{.Server.APIVersion}}"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "1.47\n");
    Exit linked = run({(m.home / ".zarv/bin/docker").string(), "--context", "zarv", "info", "--format", "{{.Name}}"},
                      m.env());
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(contains(read_text(m.home / ".bash_profile"), "$HOME/.zarv/bin"));
    EXPECT_EQ(link_of(m.sys / "usr/local/bin/zarv"), m.home / ".zarv/bin/zarv");

    // The system files, behind the administrator prompt (root here runs it in place).
    fs::path resolver = m.sys / "etc/resolver/zarv.internal";
    EXPECT_TRUE(contains(read_text(resolver), "port 53535\n")) << first.out;
    EXPECT_EQ(link_of(m.sys / "var/run/docker.sock"), m.sock) << first.out;
    EXPECT_TRUE(contains(first.out, "/var/run/docker.sock \u2192 Zarv")) << first.out;

    // A second run rewrites nothing, and the daemon it restarts now names the local domain.
    auto before = m.written();
    Exit second = m.zarv({"setup"});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(m.written(), before);
    EXPECT_TRUE(contains(second.out, "containers answer at http://<name>.zarv.internal")) << second.out;
    ASSERT_TRUE(eventually([&] { return m.daemon_answers(); }, 60s));
    EXPECT_TRUE(eventually([&] { return contains(read_text(m.home / ".zarv/logs/daemon.log"),
                                                 "container domains on http://<name>.zarv.internal"); },
                           30s));

    // --use makes the context docker's current one: plain `docker` reaches the engine.
    ASSERT_EQ(m.zarv({"setup", "--use", "--no-agent", "--no-domains"}).status, 0);
    EXPECT_EQ(m.docker({"version", "--format", "{{.Server.APIVersion}}"}).out, "1.47\n");

    // A process of this bundle that ignores TERM is killed; another user's of the same name lives.
    Child stubborn({"/bin/bash", "-c", "trap '' TERM; exec -a " + m.exe.string() + " sleep 600"}, {}, m.root.path());
    Child other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c",
                 "exec -a " + m.exe.string() + " sleep 600"},
                {}, m.root.path());
    ASSERT_TRUE(eventually([&] { return contains(read_text("/proc/" + std::to_string(other.pid()) + "/cmdline"),
                                                 m.exe.string()) &&
                                        contains(read_text("/proc/" + std::to_string(stubborn.pid()) + "/cmdline"),
                                                 m.exe.string()); },
                           10s));
    Exit gone = m.zarv({"setup", "--uninstall"});
    ASSERT_EQ(gone.status, 0) << gone.out << gone.err;
    EXPECT_TRUE(stubborn.wait(1s).has_value());
    EXPECT_FALSE(other.wait(0ms).has_value()) << "another user's process was signalled";
    other.signal(SIGKILL);
    EXPECT_FALSE(m.daemon_answers());
    for (auto line : {"removed the LaunchAgent", "removed docker context `zarv`", "removed ~/.zarv/bin from shell profiles",
                      "removed *.zarv.internal", "removed /var/run/docker.sock",
                      "Zarv's data stays in ~/Library/Application Support/Zarv"})
        EXPECT_TRUE(contains(gone.out, line)) << line << "\n" << gone.out;
    for (auto& [path, _] : before) {
        // docker's own file and the shell profiles stay, without our lines
        if (path.ends_with("config.json") || path.find("/home/.z") != std::string::npos ||
            path.ends_with("/.bash_profile"))
            continue;
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    EXPECT_FALSE(contains(read_text(m.home / ".docker/config.json"), "zarv"));
    EXPECT_FALSE(contains(read_text(m.home / ".bash_profile"), ".zarv/bin"));
}

// The development build leaves what belongs to the installed app alone, and the first option of
// precedence decides the run.
TEST(SetupCli, TheDevelopmentFlavourRefusesTheInstalledAppsPlaces) {
    Machine m("dev.zarv.app.dev");
    for (auto [option, text] : {std::pair{"--domains", "zarv: *.zarv.internal belongs to the installed Zarv, not Zarv Dev\n"},
                                std::pair{"--docker-socket",
                                          "zarv: /var/run/docker.sock belongs to the installed Zarv, not Zarv Dev\n"}}) {
        Exit refused = m.zarv({"setup", option, "--use"});
        EXPECT_EQ(refused.status, 1) << option;
        EXPECT_EQ(refused.err, text);
    }
    EXPECT_FALSE(fs::exists(m.home / ".docker"));

    Exit made = m.zarv({"setup", "--use", "--no-agent"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(contains(made.out, "docker context `zarv-dev` \u2192 unix://" +
                                       (m.home / ".zarv-dev/run/docker.sock").string()))
        << made.out;
    EXPECT_FALSE(contains(read_text(m.home / ".docker/config.json"), "currentContext"));
    EXPECT_FALSE(fs::exists(m.home / ".testcontainers.properties"));
    EXPECT_FALSE(fs::exists(m.sys / "etc/resolver"));

    Exit gone = m.zarv({"setup", "--domains", "--uninstall"});
    ASSERT_EQ(gone.status, 0) << gone.err;
    EXPECT_TRUE(contains(gone.out, "removed docker context `zarv-dev`")) << gone.out;
    EXPECT_TRUE(contains(gone.out, "Zarv Dev's data stays in ~/Library/Application Support/Zarv Dev")) << gone.out;
}

// What the program relies on of the docker tool, run with an engine's context on every call.
TEST(SetupCli, TheDockerToolKeepsItsContractWithTheEngine) {
    images_e2e::Daemon d;
    TempDir sys;
    EnvChanges env{{"HOME", d.home().string()}, {"ZARV_SYSROOT", sys.path().string()}, {"DOCKER_CONFIG", std::nullopt},
                   {"DOCKER_HOST", std::nullopt}, {"DOCKER_CONTEXT", std::nullopt}};
    Exit setup = run({zarv_bin(), "setup", "--no-agent", "--no-domains"}, env);
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    auto docker = [&](std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {"/usr/bin/env", "docker", "--context", "zarv"});
        return run(args, env, input, 120s);
    };
    const auto& box = images_e2e::busybox();
    ASSERT_EQ(docker({"load", "-q"}, read_text(box.docker_archive)).status, 0);
    ASSERT_EQ(docker({"volume", "create", "kept"}).status, 0);
    ASSERT_EQ(docker({"network", "create", "net1"}).status, 0);
    ASSERT_EQ(docker({"create", "--name", "c1", "busybox:latest", "true"}).status, 0);

    // One JSON object per line, with the members the import reads.
    auto objects = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--format", "{{json .}}"});
        Exit e = docker(args);
        EXPECT_EQ(e.status, 0) << e.err;
        std::vector<nlohmann::json> out;
        for (auto line : util::lines(e.out)) out.push_back(nlohmann::json::parse(line));
        return out;
    };
    auto images = objects({"image", "ls"});
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]["Repository"], "busybox");
    EXPECT_EQ(images[0]["Tag"], "latest");
    EXPECT_TRUE(images[0]["Size"].is_string());
    auto volumes = objects({"volume", "ls"});
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]["Name"], "kept");
    auto containers = objects({"ps", "-a"});
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_EQ(containers[0]["Names"], "c1");
    EXPECT_EQ(containers[0]["State"], "created");

    Exit inspect = docker({"inspect", "--type", "container", "--format", "{{json .}}", "c1"});
    EXPECT_EQ(nlohmann::json::parse(inspect.out)["Name"], "/c1");
    EXPECT_NE(docker({"inspect", "--type", "container", "--format", "{{json .}}", "nothing"}).status, 0);
    EXPECT_TRUE(nlohmann::json::parse(docker({"image", "inspect", "--format", "{{json .Id}}", "busybox"}).out)
                    .get<std::string>()
                    .starts_with("sha256:"));
    Exit missing = docker({"image", "inspect", "nothing:here"});
    EXPECT_NE(missing.status, 0);
    EXPECT_FALSE(missing.err.empty());

    // An image saved by one call loads back through another's standard input.
    Exit saved = docker({"save", "busybox:latest"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    ASSERT_EQ(docker({"rm", "c1"}).status, 0);
    ASSERT_EQ(docker({"rmi", "busybox:latest"}).status, 0);
    Exit loaded = docker({"load", "-q"}, saved.out);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(docker({"image", "inspect", "busybox:latest"}).status, 0);

    // A container's streams are the tool's, and its status is the tool's.
    Exit tar = docker({"run", "--rm", "-i", "-v", "kept:/v", "busybox:latest", "sh", "-c", "cat > /v/f && tar -cf - -C /v f"},
                      "hello");
    EXPECT_EQ(tar.status, 0) << tar.err;
    EXPECT_TRUE(contains(tar.out, "hello"));
    for (auto net : {"none", "bridge"})
        EXPECT_EQ(docker({"run", "--rm", "--network", net, "busybox:latest", "true"}).status, 0) << net;
    EXPECT_EQ(docker({"run", "--rm", "busybox:latest", "sh", "-c", "exit 7"}).status, 7);
    EXPECT_TRUE(objects({"ps", "-a"}).empty()) << "a --rm container stayed";
}

}  // namespace
