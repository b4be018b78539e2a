// A running container's views and changes through the real docker CLI against a real daemon with
// the busybox image: stats, top, diff, export, commit, update, prune, and user networks.
#include <nlohmann/json.hpp>

#include "api_support.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

// Gives containers a known set of changes and reads them back through separate docker commands.
// Most commands go through the test's Engine; piped is for output that has to pass a shell
// pipeline such as tar. Results are matched as text: has is a plain substring search, so expected
// strings carry their own blanks and newlines to mark where a name starts or ends. Steps within a
// test build on containers, files and images left by earlier ones, so their order matters.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The docker CLI's shell pipes against the engine; their output.
testing_support::Exit piped(const Engine& e, const std::string& line) {
    // A context named in DOCKER_CONTEXT would win over DOCKER_HOST and lead to another daemon, so
    // it gets no value here. The status is the shell's, which for a pipeline is that of its last
    // command alone.
    return testing_support::run({"/bin/sh", "-c", line},
                                {{"DOCKER_HOST", "unix://" + e.sock().string()}, {"DOCKER_CONTEXT", std::nullopt}}, "", 120s);
}

// A fresh container has changed nothing: the mount points the runtime makes for the files it
// mounts over /etc/hosts, /etc/hostname and /etc/resolv.conf, and its /etc/mtab link, are no change
// of the container's, and neither a commit nor an export carries those files as empty ones.
TEST(ContainerViewsCli, AFreshContainerHasNoChanges) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "fresh", "busybox", "sleep", "1000"}).status, 0);
    EXPECT_EQ(e.docker({"exec", "fresh", "readlink", "/etc/mtab"}).out, "/proc/mounts\n");
    EXPECT_NE(e.docker({"exec", "fresh", "cat", "/etc/mtab"}).out.find(" /proc proc "), std::string::npos);
    auto diff = e.docker({"diff", "fresh"});
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_EQ(diff.out, "");

    auto exported = piped(e, "docker export fresh | tar tv");
    EXPECT_EQ(exported.status, 0) << exported.err;
    // tar tv prints the name last, so the blank and the newline pin the whole name. This hit also
    // shows that names come without a leading ./, or the absences checked next would prove
    // nothing.
    EXPECT_TRUE(has(exported.out, " etc/passwd\n")) << exported.out;
    for (const char* name : {" etc/hosts\n", " etc/hostname\n", " etc/resolv.conf\n"})
        EXPECT_FALSE(has(exported.out, name)) << name << exported.out;

    ASSERT_EQ(e.docker({"commit", "fresh", "img:fresh"}).status, 0);
    // Layer 1 is the second one, put by the commit on top of busybox's. cut drops the sha256:
    // prefix of its digest, which leaves the name of the layer's blob in the saved archive.
    auto layer = piped(e, "d=$(mktemp -d) && docker save img:fresh | tar x -C \"$d\" && "
                          "tar tf \"$d\"/blobs/sha256/$(docker inspect -f '{{index .RootFS.Layers 1}}' img:fresh | cut -d: -f2); "
                          "rm -rf \"$d\"");
    EXPECT_EQ(layer.status, 0) << layer.err;
    EXPECT_FALSE(has(layer.out, "etc")) << layer.out;
    // The change of a file next to them is one, with its folder.
    ASSERT_EQ(e.docker({"exec", "fresh", "touch", "/etc/new"}).status, 0);
    // Making a file in /etc changes the folder itself, hence its C line. The exact match shows
    // that the mount points beside the new file stay unlisted even now.
    EXPECT_EQ(e.docker({"diff", "fresh"}).out, "C /etc\nA /etc/new\n");
    EXPECT_EQ(e.docker({"rm", "-f", "fresh"}).status, 0);
}

// A copy out names the owners and groups as the container's /etc/passwd and /etc/group have them.
TEST(ContainerViewsCli, ACopyOutNamesTheOwners) {
    Engine e(true);
    ASSERT_EQ(e.docker({"run", "-d", "--name", "owned", "busybox", "sleep", "1000"}).status, 0);
    // Owners are set by number, so a name in the listings must come from a lookup. 1000 and 50
    // have the entries appended here; 4321 has none.
    ASSERT_EQ(e.docker({"exec", "owned", "sh", "-c",
                        "echo app:x:1000:1000::/:/bin/sh >>/etc/passwd; echo staff:x:50: >>/etc/group; "
                        "mkdir /d; touch /d/app /d/nobody; chown 1000:50 /d/app; chown 4321:4321 /d/nobody"})
                  .status,
              0);
    auto one = piped(e, "docker cp owned:/etc/passwd - | tar tv");
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(has(one.out, " root/root ")) << one.out;
    auto tree = piped(e, "docker cp owned:/d - | tar tv");
    EXPECT_TRUE(has(tree.out, " app/staff ")) << tree.out;
    // An id without an entry gets no name, and the listing falls back to the number.
    EXPECT_TRUE(has(tree.out, " 4321/4321 ")) << tree.out;
    EXPECT_EQ(e.docker({"rm", "-f", "owned"}).status, 0);
}

