/*
 * Checks the kubeconfig editor by comparing whole files, and with them modes, directory listings
 * and printed messages. The config k3s writes is turned line by line into the program's own text,
 * OURS; that text is installed into many starting files and taken out again through
 * `zarv::k8s::forget`, which gets its path from the environment and not from an argument. The
 * items CL, CX and US build both the installed text and the expected results, so a change to one
 * moves both sides together. Further tests cover links, a write cut short, the umask and the real
 * kubectl.
 */
#include "kubeconfig/kubeconfig.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/flavor.hpp"
#include "k8s/command.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace kc = zarv::kubeconfig;
using testing_support::EnvGuard;
using testing_support::mode_of;
using testing_support::names;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_file;

// Expects plain line ends: text that already has "\r\n" would come out with two carriage returns.
std::string crlf(std::string_view s) { return util::replace_all(s, "\n", "\r\n"); }

// What k3s writes inside the node.
constexpr std::string_view K3S = R"(apiVersion: v1
clusters:
- cluster:
    certificate-authority-data: QUJD
    server: https://127.0.0.1:6443
  name: default
contexts:
- context:
    cluster: default
    user: default
  name: default
current-context: default
kind: Config
preferences: {}
users:
- name: default
  user:
    client-certificate-data: Q0VSVA==
    client-key-data: S0VZ
)";

// The program's three items, at column 0.
const std::string CL = R"(- cluster:
    certificate-authority-data: QUJD
    server: https://127.0.0.1:7443
  name: zarv
)";
const std::string CX = R"(- context:
    cluster: zarv
    user: zarv
  name: zarv
)";
const std::string US = R"(- name: zarv
  user:
    client-certificate-data: Q0VSVA==
    client-key-data: S0VZ
)";
// Differs from K3S in two ways: `default` has become `zarv` in all six places, and the server port
// is 7443 in place of 6443. The lists stand in the order clusters, contexts, users, which is also
// the order in which install adds lists that a file lacks.
const std::string OURS = "apiVersion: v1\nclusters:\n" + CL + "contexts:\n" + CX +
                         "current-context: zarv\nkind: Config\npreferences: {}\nusers:\n" + US;

// Lines are handed over without their line ends, so the newline is put back after each one.
std::string converted() {
    std::string out;
    for (std::string_view line : util::lines(K3S)) out += kc::from_k3s(line, "zarv", 7443) + "\n";
    return out;
}

// Empty lines get no prefix, so the expected text has no trailing blanks.
std::string indented(std::string_view text, std::string_view prefix) {
    std::string out;
    for (std::string_view line : util::lines(text)) out += (line.empty() ? "" : std::string(prefix)) + std::string(line) + "\n";
    return out;
}

// Someone else's kubeconfig in kubectl's own layout; `more` lands at the end of each list.
std::string theirs(const std::string& cl = "", const std::string& cx = "", const std::string& us = "",
                   std::string_view current = "current-context: work\n") {
    // The pieces are pasted in as they are, so each must be empty or end in a newline, `current`
    // included. The comment line and the `work` and `me` entries must come through every edit
    // unchanged.
    return "apiVersion: v1\n# my clusters\nclusters:\n- cluster:\n    server: https://example.com:6443\n  name: work\n" + cl +
           "contexts:\n- context:\n    cluster: work\n    user: me\n  name: work\n" + cx + std::string(current) +
           "kind: Config\npreferences: {}\nusers:\n- name: me\n  user:\n    token: abc\n" + us;
}

TEST(Kubeconfig, FromK3s) {
    EXPECT_EQ(converted(), OURS);
    // The indentation is kept, while everything after the loopback address is replaced: port 6443
    // and the path `/x` both give way to port 1.
    EXPECT_EQ(kc::from_k3s("  \tserver: https://127.0.0.1:6443/x", "zarv", 1), "  \tserver: https://127.0.0.1:1");
    // Only the loopback address is rewritten; a server on another host keeps its address and port.
    EXPECT_EQ(kc::from_k3s("    server: https://10.0.0.1:6443", "zarv", 1), "    server: https://10.0.0.1:6443");
    // The whole value has to be `default`; a longer word that merely starts with it is left as it
    // is.
    EXPECT_EQ(kc::from_k3s("  name: defaults", "zarv", 1), "  name: defaults");
}

