// `zarv import` from Debian's dockerd, reached through a "desktop-linux" docker context at the socket
// that Docker Desktop uses, into a real `zarv daemon`, through the real docker CLI on both sides.
#include <csignal>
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
using nlohmann::json;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> out;
    for (auto l : util::lines(text)) out.emplace_back(l);
    std::ranges::sort(out);
    return out;
}

std::string join(const std::vector<std::string>& words, const char* sep) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
    return out;
}

EnvChanges user_env(const fs::path& home) {
    return {{"HOME", home.string()},         {"DOCKER_CONFIG", std::nullopt}, {"DOCKER_HOST", std::nullopt},
            {"DOCKER_CONTEXT", std::nullopt}, {"ZARV_SOCKET", std::nullopt},   {"ZARV_DATA_DIR", std::nullopt}};
}

// Debian's dockerd in a network and mount namespace of its own, with its own folders, serving the socket
// in `home` where Docker Desktop keeps it.
class Dockerd {
public:
    explicit Dockerd(const fs::path& home) : sock_(home / ".docker/run/docker.sock") {
        had_cgroups_ = !docker_cgroups().empty();
        fs::create_directories(sock_.parent_path());
        std::string d = dir_.path().string();
        std::string line = "ip link set lo up && exec /usr/sbin/dockerd --data-root " + d + "/data --exec-root " + d +
                           "/exec --pidfile " + d + "/dockerd.pid -H unix://" + sock_.string();
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "--",
                                     "/bin/sh", "-c", line},
            EnvChanges{}, dir_.path());
        up_ = eventually(
            [&] {
                return run({"/usr/bin/curl", "-sS", "--unix-socket", sock_.string(), "http://x/_ping"}, {}, {}, 5s).out ==
                           "OK" ||
                       child_->wait(0ms);
            },
            60s) &&
              !child_->wait(0ms);
    }
    ~Dockerd() {
        // Containers first, so that no shim keeps the namespace; then dockerd and its containerd.
        std::string host = "unix://" + sock_.string();
        EnvChanges env{{"DOCKER_HOST", host}, {"DOCKER_CONTEXT", std::nullopt}, {"DOCKER_CONFIG", dir_.path().string()}};
        run({"/bin/sh", "-c", "ids=$(docker ps -aq); [ -z \"$ids\" ] || docker rm -f $ids"}, env, {}, 120s);
        child_->signal(SIGTERM);
        if (!child_->wait(30s)) child_->signal(SIGKILL);
        child_->wait(10s);
        // dockerd leaves its cgroup folders in every hierarchy; take away the ones this run made.
        if (!had_cgroups_)
            for (const auto& d : docker_cgroups())
                run({"/usr/bin/find", d.string(), "-depth", "-type", "d", "-exec", "rmdir", "{}", "+"});
        fs::remove(sock_);
    }
    bool up() const { return up_; }
    std::string log() const { return child_->err(); }
    const fs::path& sock() const { return sock_; }

private:
    static std::vector<fs::path> docker_cgroups() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& h : fs::directory_iterator("/sys/fs/cgroup", ec))
            if (fs::is_directory(h.path() / "docker", ec)) out.push_back(h.path() / "docker");
        return out;
    }
    TempDir dir_;
    fs::path sock_;
    bool had_cgroups_ = false, up_ = false;
    std::unique_ptr<Child> child_;
};

// The user's side: zarv's daemon and its "zarv" context made by setup, dockerd as "desktop-linux".
struct Peers {
    images_e2e::Daemon zarv;
    TempDir sys;
    EnvChanges env = user_env(zarv.home());
    Dockerd source{zarv.home()};

