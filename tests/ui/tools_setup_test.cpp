// The app's docker tools setup against a loopback HTTPS host with a test CA: what it installs, what the
// page hears, and a corrupted download refused with its checksum.
#include "ui/app/tools_setup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "api_support.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/tar.hpp"
#include "ui/app_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::EnvGuard;
using testing_support::sha256_hex;

const std::string DOCKER_PATH = "/linux/static/stable/x86_64/docker-29.9.2.tgz";
const std::string COMPOSE_PATH = "/docker/compose/releases/download/v5.6.1/docker-compose-linux-x86_64";
const std::string BUILDX_PATH = "/docker/buildx/releases/download/v0.38.1/buildx-v0.38.1.linux-amd64";
const std::string TOOL_SH = "#!/bin/sh\nexit 0\n";

TEST(ToolsSetup, InstallsFromTheHostAndRefusesACorruptedFile) {
    api_support::Engine engine;
    testing_support::TempDir tmp;
    testing_support::HttpsServer server(tmp.path());
    EnvGuard sock("ZARV_SOCKET", engine.sock().string());
    EnvGuard data("ZARV_DATA_DIR", (tmp / "data").string());
    EnvGuard ca("ZARV_TOOLS_CA", server.ca().string());
    EnvGuard path("PATH", (tmp / "nobin").string());  // the installed docker is the one the builder step finds
    auto gz = testing_support::run({"/usr/bin/gzip", "-nc"}, {},
                                   testing_support::make_tar({{"docker", '5'}, {"docker/docker", '0', TOOL_SH, 0755}}));
    ASSERT_EQ(gz.status, 0);
    zarv::tools::Sources sources{server.base(), server.base(), {sha256_hex(gz.out), sha256_hex(TOOL_SH), sha256_hex(TOOL_SH)}};
    server.set(DOCKER_PATH, {200, gz.out});
    server.set(COMPOSE_PATH, {200, TOOL_SH + "corrupted"});
    server.set(BUILDX_PATH, {200, TOOL_SH});
    fs::path cli = tmp / "data/cli";

    app_support::Events events;
    zarv::ui::setup_tools_with(sources);
    auto failed = events.wait("tools", [](const json& e) { return e.value("state", "") != "downloading"; });
    EXPECT_EQ(failed.value("state", ""), "error");
    EXPECT_NE(failed.value("error", "").find("checksum"), std::string::npos) << failed.dump();
    EXPECT_TRUE(fs::is_regular_file(cli / "docker"));
    EXPECT_FALSE(fs::exists(cli / "cli-plugins/docker-compose"));

    server.set(COMPOSE_PATH, {200, TOOL_SH});
    events.from(events.mark());
    zarv::ui::setup_tools_with(sources);
    auto done = events.wait("tools", [](const json& e) { return e.value("state", "") != "downloading"; });
    EXPECT_EQ(done, (json{{"state", "done"}, {"type", "tools"}}));
    auto first = events.wait("tools");
    EXPECT_EQ(first, (json{{"count", 3}, {"file", "docker"}, {"index", 1}, {"pct", 100}, {"state", "downloading"}, {"type", "tools"}}));
    for (const char* f : {"docker", "cli-plugins/docker-compose", "cli-plugins/docker-buildx"}) {
        struct stat st{};
        ASSERT_EQ(::stat((cli / f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << f;
    }
}

// Another docker counts wherever PATH names one, executable or not; the Mac's folders count under the
// system root, where a link to nothing is no docker.
TEST(ToolsSetup, OtherDockerOnPathOrInTheMacsFolders) {
    testing_support::TempDir tmp;
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "root/usr/local/bin");
    EnvGuard root("ZARV_SYSROOT", (tmp / "root").string());
    EnvGuard home("HOME", (tmp / "home").string());
    EnvGuard path("PATH", (tmp / "nobin").string() + ":" + (tmp / "bin").string());
    EXPECT_FALSE(zarv::ui::other_docker_cli());
    fs::create_symlink(tmp / "gone", tmp / "root/usr/local/bin/docker");
    EXPECT_FALSE(zarv::ui::other_docker_cli());
    testing_support::write_file(tmp / "bin/docker", "not executable");
    EXPECT_TRUE(zarv::ui::other_docker_cli());
}

}  // namespace
