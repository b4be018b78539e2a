/*
 * Edits docker configuration folders in temporary places and checks the outcome both as bytes on
 * disk and through the real docker tool. The helper docker runs that tool against one folder, and
 * listed picks a single context out of its output. The tests then go through the stages of a
 * setup: finding the folder, writing the context, switching to it, registering plug-ins and taking
 * it all out again. They share the rule that foreign content stays, and that config.json is left
 * alone when an edit is refused or not needed.
 */
#include "setup/docker_config.hpp"

#include <functional>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace setup = zarv::setup;
using nlohmann::json;
using testing_support::EnvGuard;
using testing_support::mode_of;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_file;

// What the real docker tool makes of the configuration folder.
testing_support::Exit docker(const fs::path& config, std::vector<std::string> args) {
    // DOCKER_HOST and DOCKER_CONTEXT are removed because docker ranks them above the current
    // context in config.json, and a developer's own values would hide what the tests switch.
    args.insert(args.begin(), {"/usr/bin/env", "docker"});
    return testing_support::run(args, {{"DOCKER_CONFIG", config.string()}, {"DOCKER_HOST", std::nullopt},
                                       {"DOCKER_CONTEXT", std::nullopt}});
}

// The one line of `docker context ls` for a context, as JSON (null when it is not listed).
json listed(const fs::path& config, std::string_view name) {
    auto r = docker(config, {"context", "ls", "--format", "{{json .}}"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, a line that is not JSON gives a discarded value. That is not an
        // object, so the line is skipped.
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("Name", "") == name) return j;
    }
    return nullptr;
}

