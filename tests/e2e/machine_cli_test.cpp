// `zarv machine` against a real daemon: a Debian machine from a registry standing in for the hub,
// entered through the docker tool's "zarv" context by a user who is not root.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/images_support.hpp"
#include "support/process.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The Debian fixture image, made once per build folder.
fs::path debian_layout() {
    static const fs::path layout = [] {
        fs::path dir = fs::path(ZARV_BINARY_DIR) / "fixtures" / "debian";
        fs::path script = fs::path(ZARV_SOURCE_DIR) / "tests" / "fixtures" / "debian-image.sh";
        Exit e = run({script.string(), dir.string()}, {}, {}, 600s);
        if (e.status != 0) throw std::runtime_error("debian fixture failed: " + e.err);
        return dir / "oci";
    }();
    return layout;
}

// A root daemon whose socket the group "users" may use, and a user "alice" (uid 4321, that
// group) with her home at home/alice, as a Linux user of the engine has it.
struct Host {
    static constexpr unsigned UID = 4321;
    TempDir root;
    fs::path home = root / "home/alice", sys = root / "sys";
    fs::path sock = home / ".zarv/run/docker.sock";
    registry_test::Registry hub;
    std::unique_ptr<Child> daemon;
    gid_t gid = 0;

    Host() {
        struct group* g = ::getgrnam("users");
        if (!g) throw std::runtime_error("no group users");
        gid = g->gr_gid;
        ::chmod(root.path().c_str(), 0755);
        // Her folders, made before the root daemon makes its own state folders in her home.
        for (auto p : {home / ".zarv/run", home / ".zarv/logs", home / "work", sys}) fs::create_directories(p);
        for (auto p : {home, home / ".zarv", home / ".zarv/run", home / ".zarv/logs", home / "work", sys})
            ::chown(p.c_str(), UID, gid);
        registry_test::seed(hub, "library/debian:trixie", "oci:" + debian_layout().string() + ":latest");
        daemon = std::make_unique<Child>(
            std::vector<std::string>{zarv_bin(), "daemon"},
            EnvChanges{{"HOME", home.string()}, {"ZARV_DATA_DIR", (root / "data").string()}, {"ZARV_SOCKET", std::nullopt},
                       {"ZARV_SOCKET_GROUP", "users"}, {"ZARV_HUB_API_HOST", hub.host()}, {"ZARV_LOG", "debug"},
                       {"DOCKER_HOST", std::nullopt}, {"DOCKER_CONTEXT", std::nullopt}},
            root.path());
        EXPECT_TRUE(eventually([&] { return docker({"version"}).status == 0 || daemon->wait(0ms); }, 30s))
            << daemon->err();
    }
    ~Host() {
        daemon->signal(SIGTERM);
        if (!daemon->wait(20s)) daemon->signal(SIGKILL);
        daemon->wait(10s);
    }
    // zarv as alice, from a folder of her home, with her environment.
    Exit zarv(std::vector<std::string> args, EnvChanges extra = {}, const std::string& folder = "work",
              const std::string& input = {}) const {
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(UID), "--regid=" + std::to_string(gid),
                                   "--clear-groups", "/usr/bin/env", "-C", (home / folder).string(), zarv_bin()});
        EnvChanges env{{"HOME", home.string()}, {"USER", "alice"}, {"LOGNAME", std::nullopt}, {"ZARV_SYSROOT", sys.string()},
                       {"DOCKER_CONFIG", std::nullopt}, {"DOCKER_HOST", std::nullopt}, {"DOCKER_CONTEXT", std::nullopt},
                       {"ZARV_SOCKET", std::nullopt}, {"ZARV_DATA_DIR", std::nullopt}};
        for (auto& [k, v] : extra) env[k] = v;
        return run(args, env, input, 300s);
    }
    // zarv as root (the daemon's HOME, so its socket), with no name in the environment unless `extra` gives one.
    Exit as_root(std::vector<std::string> args, EnvChanges extra = {}) const {
        args.insert(args.begin(), zarv_bin());
        EnvChanges env{{"HOME", home.string()}, {"USER", std::nullopt}, {"LOGNAME", std::nullopt},
                       {"ZARV_SYSROOT", sys.string()}, {"DOCKER_CONFIG", std::nullopt}, {"DOCKER_HOST", std::nullopt},
                       {"DOCKER_CONTEXT", std::nullopt}, {"ZARV_SOCKET", std::nullopt}, {"ZARV_DATA_DIR", std::nullopt}};
        for (auto& [k, v] : extra) env[k] = v;
        return run(args, env, {}, 300s);
    }
    // The docker tool as root, straight at the socket.
    Exit docker(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/usr/bin/env", "docker"});
        return run(args, {{"DOCKER_HOST", "unix://" + sock.string()}, {"DOCKER_CONTEXT", std::nullopt},
                          {"DOCKER_CONFIG", (root / "docker-root").string()}},
                   {}, 120s);
    }
    std::string machines() const {
        return docker({"ps", "-a", "--filter", "label=dev.zarv.machine", "--format", "{{.Names}} {{.State}}"}).out;
    }
};