// The first non-empty entry of the colon-separated list wins, so `:/tmp/a:/tmp/b` gives `/tmp/a`.
// A list of nothing but colons falls back to HOME, and an empty HOME counts like an unset one:
// there is then no path at all.
TEST(Kubeconfig, Path) {
    struct Case {
        std::optional<std::string> kubeconfig, home;
        std::optional<fs::path> want;
    } cases[] = {
        {":/tmp/a:/tmp/b", "/h", fs::path("/tmp/a")},
        {"rel/k", "/h", fs::path("rel/k")},
        {"::", "/h", fs::path("/h/.kube/config")},
        {std::nullopt, "/h", fs::path("/h/.kube/config")},
        {"", "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both variables are set for every case, since the answer depends on the two together and
        // the developer's own values must not leak in.
        EnvGuard k("KUBECONFIG", c.kubeconfig), h("HOME", c.home);
        EXPECT_EQ(kc::path(), c.want) << c.kubeconfig.value_or("(unset)");
    }
}

// Each accepted case installs twice: the first call must report a change and the second must
// report none and leave the same bytes. The conversion is asserted first because every case
// installs OURS, which would otherwise not be known to match what the converter yields.
TEST(Kubeconfig, Install) {
    ASSERT_EQ(converted(), OURS);
    // New items go after the last item of their list, ahead of any blank lines or comments that
    // follow it. An old `zarv` item is taken out where it stood and the new one goes to the end of
    // the list, so in the replacement case `work` comes first afterwards. `[]` counts as an empty
    // list and turns into a block list, losing a comment on that line. Only an item's own name
    // decides whether it is ours, quoted or not; a `name: zarv` nested under `context` does not.
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nothing: no file
        // With false, an existing current-context stays and a missing one is not added. A missing
        // or blank file still receives all of OURS, and with it `current-context: zarv`.
        bool use;
        std::string after;                  // or "!" and the error after the path
    } cases[] = {
        {"missing file", std::nullopt, false, OURS},
        {"blank file", " \n\n", false, OURS},
        {"appended to other entries", theirs(), false, theirs(CL, CX, US)},
        {"appended, made current", theirs(), true, theirs(CL, CX, US, "current-context: zarv\n")},
        {"made current at the end", "kind: Config\n", true,
         "kind: Config\nclusters:\n" + CL + "contexts:\n" + CX + "users:\n" + US + "current-context: zarv\n"},
        {"carriage returns kept", crlf(theirs()), false, crlf(theirs(CL, CX, US))},
        {"old entry replaced, its trailing lines kept",
         "clusters:\n- cluster:\n    server: https://127.0.0.1:6000\n  name: zarv\n\n# keep me\n"
         "- cluster:\n    server: https://example.com\n  name: work\ncontexts: [] # none\nkind: Config\n",
         false,
         "clusters:\n\n# keep me\n- cluster:\n    server: https://example.com\n  name: work\n" + CL + "contexts:\n" + CX +
             "kind: Config\nusers:\n" + US},
        {"indented list",
         "clusters:\n  - cluster:\n      server: https://example.com\n    name: work\n", false,
         "clusters:\n  - cluster:\n      server: https://example.com\n    name: work\n" + indented(CL, "  ") +
             "contexts:\n" + CX + "users:\n" + US},
        {"blank and comment after a list stay after it",
         "users:\n- name: me\n  user: {}\n\n# end of users\nkind: Config\n", false,
         "users:\n- name: me\n  user: {}\n" + US + "\n# end of users\nkind: Config\nclusters:\n" + CL + "contexts:\n" + CX},
        {"quoted and commented names are ours, nested names are not",
         "contexts:\n- context:\n    name: zarv\n  name: other\n- name: \"zarv\"\n  context: {}\n"
         "users:\n- name: 'zarv'\n  user: {}\n- name: zarv # old\n  user: {}\n",
         false,
         "contexts:\n- context:\n    name: zarv\n  name: other\n" + CX + "users:\n" + US + "clusters:\n" + CL},
        {"users: []", "users: []\n", false, "users:\n" + US + "clusters:\n" + CL + "contexts:\n" + CX},
        {"flow list refused", "clusters:\n- name: a\nusers: [a]\n", false,
         "!`users` is not a list kubectl writes; not changing it"},
        {"JSON refused", " \n{\"apiVersion\": \"v1\"}\n", false, "!a JSON kubeconfig; not changing it"},
        {"not UTF-8 refused", "users:\n- name: \xff\n", false, "!not UTF-8 text; not changing it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Only the cases with earlier text get the `kube` directory from the setup; for the
        // missing file, install has to create it too.
        fs::path file = tmp / "kube/config";
        if (c.before) write_file(file, *c.before);
        // The result is either an error or a bool that tells whether the file was changed.
        auto r = kc::install(file, OURS, "zarv", c.use);
        // The marker is cut off with `substr(1)` and the rest compared after the path. A refusal
        // case must have a `before` text, because it is dereferenced below.
        if (c.after.starts_with('!')) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), file.string() + ": " + c.after.substr(1));
            EXPECT_EQ(read_text(file), *c.before);
            // A refusal comes before anything is written: there is not even a backup beside the
            // file.
            EXPECT_EQ(names(file.parent_path()), std::vector<std::string>{"config"});
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(*r);
        EXPECT_EQ(read_text(file), c.after);
        // The file holds a client key, so only its owner may read it.
        EXPECT_EQ(mode_of(file), 0600u);
        if (c.before) {
            // The backup has the bytes from before the edit, carriage returns and all.
            EXPECT_EQ(read_text(file.string() + ".bak.zarv"), *c.before);
            EXPECT_EQ(mode_of(file.string() + ".bak.zarv"), 0600u);
            // Listing the whole directory also shows that no temporary file was left behind.
            EXPECT_EQ(names(file.parent_path()), (std::vector<std::string>{"config", "config.bak.zarv"}));
        } else {
            // With no earlier file there is nothing to back up, so no backup may appear.
            EXPECT_EQ(names(file.parent_path()), std::vector<std::string>{"config"});
        }
        // A second run finds everything in place.
        auto again = kc::install(file, OURS, "zarv", c.use);
        ASSERT_TRUE(again) << again.error().text();
        // False means nothing needed changing. Even the item that was indented by two spaces to
        // fit its list has to count as already in place.
        EXPECT_FALSE(*again);
        EXPECT_EQ(read_text(file), c.after);
    }
}