// An empty DOCKER_CONFIG counts as unset, and HOME is needed only when that setting gives no
// folder. With "" and no HOME the result is the error "HOME is not set".
TEST(DockerConfig, Folder) {
    struct Case {
        const char* name;
        std::optional<std::string> docker_config, home;
        std::string dir;  // or "!" and the error
    } cases[] = {
        {"setting wins", "/cfg", "/home/u", "/cfg"},
        {"setting without HOME", "/cfg", std::nullopt, "/cfg"},
        {"home folder", std::nullopt, "/home/u", "/home/u/.docker"},
        {"empty setting is unset", "", "/home/u", "/home/u/.docker"},
        {"neither", "", std::nullopt, "!HOME is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard d("DOCKER_CONFIG", c.docker_config), h("HOME", c.home);
        auto dir = setup::docker_dir();
        // Folds both outcomes into one string; the leading "!" keeps an error text from being
        // mistaken for a folder.
        EXPECT_EQ(dir ? dir->string() : "!" + dir.error().text(), c.dir);
        auto ctx = setup::context_dir("zarv");
        if (dir) {
            // Docker files a context under a digest of its name, so the folder must match what the
            // tool itself computes, or it would not find the context.
            EXPECT_EQ(ctx.value(), *dir / "contexts/meta/556ed35dd4a0b478e72955b09a8b8c267ff2a0a0b026277f5b161df777e5716b");
        }
    }
}

// The docker tool lists the context, goes to its socket, and follows the current-context switches.
TEST(DockerConfig, DockerToolUsesTheContext) {
    TempDir tmp;
    fs::path cfg = tmp / "docker", sock = tmp / "run/docker.sock";
    EnvGuard d("DOCKER_CONFIG", cfg.string()), s("ZARV_SOCKET", sock.string());
    // A login entry that the switches below must carry through; the last check of this test looks
    // for it.
    write_file(cfg / "config.json", R"({"auths":{"r.example":{"auth":"eA=="}}})");

    ASSERT_TRUE(setup::context(sock)) << "context";
    fs::path meta = setup::context_dir("zarv").value() / "meta.json";
    // Kept to compare with the file after use_context, which writes the context for `zarv` again.
    std::string first = read_text(meta);
    json row = listed(cfg, "zarv");
    EXPECT_EQ(row.value("DockerEndpoint", ""), "unix://" + sock.string()) << row;
    EXPECT_EQ(row.value("Description", ""), "Zarv");
    EXPECT_EQ(row.value("Error", "?"), "");
    // The fallback is the wrong answer on purpose, so a missing member fails the check. Making the
    // context must not switch to it.
    EXPECT_EQ(row.value("Current", true), false);

    ASSERT_TRUE(setup::use_context("zarv"));
    EXPECT_EQ(read_text(meta), first) << "rewritten with the same bytes";
    EXPECT_EQ(docker(cfg, {"context", "show"}).out, "zarv\n");
    // Nothing listens on this socket, so docker fails, and its error names the address it tried.
    // That proves which endpoint is in use without a running engine.
    auto info = docker(cfg, {"info"});
    EXPECT_NE(info.err.find("unix://" + sock.string()), std::string::npos) << info.err;

    ASSERT_TRUE(setup::use_context("default"));
    EXPECT_EQ(docker(cfg, {"context", "show"}).out, "default\n");
    // Going back to the default removes currentContext instead of storing "default", so the login
    // entry is all that remains.
    EXPECT_EQ(read_text(cfg / "config.json"), "{\n  \"auths\": {\n    \"r.example\": {\n      \"auth\": \"eA==\"\n    }\n  }\n}");
}

TEST(DockerConfig, EditKeepsMembersModeAndLink) {
    TempDir tmp;
    fs::path cfg = tmp / "docker";
    EnvGuard d("DOCKER_CONFIG", cfg.string());
    // Under this umask a file newly created with mode 0644 would end up as 0600, so keeping the
    // mode takes more than passing it at creation.
    mode_t old_umask = ::umask(077);  // a kept mode must not be narrowed by the umask

    // A fresh config.json is private, and no temporary file stays.
    ASSERT_TRUE(setup::use_context("default"));
    // There was no file before. The default context needs no member, so the edit writes an empty
    // object.
    EXPECT_EQ(read_text(cfg / "config.json"), "{}");
    EXPECT_EQ(mode_of(cfg / "config.json"), 0600);
    EXPECT_FALSE(fs::exists(cfg / "config.zarv-tmp"));

    for (mode_t mode : {0600, 0644}) {
        SCOPED_TRACE(mode);
        // config.json is a relative link into a dotfiles folder: the target is edited, the link stays.
        fs::path real = tmp / "dotfiles/docker.json";
        // The keys are out of order on purpose. Object members come out sorted while arrays keep
        // their order, so zeta moves to the end and its inner "b", "a" becomes "a", "b".
        write_file(real, R"({"zeta":[1,{"b":2,"a":1}],"auths":{"r.example":{"auth":"eA=="}},"currentContext":"old"})", mode);
        fs::remove(cfg / "config.json");
        // The relative target counts from the folder that holds the link, so it must be resolved
        // against cfg and not the working directory.
        fs::create_symlink("../dotfiles/docker.json", cfg / "config.json");

        ASSERT_TRUE(setup::use_context("default"));
        const fs::path plugins = "/Applications/Zarv.app/Contents/Resources/bin/cli-plugins";
        ASSERT_TRUE(setup::register_plugins(plugins));
        ASSERT_TRUE(setup::register_plugins(plugins)) << "a second time adds nothing";
        EXPECT_TRUE(fs::is_symlink(cfg / "config.json"));
        // The mode belongs to the linked file, so both 0600 and 0644 must survive three calls in a
        // row.
        EXPECT_EQ(mode_of(real), mode);
        EXPECT_EQ(read_text(real), R"({
  "auths": {
    "r.example": {
      "auth": "eA=="
    }
  },
  "cliPluginsExtraDirs": [
    "/Applications/Zarv.app/Contents/Resources/bin/cli-plugins"
  ],
  "zeta": [
    1,
    {
      "a": 1,
      "b": 2
    }
  ]
})");
        // The temporary name is the target's with another ending, beside the target and not beside
        // the link. Nothing of it may remain.
        EXPECT_FALSE(fs::exists(tmp / "dotfiles/docker.zarv-tmp"));
    }
    ::umask(old_umask);
}