    Exit docker(const std::string& context, std::vector<std::string> args, const std::string& input = {}) const {
        args.insert(args.begin(), {"/usr/bin/env", "docker", "--context", context});
        return run(args, env, input, 180s);
    }
    Exit import(std::vector<std::string> args) const {
        args.insert(args.begin(), {zarv_bin(), "import"});
        return run(args, env, {}, 300s);
    }
    std::string ok(const std::string& context, std::vector<std::string> args) const {
        Exit e = docker(context, args);
        EXPECT_EQ(e.status, 0) << context << ": " << join(args, " ") << ": " << e.err;
        return e.out;
    }
};

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ImportCli, BringsImagesVolumesAndContainersOverOnce) {
    Peers p;
    ASSERT_TRUE(p.source.up()) << p.source.log();
    EnvChanges setup_env = p.env;
    setup_env["ZARV_SYSROOT"] = p.sys.path().string();
    Exit setup = run({zarv_bin(), "setup", "--no-agent", "--no-domains"}, setup_env);
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    Exit ctx = run({"/usr/bin/env", "docker", "context", "create", "desktop-linux", "--docker",
                    "host=unix://" + p.source.sock().string()},
                   p.env);
    ASSERT_EQ(ctx.status, 0) << ctx.err;

    // The source: busybox (the volume helpers' image), an image of its own and an untagged one; a named
    // volume with files of several modes and owners, an anonymous one; containers on a user network.
    const std::string src = "desktop-linux";
    const auto& box = images_e2e::busybox();
    ASSERT_EQ(p.docker(src, {"load", "-q"}, text_of(box.docker_archive)).status, 0);
    p.ok(src, {"run", "--name", "maker", "busybox:latest", "sh", "-c", "echo made > /made"});
    p.ok(src, {"commit", "maker", "app/made:2"});
    p.ok(src, {"commit", "maker"});
    p.ok(src, {"rm", "maker"});
    p.ok(src, {"network", "create", "appnet"});
    const std::string fill =
        "cd /d && echo alpha > a && chmod 640 a && chown 1234:5678 a && mkdir sub && echo beta > sub/b && "
        "chown 42:43 sub/b && chmod 4755 sub/b && chmod 700 sub && chown 7:8 sub && ln -s a link && : > empty";
    p.ok(src, {"run", "--rm", "-v", "data:/d", "busybox:latest", "sh", "-c", fill});
    p.ok(src, {"run", "--rm", "-v", "more:/d", "busybox:latest", "sh", "-c", "echo kept > /d/m"});
    TempDir bind;
    p.ok(src, {"run", "-d", "--name", "web", "--network", "appnet", "--network-alias", "webalias", "-l", "tier=front",
               "-e", "GREETING=hello", "--restart", "unless-stopped", "-p", "127.0.0.1:18080:80", "-v",
               bind.path().string() + ":/b", "-v", "data:/data", "-v", "/anon", "busybox:latest", "sleep", "100000"});
    p.ok(src, {"run", "--name", "done", "--network", "appnet", "busybox:latest", "true"});
    std::string anon;
    for (const auto& l : sorted_lines(p.ok(src, {"volume", "ls", "--format", "{{.Name}}"})))
        if (l.size() == 64) anon = l;
    ASSERT_FALSE(anon.empty());

    // One volume by name into an empty one of this engine: the helper image comes over first.
    p.ok("zarv", {"volume", "create", "more"});
    Exit into_empty = p.import({src, "volume", "more"});
    EXPECT_EQ(into_empty.status, 0) << into_empty.err;
    EXPECT_EQ(into_empty.out, "volume more: done\n");
    EXPECT_EQ(p.ok("zarv", {"image", "inspect", "--format", "{{.Id}}", "busybox:latest"}),
              p.ok(src, {"image", "inspect", "--format", "{{.Id}}", "busybox:latest"}));
    EXPECT_EQ(p.ok("zarv", {"run", "--rm", "-v", "more:/d", "busybox:latest", "cat", "/d/m"}), "kept\n");

    Exit list = p.import({src, "--list"});
    ASSERT_EQ(list.status, 0) << list.err;
    auto section = [&](const std::string& out, const std::string& kind, const std::string& next) {
        auto from = out.find(kind + ":\n");
        auto to = next.empty() ? out.size() : out.find(next + ":\n");
        EXPECT_NE(from, std::string::npos) << out;
        EXPECT_NE(to, std::string::npos) << out;
        if (from == std::string::npos || to == std::string::npos || to < from) return std::string();
        return out.substr(from + kind.size() + 2, to - from - kind.size() - 2);
    };
    EXPECT_TRUE(list.out.starts_with("images:\n")) << list.out;
    EXPECT_EQ(sorted_lines(section(list.out, "images", "volumes")),
              (std::vector<std::string>{"  app/made:2", "  busybox:latest  (already in Zarv)"}))
        << list.out;
    EXPECT_EQ(sorted_lines(section(list.out, "volumes", "containers")),
              sorted_lines("  " + anon + "\n  data\n  more  (already in Zarv)\n"))
        << list.out;
    EXPECT_EQ(sorted_lines(section(list.out, "containers", "")), (std::vector<std::string>{"  done", "  web"})) << list.out;

    Exit first = p.import({src});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(sorted_lines(first.out), (std::vector<std::string>{"container done: done", "container web: done",
                                                                 "image app/made:2: done", "volume data: done"}))
        << first.out;

    // Images keep their ids; the volume its files' content, modes and owners; the anonymous one stays behind.
    EXPECT_EQ(p.ok("zarv", {"image", "inspect", "--format", "{{.Id}}", "app/made:2"}),
              p.ok(src, {"image", "inspect", "--format", "{{.Id}}", "app/made:2"}));
    const std::vector<std::string> look = {"run", "--rm", "-v", "data:/d", "busybox:latest", "sh", "-c",
                                           "cd /d && stat -c '%n %a %u:%g %s' a sub sub/b empty && cat a sub/b && "
                                           "readlink link && ls -A"};
    std::string files = p.ok(src, look);
    EXPECT_TRUE(contains(files, "a 640 1234:5678 6\n") && contains(files, "sub/b 4755 42:43 5\n")) << files;
    EXPECT_EQ(p.ok("zarv", look), files);
    EXPECT_EQ(sorted_lines(p.ok("zarv", {"volume", "ls", "--format", "{{.Name}}"})),
              (std::vector<std::string>{"data", "more"}));

    // Containers come back stopped, with their network, alias, labels, env, restart policy, ports and binds.
    auto inspect = [&](const std::string& name) {
        return json::parse(p.ok("zarv", {"inspect", "--type", "container", "--format", "{{json .}}", name}));
    };
    json web = inspect("web");
    EXPECT_EQ(web["State"]["Status"], "created");
    EXPECT_EQ(web["HostConfig"]["NetworkMode"], "appnet");
    ASSERT_TRUE(web["NetworkSettings"]["Networks"].contains("appnet")) << web["NetworkSettings"].dump();
    auto aliases = web["NetworkSettings"]["Networks"]["appnet"]["Aliases"];
    EXPECT_TRUE(aliases.is_array() && std::ranges::find(aliases, json("webalias")) != aliases.end()) << aliases;
    json source_web = json::parse(p.ok(src, {"inspect", "--type", "container", "--format", "{{json .}}", "web"}));
    std::string source_short = source_web["Id"].get<std::string>().substr(0, 12);
    EXPECT_TRUE(std::ranges::find(aliases, json(source_short)) == aliases.end()) << aliases;
    EXPECT_EQ(web["Config"]["Labels"]["tier"], "front");
    EXPECT_TRUE(std::ranges::find(web["Config"]["Env"], json("GREETING=hello")) != web["Config"]["Env"].end());
    EXPECT_EQ(web["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
    EXPECT_EQ(web["HostConfig"]["PortBindings"]["80/tcp"][0]["HostIp"], "127.0.0.1");
    EXPECT_EQ(web["HostConfig"]["PortBindings"]["80/tcp"][0]["HostPort"], "18080");
    EXPECT_EQ(web["HostConfig"]["Binds"], source_web["HostConfig"]["Binds"]);
    EXPECT_TRUE(std::ranges::find(web["HostConfig"]["Binds"], json(bind.path().string() + ":/b")) !=
                web["HostConfig"]["Binds"].end());
    json done = inspect("done");
    EXPECT_EQ(done["State"]["Status"], "created");
    EXPECT_TRUE(done["NetworkSettings"]["Networks"].contains("appnet")) << done["NetworkSettings"].dump();
    EXPECT_EQ(p.ok("zarv", {"network", "ls", "--filter", "name=^appnet$", "--format", "{{.Name}}"}), "appnet\n");
    // The source is left as it was: its helper removed itself, its container still runs.
    EXPECT_EQ(sorted_lines(p.ok(src, {"ps", "-a", "--format", "{{.Names}} {{.State}}"})),
              (std::vector<std::string>{"done exited", "web running"}));

    // A second import finds everything here and copies nothing.
    Exit second = p.import({src});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "");
    Exit relist = p.import({src, "--list"});
    EXPECT_TRUE(contains(relist.out, "  data  (already in Zarv)\n") && contains(relist.out, "  web  (already in Zarv)\n") &&
                contains(relist.out, "  " + anon + "\n"))
        << relist.out;

    // Never into a volume that holds files; a name that reads as a path is no volume at all.
    Exit again = p.import({src, "volume", "data"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "zarv: volume data already holds files here")) << again.err;
    EXPECT_EQ(p.ok("zarv", look), files);
    for (const std::string& path : std::vector<std::string>{"/etc", "../x", bind.path().string()}) {
        Exit bad = p.import({src, "volume", path});
        EXPECT_EQ(bad.status, 1) << path;
        EXPECT_TRUE(contains(bad.err, "invalid characters for a local volume name")) << bad.err;
    }
    EXPECT_EQ(sorted_lines(p.ok("zarv", {"volume", "ls", "--format", "{{.Name}}"})),
              (std::vector<std::string>{"data", "more"}));

    // A container that is already here is refused by the engine; one of an image the source lacks fails
    // with the source's own words, and a full import counts it.
    Exit twice = p.import({src, "container", "web"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_TRUE(contains(twice.err, "web")) << twice.err;
    Exit missing = p.import({src, "image", "nothing:here"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("zarv: desktop-linux: ")) << missing.err;

    // With this engine out of reach nothing is marked present, and every item fails on its own line
    // while the import goes on to the next.
    p.ok("default", {"context", "update", "zarv", "--docker", "host=unix://" + (p.zarv.home() / "gone.sock").string()});
    Exit unmarked = p.import({src, "--list"});
    EXPECT_EQ(unmarked.status, 0) << unmarked.err;
    EXPECT_FALSE(contains(unmarked.out, "already in Zarv")) << unmarked.out;
    Exit cut_off = p.import({src});
    EXPECT_EQ(cut_off.status, 1);
    EXPECT_EQ(util::trim(cut_off.err), "zarv: 6 items could not be imported");
    auto lines = sorted_lines(cut_off.out);
    ASSERT_EQ(lines.size(), 6u) << cut_off.out;
    for (const auto& l : lines) EXPECT_TRUE(contains(l, ": zarv: ")) << l;
}

// Before setup has made this engine's context the import says so; an item the source lacks is not
// found and made on neither side; a volume the import made and could not fill goes again.
TEST(ImportCli, AMissingItemOrContextChangesNothing) {
    Peers p;
    ASSERT_TRUE(p.source.up()) << p.source.log();
    Exit ctx = run({"/usr/bin/env", "docker", "context", "create", "desktop-linux", "--docker",
                    "host=unix://" + p.source.sock().string()},
                   p.env);
    ASSERT_EQ(ctx.status, 0) << ctx.err;
    const std::string src = "desktop-linux";
    ASSERT_EQ(p.docker(src, {"load", "-q"}, text_of(images_e2e::busybox().docker_archive)).status, 0);
    p.ok(src, {"run", "--rm", "-v", "data:/d", "busybox:latest", "sh", "-c", "echo alpha > /d/a"});
    p.ok(src, {"run", "--rm", "-v", "kept:/d", "busybox:latest", "sh", "-c", "echo beta > /d/b"});
    p.ok(src, {"run", "--name", "web", "busybox:latest", "true"});
    auto source_state = [&] {
        return p.ok(src, {"volume", "ls", "-q"}) + p.ok(src, {"ps", "-a", "--format", "{{.Names}}"}) +
               p.ok(src, {"image", "ls", "--format", "{{.Repository}}:{{.Tag}} {{.ID}}"});
    };
    auto here_state = [&] {
        return p.zarv.docker({"volume", "ls", "-q"}).out + p.zarv.docker({"ps", "-aq"}).out +
               p.zarv.docker({"image", "ls", "-q"}).out;
    };
    const std::string before = source_state();
    ASSERT_EQ(sorted_lines(p.ok(src, {"volume", "ls", "-q"})), (std::vector<std::string>{"data", "kept"}));
    ASSERT_EQ(here_state(), "");

    const std::string no_context = "zarv: there is no docker context `zarv`; `zarv setup` makes it";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {src, "volume", "data"}, {src, "image", "busybox:latest"}, {src, "container", "web"}, {src}}) {
        Exit e = p.import(args);
        EXPECT_EQ(e.status, 1) << join(args, " ");
        EXPECT_EQ(util::trim(e.err), no_context) << join(args, " ");
        EXPECT_EQ(e.out, "") << join(args, " ");
    }
    EXPECT_EQ(here_state(), "");

    EnvChanges setup_env = p.env;
    setup_env["ZARV_SYSROOT"] = p.sys.path().string();
    Exit setup = run({zarv_bin(), "setup", "--no-agent", "--no-domains"}, setup_env);
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;

    for (const auto& [kind, name] : std::vector<std::pair<std::string, std::string>>{
             {"volume", "nosuchvol"}, {"container", "nosuch"}, {"volume", "web"}}) {
        Exit e = p.import({src, kind, name});
        EXPECT_EQ(e.status, 1) << kind << " " << name;
        EXPECT_EQ(util::trim(e.err), "zarv: " + name + ": not found in desktop-linux") << kind << " " << name;
        EXPECT_EQ(e.out, "") << kind << " " << name;
    }
    EXPECT_EQ(source_state(), before);
    EXPECT_EQ(here_state(), "");

    // The source's helper image loses its tar, so no volume can be read from it.
    p.ok(src, {"run", "--name", "strip", "busybox:latest", "rm", "/bin/tar"});
    p.ok(src, {"commit", "strip", "busybox:latest"});
    p.ok(src, {"rm", "strip"});
    p.ok("zarv", {"volume", "create", "kept"});
    for (const std::string name : {"data", "kept"}) {
        Exit e = p.import({src, "volume", name});
        EXPECT_EQ(e.status, 1) << name;
        EXPECT_TRUE(contains(e.err, "tar")) << name << ": " << e.err;
    }
    // The one it made is gone, so the next import tries it again; the one that was here stays.
    EXPECT_EQ(p.ok("zarv", {"volume", "ls", "--format", "{{.Name}}"}), "kept\n");
    Exit list = p.import({src, "--list"});
    EXPECT_TRUE(contains(list.out, "  data\n") && contains(list.out, "  kept  (already in Zarv)\n")) << list.out;
    EXPECT_EQ(sorted_lines(p.ok(src, {"volume", "ls", "-q"})), (std::vector<std::string>{"data", "kept"}));
}

// Without the source's context the docker tool's own message is the error; bad words are refused.
TEST(ImportCli, SaysWhatTheDockerToolSays) {
    TempDir home;
    EnvChanges env = user_env(home.path());
    auto tool_says = [&](const std::string& context) {
        Exit e = run({"/usr/bin/env", "docker", "--context", context, "image", "ls"}, env, {}, 60s);
        EXPECT_NE(e.status, 0);
        EXPECT_FALSE(util::trim(e.err).empty());
        return "zarv: " + std::string(util::trim(e.err));
    };
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"desktop-linux", "--list"}, tool_says("desktop-linux")},
        {{"desktop-linux"}, tool_says("desktop-linux")},
        {{}, tool_says("orbstack")},
        {{"desktop-linux", "container", "web"}, tool_says("desktop-linux")},
        {{"colima", "--list"}, "zarv: unknown source colima"},
        {{"OrbStack"}, "zarv: unknown source OrbStack"},
        {{"orbstack", "network", "n1"}, "zarv: import image, volume or container NAME"},
    };
    auto check = [&](const Case& c) {
        std::vector<std::string> argv{zarv_bin(), "import"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Exit e = run(argv, env, {}, 60s);
        EXPECT_EQ(e.status, 1) << join(c.args, " ");
        EXPECT_EQ(util::trim(e.err), c.err) << join(c.args, " ");
        EXPECT_EQ(e.out, "");
    };
    for (const auto& c : cases) check(c);

    // The context is there but its engine is not running.
    Exit ctx = run({"/usr/bin/env", "docker", "context", "create", "desktop-linux", "--docker",
                    "host=unix://" + (home / ".docker/run/docker.sock").string()},
                   env);
    ASSERT_EQ(ctx.status, 0) << ctx.err;
    std::string stopped = tool_says("desktop-linux");
    EXPECT_TRUE(contains(stopped, "docker.sock")) << stopped;
    check({{"desktop-linux", "--list"}, stopped});
}

}  // namespace