// A kubeconfig that is a link is edited where it points, and the link stays.
TEST(Kubeconfig, Link) {
    TempDir tmp;
    fs::path target = tmp / "dotfiles/kube.yaml", link = tmp / "home/.kube/config";
    // Starts out readable by others, so that the 0600 checked below must come from the install.
    write_file(target, theirs(), 0644);
    fs::create_directories(link.parent_path());
    // A relative link is resolved from its own directory: two steps up from `home/.kube` is the
    // temporary directory, then down to `dotfiles/kube.yaml`. Resolving it from the working
    // directory would miss the target.
    fs::create_symlink("../../dotfiles/kube.yaml", link);
    EnvGuard k("KUBECONFIG", link.string());
    auto r = kc::install(link, OURS, "zarv", false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(target), theirs(CL, CX, US));
    EXPECT_EQ(mode_of(target), 0600u);
    // The backup lies beside the real file and takes its name from it, not from the link.
    EXPECT_EQ(read_text(tmp / "dotfiles/kube.yaml.bak.zarv"), theirs());

    // `forget` takes no name, and the expected message and texts are written for `zarv`, so
    // another configured context would make the checks below meaningless.
    ASSERT_EQ(zarv::flavor::KUBE_CONTEXT.get(), "zarv");
    testing::internal::CaptureStdout();
    zarv::k8s::forget();
    // The message names the path the user configured, which is the link and not its target.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "removed kubectl context `zarv` from " + link.string() + "\n");
    EXPECT_TRUE(fs::is_symlink(link));
    // Taking the entries out undoes the install to the byte. That works because the current
    // context was `work` all along, so it had no need to be cleared.
    EXPECT_EQ(read_text(target), theirs());

    // A link to a file not made yet gets the file made where it points.
    fs::path dangling = tmp / "home/.kube/new", where = tmp / "dotfiles/new.yaml";
    // `fs::exists` is false for a link whose target is missing, so an existence check alone would
    // not tell this case from having no file at all.
    fs::create_symlink("../../dotfiles/new.yaml", dangling);
    ASSERT_TRUE(kc::install(dangling, OURS, "zarv", false));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(read_text(where), OURS);
}