// A file that cannot be edited as an object is refused and stays byte for byte.
TEST(DockerConfig, RefusesWhatIsNotAnObject) {
    TempDir tmp;
    fs::path cfg = tmp / "docker", file = cfg / "config.json";
    // default_context also looks at the home folder, the system root and the socket. Pointing all
    // of them into the test folder keeps the machine's own engines from ending the call before it
    // reaches config.json.
    EnvGuard d("DOCKER_CONFIG", cfg.string()), h("HOME", (tmp / "home").string()),
        r("ZARV_SYSROOT", (tmp / "root").string()), s("ZARV_SOCKET", (tmp / "e.sock").string());
    // The first three texts are valid JSON but not objects; the last two, one of them empty, do
    // not parse. Editing refuses both kinds, while the removal tells them apart.
    struct Case {
        const char* text;
        bool parses;
    } cases[] = {{"[1, 2]", true}, {"\"zarv\"", true}, {"3", true}, {"{\"a\": ", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(file, c.text);
        // All four calls run while this list is built, before the first check in the loop body.
        // That is sound because a refused edit leaves the file as the next call expects it.
        for (auto [what, r] : {std::pair{"default", setup::use_context("default")},
                               std::pair{"zarv", setup::use_context("zarv")},
                               std::pair{"plugins", setup::register_plugins("/p")},
                               std::pair{"default context", setup::default_context()}}) {
            SCOPED_TRACE(what);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, util::Kind::invalid_data);
            EXPECT_TRUE(r.error().text().starts_with(file.string() + ": ")) << r.error().text();
        }
        // The uninstall has nothing to take out of a non-object, but cannot read a broken file.
        EXPECT_EQ(setup::remove_docker_config().has_value(), c.parses);
        EXPECT_EQ(read_text(file), c.text);
    }

    // A top-level null is an empty object.
    write_file(file, "null");
    ASSERT_TRUE(setup::register_plugins("/p"));
    EXPECT_EQ(read_text(file), "{\n  \"cliPluginsExtraDirs\": [\n    \"/p\"\n  ]\n}");

    // A write that cannot happen leaves the file as it was.
    fs::create_directories(cfg / "config.zarv-tmp/x");
    // A folder with content sits where the temporary file would go, so the write fails before
    // config.json is replaced.
    EXPECT_FALSE(setup::use_context("default"));
    EXPECT_EQ(read_text(file), "{\n  \"cliPluginsExtraDirs\": [\n    \"/p\"\n  ]\n}");
}

TEST(DockerConfig, UseContextNeedsTheContext) {
    TempDir tmp;
    fs::path cfg = tmp / "docker";
    EnvGuard d("DOCKER_CONFIG", cfg.string());
    fs::path other = setup::context_dir("other").value();
    // The folder exists but has no meta.json, so a bare folder must not pass for a context.
    fs::create_directories(other);
    auto r = setup::use_context("other");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "there is no docker context `other`");
    // The context is checked before the configuration is written, so a refused switch does not
    // even create the file.
    EXPECT_FALSE(fs::exists(cfg / "config.json"));

    write_file(other / "meta.json", R"({"Name":"other","Metadata":{},"Endpoints":{"docker":{"Host":"unix:///o.sock"}}})");
    ASSERT_TRUE(setup::use_context("other"));
    EXPECT_EQ(docker(cfg, {"context", "show"}).out, "other\n");

    // The engine's own context follows the socket of the moment.
    ASSERT_TRUE(setup::context("/old.sock"));
    // The context was written for /old.sock. Switching to `zarv` writes it again from the current
    // setting, so docker must then list /new.sock.
    EnvGuard s("ZARV_SOCKET", "/new.sock");
    ASSERT_TRUE(setup::use_context("zarv"));
    EXPECT_EQ(listed(cfg, "zarv").value("DockerEndpoint", ""), "unix:///new.sock");
}