TEST(MachineCli, ADebianMachineKnowsItsUserAndLivesFromCreateToDelete) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon needs root";
    Host h;
    Exit setup = h.zarv({"setup", "--no-agent", "--no-domains"});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    EXPECT_EQ(h.zarv({"machine", "list"}).out, "NAME             IMAGE                        STATE\n");

    Exit created = h.zarv({"machine", "create", "deb", "--distro", "debian"});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    EXPECT_EQ(created.out, "pulling debian:trixie\u2026\nmachine deb (debian:trixie) is running: zarv machine shell deb\n");
    {
        std::ofstream(h.home / "notes.txt") << "hi\n";
        ::chown((h.home / "notes.txt").c_str(), Host::UID, h.gid);
    }

    Exit who = h.zarv({"machine", "shell", "deb", "--", "sh", "-c", "id -un; sudo -n true && echo ok; ls ~"});
    ASSERT_EQ(who.status, 0) << who.out << who.err << h.docker({"logs", "machine-deb"}).err;
    auto lines = util::lines(who.out);
    ASSERT_GE(lines.size(), 2u) << who.out;
    EXPECT_EQ(lines[0], "alice");
    EXPECT_EQ(lines[1], "ok");
    EXPECT_TRUE(contains(who.out, "\nnotes.txt\n")) << who.out;
    EXPECT_TRUE(contains(who.out, "\nwork\n")) << who.out;
    // Same ids as the user, the same folder, the home folder as HOME; root through sudo.
    Exit ids = h.zarv({"machine", "shell", "deb", "--", "sh", "-c", "id -u; id -g; pwd; echo $HOME; sudo id -u; hostname"});
    EXPECT_EQ(ids.out, fmt::format("{}\n{}\n/Users/alice/work\n/Users/alice\n0\ndeb\n", Host::UID, h.gid)) << ids.err;
    // A folder outside the home folders, even one whose name starts like theirs, starts at home.
    fs::create_directory(h.root / "homex");
    Exit elsewhere = h.zarv({"machine", "shell", "deb", "--", "pwd"}, {}, "../../homex");
    EXPECT_EQ(elsewhere.out, "/Users/alice\n") << elsewhere.err;
    EXPECT_EQ(h.zarv({"machine", "shell", "deb", "--", "sh", "-c", "exit 7"}).status, 7);
    // Without a command: a login shell, bash where the image has it, reading the input.
    Exit login = h.zarv({"machine", "shell", "deb"}, {}, "work", "shopt -q login_shell && echo \"login $0\"; exit 3\n");
    EXPECT_EQ(login.status, 3) << login.err;
    EXPECT_EQ(login.out, "login /usr/bin/bash\n");
    Exit again = h.zarv({"machine", "create", "deb", "--distro", "debian"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "is already in use")) << again.err;

    Exit listed = h.zarv({"machine", "ls"});
    EXPECT_TRUE(listed.out.starts_with("NAME             IMAGE                        STATE\n"
                                       "deb              debian:trixie                Up "))
        << listed.out;
    EXPECT_EQ(h.machines(), "machine-deb running\n");

    // A user name that is not one becomes "user", who still gets sudo.
    Exit odd = h.zarv({"machine", "create", "odd", "--image", "debian:trixie"}, {{"USER", "x'; touch /pwned; '"}});
    ASSERT_EQ(odd.status, 0) << odd.out << odd.err;
    Exit plain = h.zarv({"machine", "shell", "odd", "--", "sh", "-c", "id -un; sudo -n true && echo ok; ls /pwned"},
                        {{"USER", std::nullopt}});
    EXPECT_TRUE(plain.out.starts_with("user\nok\n")) << plain.out << plain.err;
    EXPECT_EQ(plain.status, 2) << "the odd name ran as shell text";
    EXPECT_EQ(h.zarv({"machine", "rm", "odd"}).out, "deleted machine odd\n");

    Exit stopped = h.zarv({"machine", "stop", "deb"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(h.machines(), "machine-deb exited\n");
    EXPECT_NE(h.zarv({"machine", "shell", "deb", "--", "true"}).status, 0);
    ASSERT_EQ(h.zarv({"machine", "start", "deb"}).status, 0);
    EXPECT_EQ(h.zarv({"machine", "shell", "deb", "--", "id", "-un"}).out, "alice\n");

    Exit deleted = h.zarv({"machine", "delete", "deb"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "deleted machine deb\n");
    EXPECT_EQ(h.machines(), "");
    EXPECT_EQ(h.zarv({"machine", "list"}).out, "NAME             IMAGE                        STATE\n");
    Exit gone = h.zarv({"machine", "delete", "deb"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_TRUE(contains(gone.err, "No such container: machine-deb")) << gone.err;
}

// Root's uid is the image's root account: the machine uses it, named from the password database when
// the environment names no one, and whatever name the environment gives. The shell needs the context
// that setup makes.
TEST(MachineCli, AsRootAMachineUsesItsRootAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon needs root";
    Host h;
    struct Case {
        std::string machine;
        EnvChanges env;
        std::string home;
    } cases[] = {{"plain", {}, "/Users/root"},
                 {"empty", {{"USER", ""}}, "/Users/root"},
                 {"named", {{"USER", "alice"}, {"LOGNAME", "alice"}}, "/Users/alice"}};
    for (const auto& c : cases) {
        Exit created = h.as_root({"machine", "create", c.machine, "--distro", "debian"}, c.env);
        ASSERT_EQ(created.status, 0) << created.out << created.err;
        EXPECT_EQ(created.out, fmt::format("pulling debian:trixie\u2026\nmachine {0} (debian:trixie) is running: zarv "
                                           "machine shell {0}\n",
                                           c.machine));
    }
    Exit early = h.as_root({"machine", "shell", "plain", "--", "true"});
    EXPECT_EQ(early.status, 1);
    EXPECT_EQ(early.err, "zarv: there is no docker context `zarv`; `zarv setup` makes it\n");
    Exit setup = h.as_root({"setup", "--no-agent", "--no-domains"});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;

    for (const auto& c : cases) {
        Exit who = h.as_root({"machine", "shell", c.machine, "--", "sh", "-c", "id -u; id -g; id -un; sudo -n true && echo ok"},
                             c.env);
        EXPECT_EQ(who.out, "0\n0\nroot\nok\n") << c.machine << ": " << who.err << h.docker({"logs", "machine-" + c.machine}).err;
        EXPECT_EQ(who.status, 0) << c.machine;
        Exit home = h.as_root({"machine", "shell", c.machine, "--", "sh", "-c", "echo $HOME; pwd"}, c.env);
        EXPECT_EQ(home.out, c.home + "\n" + c.home + "\n") << c.machine << ": " << home.err;
        EXPECT_EQ(h.as_root({"machine", "rm", c.machine}).out, fmt::format("deleted machine {}\n", c.machine));
    }
    EXPECT_EQ(h.machines(), "");
}

// Names and references reach request paths only checked or encoded; the image a create pulls.
TEST(MachineCli, NamesAreCheckedBeforeTheyReachTheEngine) {
    images_e2e::Daemon d;
    struct Case {
        std::vector<std::string> args;
        std::string error;
        std::string out;  // what a create prints before its pull fails here, with no registry to reach
    } cases[] = {
        {{}, "usage: zarv machine create NAME"},
        {{"grow", "x"}, "usage: zarv machine create NAME"},
        {{"stop"}, "name a machine"},
        {{"shell", ""}, "name a machine"},
        {{"create", "-x"}, "a machine name is letters, digits and dashes"},
        {{"create", "my_box"}, "a machine name is letters, digits and dashes"},
        {{"stop", "../../images/create?fromImage=x"}, "a machine name is letters, digits and dashes"},
        {{"delete", "a/b"}, "a machine name is letters, digits and dashes"},
        {{"shell", "a b", "--", "true"}, "a machine name is letters, digits and dashes"},
        {{"start", "x?force=1"}, "a machine name is letters, digits and dashes"},
        // The whole value arrives as one reference, however it is spelled.
        {{"create", "a-1", "--image", "Box&fromImage=busybox"}, "invalid image reference: Box&fromImage=busybox:latest",
         "pulling Box&fromImage=busybox:latest\u2026\n"},
        {{"create", "dev"}, "", "pulling ubuntu:24.04\u2026\n"},
        {{"create", "dev", "--distro"}, "", "pulling ubuntu:24.04\u2026\n"},
        {{"create", "dev", "--distro", "alpine"}, "", "pulling alpine:3.22\u2026\n"},
        {{"create", "dev", "--image", "nginx"}, "", "pulling nginx:latest\u2026\n"},
        {{"create", "dev", "--image", "ubuntu", "--systemd"}, "", "pulling ubuntu:24.04\u2026\n"},
        {{"create", "dev", "--image", "registry:5000/team/os"}, "", "pulling registry:5000/team/os:latest\u2026\n"},
        {{"create", "dev", "--image", "registry:5000/team/os:1"}, "", "pulling registry:5000/team/os:1\u2026\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{zarv_bin(), "machine"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Exit e = run(argv, {{"ZARV_SOCKET", d.sock().string()}, {"HOME", d.home().string()}});
        std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(e.status, 1) << what;
        EXPECT_TRUE(e.err.starts_with("zarv: " + c.error)) << what << ": " << e.err;
        EXPECT_EQ(e.out, c.out) << what;
    }
    EXPECT_EQ(d.docker({"ps", "-aq"}).out, "");
    // With the engine down, the ping's failure comes first.
    Exit down = run({zarv_bin(), "machine"}, {{"ZARV_SOCKET", (d.home() / "none.sock").string()}});
    EXPECT_EQ(down.err, "zarv: zarv daemon is not running: open Zarv.app or run `zarv daemon`\n");
}

}  // namespace