TEST(Kubeconfig, Forget) {
    ASSERT_EQ(zarv::flavor::KUBE_CONTEXT.get(), "zarv");
    // Our item is last in clusters, first in contexts and alone in users, and it is also the
    // current context, so one text covers each position. The comments after our items belong to
    // the user and must stay.
    const std::string only_ours_before =
        "apiVersion: v1\nclusters:\n- cluster:\n    server: https://example.com\n  name: work\n"
        "- cluster:\n    server: https://127.0.0.1:7443\n  name: zarv\n# after zarv\n"
        "contexts:\n- context:\n    cluster: zarv\n    user: zarv\n  name: zarv\n"
        "- context:\n    cluster: work\n    user: me\n  name: work\n"
        "current-context: zarv\nkind: Config\nusers:\n- name: zarv\n  user:\n    token: x\n\n# the end\n";
    // A list that loses its last item is written as `null`, because a bare `users:` followed by
    // other text would be less explicit. The current context becomes an empty string, since it
    // named the entry that went away.
    const std::string only_ours_after =
        "apiVersion: v1\nclusters:\n- cluster:\n    server: https://example.com\n  name: work\n# after zarv\n"
        "contexts:\n- context:\n    cluster: work\n    user: me\n  name: work\n"
        "current-context: \"\"\nkind: Config\nusers: null\n\n# the end\n";
    // The flow-list case has a `zarv` cluster that could be taken out, yet the whole file stays as
    // it was: one list that cannot be edited stops the entire removal.
    struct Case {
        const char* name;
        std::string before;
        std::optional<std::string> after;  // nothing: left as it was
        std::string printed;               // after "could not remove kubectl context `zarv` (" and the path, or "removed"
    } cases[] = {
        {"a list of ours only becomes null", only_ours_before, only_ours_after, "removed"},
        {"our entries among others", theirs(CL, CX, US, "current-context: zarv\n"),
         theirs("", "", "", "current-context: \"\"\n"), "removed"},
        {"carriage returns kept", crlf(theirs(CL, CX, US)), crlf(theirs()), "removed"},
        {"all three lists of ours", OURS,
         "apiVersion: v1\nclusters: null\ncontexts: null\ncurrent-context: \"\"\nkind: Config\npreferences: {}\n"
         "users: null\n",
         "removed"},
        {"nothing of ours, no final line end", "clusters:\n- cluster: {}\n  name: work", std::nullopt, ""},
        {"flow list refused", "clusters:\n- name: zarv\nusers: [zarv]\n", std::nullopt,
         "`users` is not a list kubectl writes; not changing it"},
        {"JSON refused", "{\"users\": []}", std::nullopt, "a JSON kubeconfig; not changing it"},
        {"not UTF-8 refused", "users:\n- name: zarv\n  user: {token: \xff}\n", std::nullopt,
         "not UTF-8 text; not changing it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::path file = tmp / "config";
        write_file(file, c.before);
        EnvGuard k("KUBECONFIG", file.string());
        // Capturing starts right before the call and ends right after it, so test output is not
        // swallowed.
        testing::internal::CaptureStdout();
        zarv::k8s::forget();
        std::string printed = testing::internal::GetCapturedStdout();
        // There are three outcomes: a removal is announced, finding nothing of ours is silent, and
        // a refusal prints its reason along with the path.
        if (c.printed == "removed")
            EXPECT_EQ(printed, "removed kubectl context `zarv` from " + file.string() + "\n");
        else if (c.printed.empty())
            EXPECT_EQ(printed, "");
        else
            EXPECT_EQ(printed, "could not remove kubectl context `zarv` (" + file.string() + ": " + c.printed + ")\n");
        // Without an expected new text the old one must still be there, down to a missing final
        // newline.
        EXPECT_EQ(read_text(file), c.after.value_or(c.before));
        if (!c.after) {
            // No change means no backup, both for a refusal and when nothing of ours was found.
            EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"config"});
            continue;
        }
        EXPECT_EQ(mode_of(file), 0600u);
        // Removal keeps a backup just as install does, under the same name.
        EXPECT_EQ(read_text(tmp / "config.bak.zarv"), c.before);
        // The second time there is nothing left to take out.
        testing::internal::CaptureStdout();
        zarv::k8s::forget();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(read_text(file), *c.after);
    }
}