TEST(DockerConfig, DefaultContextOnlyWithoutAnotherEngine) {
    TempDir tmp;
    // With ZARV_SOCKET unset this is the engine's own socket path, and the second case links
    // docker.sock to it.
    fs::path home = tmp / "home", root = tmp / "root", sock = home / ".zarv/run/docker.sock";
    EnvGuard d("DOCKER_CONFIG", std::nullopt), h("HOME", home.string()), r("ZARV_SYSROOT", root.string()),
        s("ZARV_SOCKET", std::nullopt);
    fs::path file = home / ".docker/config.json";
    const std::string line = "docker uses Zarv by default (no other Docker engine on this Mac)\n";
    struct Case {
        const char* name;
        // The functions capture the paths by reference and run inside the loop, because the
        // folders they fill are wiped before each case.
        std::function<void()> make;
        bool switches;
    } cases[] = {
        {"nothing else", [] {}, true},
        {"docker.sock is our link", [&] { fs::create_symlink(sock, root / "var/run/docker.sock"); }, true},
        {"docker.sock is a dangling link", [&] { fs::create_symlink("/gone.sock", root / "var/run/docker.sock"); }, true},
        {"docker.sock is another engine's", [&] { write_file(root / "var/run/docker.sock", ""); }, false},
        {"OrbStack socket", [&] { write_file(home / ".orbstack/run/docker.sock", ""); }, false},
        {"Docker Desktop socket", [&] { write_file(home / ".docker/run/docker.sock", ""); }, false},
        {"OrbStack app", [&] { fs::create_directories(root / "Applications/OrbStack.app"); }, false},
        {"Docker Desktop app", [&] { fs::create_directories(root / "Applications/Docker.app"); }, false},
    };
    // What counts is that something exists: an empty regular file is enough to pass for another
    // engine's socket, while a dangling link counts as no engine.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::remove_all(root);
        fs::create_directories(root / "var/run");
        // A current context of "default" is not a choice the user made, so it may be replaced; the
        // member x shows that the rest is kept.
        write_file(file, R"({"currentContext":"default","x":1})");
        c.make();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(setup::default_context());
        // The second run finds `zarv` already in place and must print nothing, since the captured
        // text is compared with a single line.
        ASSERT_TRUE(setup::default_context()) << "a second run";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.switches ? line : "");
        // Where nothing switches, the compact text must come back byte for byte; a rewrite would
        // have indented it.
        EXPECT_EQ(read_text(file), c.switches ? "{\n  \"currentContext\": \"zarv\",\n  \"x\": 1\n}"
                                          : R"({"currentContext":"default","x":1})");
    }

    // A context the user chose stays; no config.json at all is unclaimed.
    fs::remove_all(home);
    fs::remove_all(root);
    // An empty start text stands for no file at all. With no other engine around, a new file
    // naming `zarv` is made, while the user's "other" stays.
    for (auto [start, after] : {std::pair{R"({"currentContext":"other"})", R"({"currentContext":"other"})"},
                                std::pair{"", "{\n  \"currentContext\": \"zarv\"\n}"}}) {
        if (*start) write_file(file, start);
        else fs::remove(file);
        ASSERT_TRUE(setup::default_context());
        EXPECT_EQ(read_text(file), after);
    }

    EnvGuard no_home("HOME", std::nullopt);
    // DOCKER_CONFIG is unset here as well, so no folder can be derived and the call has to fail.
    EXPECT_EQ(setup::default_context().error().text(), "HOME is not set");
}

TEST(DockerConfig, RemovalTakesOnlyWhatIsOurs) {
    TempDir tmp;
    fs::path home = tmp / "home", cfg = home / ".docker", file = cfg / "config.json";
    EnvGuard d("DOCKER_CONFIG", std::nullopt), h("HOME", home.string());
    fs::path ctx = setup::context_dir("zarv").value();

    // Ours: the context goes, and config.json loses our current context and the bundle's plug-in folder.
    ASSERT_TRUE(setup::context(home / ".zarv/run/docker.sock"));
    // The list mixes the bundle's folder, one under a data folder, a number and a foreign path.
    // Only the bundle's entry may go, and the number must not upset the search.
    write_file(file, R"({"currentContext":"zarv","cliPluginsExtraDirs":["/Applications/Zarv.app/Contents/Resources/bin/cli-plugins",)"
              R"("/u/Library/Application Support/Zarv/cli/cli-plugins",5,"/other"],"credsStore":"pass"})");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(setup::remove_docker_config());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "removed docker context `zarv`\n");
    EXPECT_FALSE(fs::exists(ctx));
    // Compared as parsed values, so key order and indentation play no part here.
    EXPECT_EQ(json::parse(read_text(file)),
              json::parse(R"({"cliPluginsExtraDirs":["/u/Library/Application Support/Zarv/cli/cli-plugins",5,)"
                          R"("/other"],"credsStore":"pass"})"));
    EXPECT_EQ(listed(cfg, "zarv"), nullptr);

    // Not ours: a same-named context for another socket and another current context stay, and config.json
    // is not even rewritten.
    ASSERT_TRUE(setup::context("/elsewhere/docker.sock"));
    // Compact text on purpose: a rewrite would indent it, and the byte comparison below would
    // notice.
    const std::string kept = R"({"currentContext":"other","cliPluginsExtraDirs":["/other"]})";
    write_file(file, kept);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(setup::remove_docker_config());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::exists(ctx / "meta.json"));
    EXPECT_EQ(read_text(file), kept);

    // A matching current context goes even when the context itself is kept.
    write_file(file, R"({"currentContext":"zarv"})");
    // The context still points to the foreign socket and stays, yet config.json loses its
    // currentContext. The two decisions are independent.
    ASSERT_TRUE(setup::remove_docker_config());
    EXPECT_TRUE(fs::exists(ctx / "meta.json"));
    EXPECT_EQ(read_text(file), "{}");
}

}  // namespace
