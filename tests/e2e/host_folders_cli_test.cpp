// Host folders in containers through the real docker CLI: every absolute host path can be bound,
// from wherever the user stands, and both sides see each other's files at once.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "api_support.hpp"

namespace {

namespace fs = std::filesystem;
using api_support::Engine;
using testing_support::read_text;

// A fresh folder under `base`, removed with what is in it (and the made parent, if any) at the end.
class Folder {
public:
    explicit Folder(const fs::path& base) {
        std::error_code ec;
        if (!fs::exists(base)) {
            fs::create_directories(base, ec);
            made_ = base;
        }
        std::string pattern = (base / "zarv-bind-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~Folder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
        if (!made_.empty()) fs::remove_all(made_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_, made_;
};

// The docker CLI run from `cwd`, as a user types it there.
testing_support::Exit docker_in(const Engine& e, const fs::path& cwd, const std::string& line) {
    static testing_support::TempDir config;
    return testing_support::run({"/bin/sh", "-c", "cd \"$0\" && " + line, cwd.string()},
                                {{"DOCKER_HOST", "unix://" + e.sock().string()},
                                 {"DOCKER_CONFIG", config.path().string()},
                                 {"DOCKER_CONTEXT", std::nullopt}},
                                "", std::chrono::seconds(120));
}

TEST(HostFoldersCli, TheCurrentFolderFromAnywhereBothWays) {
    Engine e(true);
    for (const fs::path base : {"/tmp", "/root", "/var/tmp", "/home/zarv-bind-test"}) {
        SCOPED_TRACE(base.string());
        Folder f(base);
        ASSERT_FALSE(f.path().empty());
        { std::ofstream(f.path() / "from-host") << "host\n"; }
        auto ls = docker_in(e, f.path(), "docker run --rm -v \"$PWD\":/w -w /w busybox sh -c 'ls; echo box > from-box'");
        EXPECT_EQ(ls.status, 0) << ls.err;
        EXPECT_EQ(ls.out, "from-host\n") << ls.err;
        EXPECT_EQ(read_text(f.path() / "from-box"), "box\n");

        // A running container and the host, each seeing the other's writes at once.
        auto up = e.docker({"run", "-d", "--name", "live", "-v", f.path().string() + ":/w", "busybox", "sleep", "60"});
        ASSERT_EQ(up.status, 0) << up.err;
        { std::ofstream(f.path() / "later") << "now\n"; }
        EXPECT_EQ(e.docker({"exec", "live", "cat", "/w/later"}).out, "now\n");
        EXPECT_EQ(e.docker({"exec", "live", "sh", "-c", "echo back > /w/later"}).status, 0);
        EXPECT_EQ(read_text(f.path() / "later"), "back\n");
        auto inspect = e.docker({"inspect", "-f", "{{range .Mounts}}{{.Source}}{{end}}", "live"});
        EXPECT_EQ(inspect.out, f.path().string() + "\n");
        EXPECT_EQ(e.docker({"rm", "-f", "live"}).status, 0);
    }
}

TEST(HostFoldersCli, AMissingSourceIsMadeByVolumeFlagsAndRefusedByMounts) {
    Engine e(true);
    Folder f("/tmp");
    ASSERT_FALSE(f.path().empty());
    fs::path missing = f.path() / "not" / "there";
    auto refused = e.docker({"run", "--rm", "--mount", "type=bind,source=" + missing.string() + ",target=/w", "busybox", "true"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("invalid mount config for type \"bind\": bind source path does not exist: " + missing.string()),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(missing));

    auto made = e.docker({"run", "--rm", "-v", missing.string() + ":/w", "busybox", "sh", "-c", "echo in > /w/f"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(fs::is_directory(missing));
    EXPECT_EQ(read_text(missing / "f"), "in\n");

    // Once it exists, the same mount is taken.
    auto bound = e.docker({"run", "--rm", "--mount", "type=bind,source=" + missing.string() + ",target=/w,readonly", "busybox",
                           "cat", "/w/f"});
    EXPECT_EQ(bound.out, "in\n") << bound.err;
}


// A bind's source is resolved on the host, every link followed: neither a link climbing above
// "/" nor an absolute one leads to the guest's own files, and /var/run is the host's /run.
TEST(HostFoldersCli, LinksInASourceLeadToTheHostsFolders) {
    Engine e(true);
    Folder f("/tmp");
    ASSERT_FALSE(f.path().empty());
    fs::create_directory(f.path() / "target");
    { std::ofstream(f.path() / "target" / "mark") << "host\n"; }
    std::string climb;
    for (int i = 0; i < 16; ++i) climb += "../";
    fs::create_directory_symlink(climb + (f.path() / "target").relative_path().string(), f.path() / "climbs");
    fs::create_directory_symlink(f.path() / "target", f.path() / "absolute");
    fs::create_directory_symlink("absolute", f.path() / "relative");
    for (const char* link : {"climbs", "absolute", "relative"}) {
        SCOPED_TRACE(link);
        std::string src = (f.path() / link).string();
        auto v = e.docker({"run", "--rm", "-v", src + ":/m", "busybox", "cat", "/m/mark"});
        EXPECT_EQ(v.out, "host\n") << v.err;
        auto m = e.docker({"run", "--rm", "--mount", "type=bind,source=" + src + ",target=/m", "busybox", "cat", "/m/mark"});
        EXPECT_EQ(m.out, "host\n") << m.err;
        // A volume bound to a host folder is held to the host's folders as a bind is.
        std::string vol = std::string("bound-") + link;
        ASSERT_EQ(e.docker({"volume", "create", "--opt", "type=none", "--opt", "o=bind", "--opt", "device=" + src, vol}).status, 0);
        auto b = e.docker({"run", "--rm", "-v", vol + ":/m", "busybox", "cat", "/m/mark"});
        EXPECT_EQ(b.out, "host\n") << b.err;
    }
    // Inspect shows the source as it was asked for.
    ASSERT_EQ(e.docker({"create", "--name", "linked", "-v", (f.path() / "climbs").string() + ":/m", "busybox"}).status, 0);
    EXPECT_EQ(e.docker({"inspect", "-f", "{{range .Mounts}}{{.Source}}{{end}}", "linked"}).out, (f.path() / "climbs").string() + "\n");
    EXPECT_EQ(e.docker({"rm", "linked"}).status, 0);

    if (!fs::is_symlink("/var/run")) GTEST_SKIP() << "/var/run is no link here";
    ASSERT_FALSE(fs::exists("/run/host-services")) << "the host has the guest's service folder: the test cannot tell them apart";
    char mark[] = "/run/zarv-bind-XXXXXX";
    int fd = ::mkstemp(mark);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string name = fs::path(mark).filename().string();
    auto ls = e.docker({"run", "--rm", "-v", "/var/run:/m", "busybox", "sh", "-c", "ls /m/" + name + "; ls -d /m/host-services"});
    EXPECT_EQ(ls.out, "/m/" + name + "\n") << ls.err;
    ASSERT_EQ(e.docker({"volume", "create", "--opt", "type=none", "--opt", "o=bind", "--opt", "device=/var/run", "varrun"}).status, 0);
    auto vls = e.docker({"run", "--rm", "-v", "varrun:/m", "busybox", "sh", "-c", "ls /m/" + name + "; ls -d /m/host-services"});
    EXPECT_EQ(vls.out, "/m/" + name + "\n") << vls.err;
    fs::remove(mark);
}

// A source that cannot be resolved is refused before anything is made, and a missing one of
// "Mounts" even through a link.
TEST(HostFoldersCli, ASourceThatCannotBeResolvedIsRefused) {
    Engine e(true);
    Folder f("/tmp");
    ASSERT_FALSE(f.path().empty());
    fs::create_symlink(f.path() / "nowhere" / "deeper", f.path() / "dangling");
    fs::create_symlink(f.path() / "loop", f.path() / "loop");
    std::string dangling = (f.path() / "dangling").string(), loop = (f.path() / "loop").string();
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {{"--mount", "type=bind,source=" + dangling + ",target=/m"},
              "invalid mount config for type \"bind\": bind source path does not exist: " + dangling},
             {{"--mount", "type=bind,source=" + loop + ",target=/m"},
              "invalid mount config for type \"bind\": stat " + loop + ": too many levels of symbolic links"},
             {{"-v", loop + "/sub:/m"}, "invalid mount config for type \"bind\": stat " + loop + "/sub: too many levels of symbolic links"},
         }) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"run", "--rm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (const char* w : {"busybox", "true"}) args.emplace_back(w);
        auto r = e.docker(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(f.path() / "nowhere"));
    EXPECT_EQ(e.docker({"ps", "-aq"}).out, "");
}

}  // namespace
