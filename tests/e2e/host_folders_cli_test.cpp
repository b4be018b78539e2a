// Host folders in containers through the real docker CLI: every absolute host path can be bound,
// from wherever the user stands, and both sides see each other's files at once.
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

}  // namespace