TEST(ContainerViewsCli, StatsTopDiffExportCommitUpdateAndPrune) {
    Engine e(true);
    // Adds /tmp/new, changes /etc/passwd, deletes /etc/group, then waits.
    auto run = e.docker({"run", "-d", "--name", "box", "busybox", "sh", "-c",
                         "echo made >/tmp/new; echo extra:x:1:1::/:/bin/sh >>/etc/passwd; rm /etc/group; "
                         "echo ready; exec sleep 1000"});
    ASSERT_EQ(run.status, 0) << run.err;
    // ready is echoed after the three file changes, so once the log shows it they are all in
    // place. Without the wait, diff and export could run too early.
    ASSERT_TRUE(testing_support::eventually([&] { return e.docker({"logs", "box"}).out == "ready\n"; }, 30s));

    auto stats = e.docker({"stats", "--no-stream", "--format", "{{.Name}} {{.PIDs}}"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    // The count is 1 because exec puts sleep in the shell's place; a shell that waited for sleep
    // would make it 2.
    EXPECT_EQ(stats.out, "box 1\n") << stats.err;
    auto top = e.docker({"top", "box"});
    EXPECT_EQ(top.status, 0) << top.err;
    EXPECT_TRUE(has(top.out, "sleep 1000")) << top.out;

    auto diff = e.docker({"diff", "box"});
    EXPECT_EQ(diff.status, 0) << diff.err;
    // A is added, C changed, D deleted. Lines are looked up one by one because the parent folders
    // show up as changed too.
    for (const char* line : {"A /tmp/new\n", "C /etc/passwd\n", "D /etc/group\n"}) EXPECT_TRUE(has(diff.out, line)) << line << diff.out;
    // The runtime's own mount points are no change of the container's.
    for (const char* path : {" /dev\n", " /proc\n", " /sys\n", " /etc/hosts\n", " /etc/hostname\n", " /etc/resolv.conf\n"})
        EXPECT_FALSE(has(diff.out, path)) << path << diff.out;

    auto files = testing_support::run(
        {"/bin/sh", "-c", "docker export box | tar t"},
        {{"DOCKER_HOST", "unix://" + e.sock().string()}, {"DOCKER_CONTEXT", std::nullopt}}, "", 120s);
    EXPECT_EQ(files.status, 0) << files.err;
    for (const char* name : {"bin/busybox\n", "tmp/new\n", "etc/passwd\n"}) EXPECT_TRUE(has(files.out, name)) << name << files.out;
    EXPECT_FALSE(has(files.out, "etc/group\n")) << files.out;

    auto commit = e.docker({"commit", "-c", "ENV A=1", "box", "img:x"});
    ASSERT_EQ(commit.status, 0) << commit.err;
    EXPECT_TRUE(commit.out.starts_with("sha256:")) << commit.out;
    // A new container from the image shows what the commit carried: 1 from the ENV instruction,
    // made from the added file, gone from the deletion.
    auto committed = e.docker({"run", "--rm", "img:x", "sh", "-c", "echo $A; cat /tmp/new; test -e /etc/group || echo gone"});
    EXPECT_EQ(committed.out, "1\nmade\ngone\n") << committed.err;
    // Nor do they reach the committed layer (the base image has none of them).
    auto entries = testing_support::run(
        {"/bin/sh", "-c", "d=$(mktemp -d) && docker save img:x | tar x -C \"$d\" && for f in \"$d\"/blobs/sha256/*; do "
                          "tar tf \"$f\" 2>/dev/null; done; rm -rf \"$d\""},
        {{"DOCKER_HOST", "unix://" + e.sock().string()}, {"DOCKER_CONTEXT", std::nullopt}}, "", 120s);
    // The loop tries every blob as an archive and drops tar's errors for those that are none, such
    // as the JSON ones, so one text holds the names of all layers.
    EXPECT_TRUE(has(entries.out, "tmp/new\n")) << entries.out << entries.err;
    for (const char* name : {"etc/hosts\n", "etc/resolv.conf\n", "proc/\n", "sys/\n"}) EXPECT_FALSE(has(entries.out, name)) << name << entries.out;
    EXPECT_EQ(e.docker({"inspect", "-f", "{{.State.Status}}", "box"}).out, "running\n") << "commit unpauses";
    auto bad_tag = e.docker({"commit", "box", "Not:A:Name"});
    EXPECT_NE(bad_tag.status, 0);
    EXPECT_TRUE(has(bad_tag.err, "invalid reference format")) << bad_tag.err;

    auto update = e.docker({"update", "--memory", "64m", "--restart", "on-failure:2", "box"});
    EXPECT_EQ(update.status, 0) << update.err;
    auto shown = e.docker({"inspect", "-f", "{{.HostConfig.Memory}} {{.HostConfig.RestartPolicy.Name}}:{{.HostConfig.RestartPolicy.MaximumRetryCount}}", "box"});
    // 64m is 64 × 1024 × 1024 = 67108864 bytes.
    EXPECT_EQ(shown.out, "67108864 on-failure:2\n") << shown.err;
    // The limit is in force in the running container too.
    auto limit = e.docker({"stats", "--no-stream", "--format", "{{.MemUsage}}", "box"});
    EXPECT_TRUE(has(limit.out, "/ 64MiB")) << limit.out << limit.err;
    auto bad = e.docker({"update", "--restart", "sometimes", "box"});
    EXPECT_NE(bad.status, 0);
    auto refused = e.docker({"create", "--restart", "sometimes", "busybox"});
    EXPECT_NE(refused.status, 0);
    // Created but not started, so --rm does not remove it before the update. Removal at exit and a
    // restart policy of always exclude each other, which update must check as well.
    ASSERT_EQ(e.docker({"create", "--rm", "--name", "once", "busybox", "true"}).status, 0);
    auto removable = e.docker({"update", "--restart", "always", "once"});
    EXPECT_TRUE(has(removable.err, "can't create 'AutoRemove' container with restart policy")) << removable.err;

    ASSERT_EQ(e.docker({"run", "--name", "done", "busybox", "true"}).status, 0);
    auto created = e.docker({"create", "busybox", "true"});
    ASSERT_EQ(created.status, 0) << created.err;
    auto pruned = e.docker({"container", "prune", "-f"});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_TRUE(has(pruned.out, created.out)) << pruned.out;
    // once, done and the unnamed container are not running, so prune takes all three; the exact
    // match would show a leftover as well as a lost box.
    EXPECT_EQ(e.docker({"ps", "-a", "--format", "{{.Names}}"}).out, "box\n");

    EXPECT_EQ(e.docker({"rm", "-f", "box"}).status, 0);
    EXPECT_EQ(e.docker({"rmi", "img:x"}).status, 0);
    auto not_running = e.docker({"top", "box"});
    EXPECT_TRUE(has(not_running.err, "No such container: box")) << not_running.err;
}

TEST(ContainerViewsCli, ContainersOnAUserNetworkReachEachOtherByName) {
    Engine e(true);
    std::string net = "views-net";
    ASSERT_EQ(e.docker({"network", "create", net}).status, 0);
    auto web = e.docker({"run", "-d", "--name", "web", "--network", net, "busybox", "sh", "-c",
                         "mkdir /www && echo hello >/www/index.html && exec httpd -f -p 80 -h /www"});
    ASSERT_EQ(web.status, 0) << web.err;
    std::string got;
    // run -d answers once the container is started, which may be before httpd listens, so the
    // fetch is repeated, each time from a new container.
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            got = e.docker({"run", "--rm", "--network", net, "busybox", "wget", "-qO-", "http://web/"}).out;
            return got == "hello\n";
        },
        60s))
        << got;
    auto ping = e.docker({"run", "--rm", "--network", net, "busybox", "ping", "-c1", "-W5", "web"});
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    // A container on the default bridge does not know the name.
    auto outside = e.docker({"run", "--rm", "busybox", "ping", "-c1", "-W2", "web"});
    EXPECT_NE(outside.status, 0) << outside.out;
    // The container goes first, since a network still in use by one cannot be removed.
    EXPECT_EQ(e.docker({"rm", "-f", "web"}).status, 0);
    EXPECT_EQ(e.docker({"network", "rm", net}).status, 0);
}

}  // namespace