// A write that cannot finish (the file-size limit cuts it) leaves the kubeconfig as it was, and no temporary file.
TEST(Kubeconfig, FailedWrite) {
    TempDir tmp;
    fs::path file = tmp / "config";
    write_file(file, theirs());
    // The size limit holds for a whole process, so it is set in a child; in the test program
    // itself it would cut the files of later tests too.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills the process when the limit is passed. Ignored, it lets the
        // write fail with an error that install can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // 64 bytes is less than the old text and less than the merged one, so a full copy of
        // either is cut short.
        struct rlimit lim{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // `_exit` leaves without running the test framework's cleanup or flushing output buffers
        // copied from the parent. Status 3 stands for an error returned by install, 0 for a
        // success that should not happen.
        _exit(kc::install(file, OURS, "zarv", false) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the install must report its failure";
    EXPECT_EQ(read_text(file), theirs());
    auto left = names(tmp.path());
    std::erase(left, "config.bak.zarv");  // the backup may already be written; nothing else may be there
    EXPECT_EQ(left, std::vector<std::string>{"config"});
}

// Links planted where the backup or a temporary copy goes are never followed: the cluster's key cannot be
// sent to a file of someone else's choosing, and what the link points to stays as it was. Every file
// written is 0600, whatever the umask.
TEST(Kubeconfig, PlantedLinksAndUmask) {
    TempDir tmp;
    fs::path file = tmp / "config", victim = tmp / "victim";
    write_file(file, theirs(), 0644);
    write_file(victim, "untouched", 0644);
    fs::create_symlink(victim, tmp / "config.bak.zarv");
    // The name a predictable temporary file would have had.
    fs::create_symlink(victim, tmp / fmt::format(".config.zarv-{}", ::getpid()));
    // With no mask, a file created with default permissions would be open to everyone, so 0600 has
    // to come from the writer itself. The old mask is put back before the assertions, because a
    // failed ASSERT returns at once and would leave the mask changed for later tests.
    mode_t old = ::umask(0);
    auto r = kc::install(file, OURS, "zarv", false);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(read_text(victim), "untouched");
    // The planted link has been replaced by a regular file, which holds the backup.
    EXPECT_FALSE(fs::is_symlink(tmp / "config.bak.zarv"));
    EXPECT_EQ(read_text(tmp / "config.bak.zarv"), theirs());
    EXPECT_EQ(mode_of(tmp / "config.bak.zarv"), 0600u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_text(file), theirs(CL, CX, US));

    // The private writer on its own: a fresh file, then a replacement, both 0600 and nothing left beside.
    fs::path copy = tmp / "state/kubeconfig";
    fs::create_directories(copy.parent_path());
    // The first pass creates the file and the second replaces it, so both paths through the writer
    // are checked.
    for (std::string_view text : {"first\n", "second\n"}) {
        ASSERT_TRUE(kc::put_private(copy, text));
        EXPECT_EQ(read_text(copy), text);
        EXPECT_EQ(mode_of(copy), 0600u);
        EXPECT_EQ(names(copy.parent_path()), std::vector<std::string>{"kubeconfig"});
    }
}

TEST(Kubeconfig, ForgetWithoutFile) {
    TempDir tmp;
    // HOME points into the temporary directory as well, so a fallback to the default path could
    // not reach a real kubeconfig.
    EnvGuard k("KUBECONFIG", (tmp / "none/config").string()), h("HOME", tmp.path().string());
    testing::internal::CaptureStdout();
    zarv::k8s::forget();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Not even the missing `none` directory may be created.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The real kubectl reads what the editor writes.
TEST(Kubeconfig, Kubectl) {
    if (!fs::exists("/usr/bin/kubectl")) GTEST_SKIP() << "kubectl is not installed";
    TempDir tmp;
    fs::path file = tmp / "config";
    // Runs kubectl on the test's file, with HOME in the temporary directory so that no real
    // settings or caches come into play.
    auto kubectl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/kubectl");
        return testing_support::run(args, {{"KUBECONFIG", file.string()}, {"HOME", tmp.path().string()}});
    };
    auto contexts = [&] {
        auto r = kubectl({"config", "get-contexts", "-o", "name"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    // The first round leaves `work` behind after the removal, the second leaves empty lists.
    for (bool others : {true, false}) {
        SCOPED_TRACE(others ? "beside other entries" : "alone");
        // Clears what the round before left, so that the second install starts with no file.
        fs::remove(file);
        if (others) write_file(file, theirs());
        ASSERT_TRUE(kc::install(file, OURS, "zarv", true));
        EXPECT_EQ(contexts(), others ? "work\nzarv\n" : "zarv\n");
        // `--minify` keeps only the entries of the current context. So `clusters[0]` is ours even
        // where `work` comes first in the file, and the query also proves that the context was
        // switched.
        auto view = kubectl({"config", "view", "--raw", "--minify", "-o", "jsonpath={.clusters[0].cluster.server}"});
        EXPECT_EQ(view.status, 0) << view.err;
        EXPECT_EQ(view.out, "https://127.0.0.1:7443");

        EnvGuard k("KUBECONFIG", file.string());
        testing::internal::CaptureStdout();
        zarv::k8s::forget();
        // The text is not needed, but the capture has to be ended before the next one can start.
        testing::internal::GetCapturedStdout();
        // In the second round kubectl has to accept `null` lists and an empty current context.
        EXPECT_EQ(contexts(), others ? "work\n" : "");
        auto all = kubectl({"config", "view"});
        EXPECT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(all.out.find("zarv"), std::string::npos) << all.out;
    }
}

}  // namespace
