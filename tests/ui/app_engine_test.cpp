// The app's dispatcher, engine thread and event watcher against a real daemon: what the page asks
// happens in the engine, and the lists the page gets are what `docker ps -a` shows.
#include <csignal>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "app_support.hpp"
#include "base/version.hpp"
#include "support/process.hpp"
#include "ui/app/dispatch.hpp"
#include "ui/app/engine.hpp"
#include "ui/app/lists.hpp"
#include "ui/app/power.hpp"
#include "ui/daemon.hpp"

using namespace zarv;
using namespace std::chrono_literals;
using app_support::Events;
using nlohmann::json;
using testing_support::EnvGuard;

namespace {

// The ids are asked for in full because the page's lists carry full ids. They are sorted, as
// listed_ids() sorts its own, so the two compare equal whatever order the engine returns.
std::vector<std::string> ps_ids(api_support::Engine& e) {
    auto out = e.docker({"ps", "-a", "-q", "--no-trunc"});
    EXPECT_EQ(out.status, 0) << out.err;
    std::vector<std::string> ids;
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ids.push_back(line);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// An empty result means that the container is not listed, which is how the tests wait for a
// removal. Pass only a lists event: indexing a const json requires that the key exists.
std::string state_of(const json& lists, const std::string& id) {
    for (const auto& c : lists["containers"])
        if (c.value("Id", "") == id) return c.value("State", "");
    return "";
}

// The events member comes first, so the sink is in place before the engine thread can emit and is
// removed only after the thread has been told to quit.
struct App {
    Events events;
    std::optional<ui::EngineThread> engine;
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is recorded with EXPECT.
    App() {
        auto t = ui::EngineThread::start();
        EXPECT_TRUE(t);
        engine.emplace(std::move(*t));
    }
    ~App() { EXPECT_TRUE(engine->quit(10s)); }
    // This takes the page's way in: the message is turned into text and handed to the dispatcher
    // on the test's thread, and work for the engine travels on through the sender.
    void page(const json& msg) { ui::handle(msg.dump(), engine->sender(), false, std::nullopt); }
};

}  // namespace

TEST(AppEngine, PageActionsReachTheEngineAndTheListsFollow) {
    api_support::Engine e(true);
    // The engine thread finds the daemon through this variable, so it must be set before the App
    // is made. Reverse destruction then ends the App before the variable is restored and the
    // daemon goes.
    EnvGuard sock("ZARV_SOCKET", e.sock().string());
    App app;
    auto first = app.events.wait("lists");
    ASSERT_TRUE(first.is_object()) << "the watcher's first refresh";

    app.page({{"cmd", "run"}, {"name", "busybox"}, {"value", json::array({"A=1"})}});
    auto ran = app.events.wait("ran", {}, 60s);
    ASSERT_EQ(ran, (json{{"error", false}, {"name", "busybox"}, {"type", "ran"}}));
    // The notice that carries "open" holds the id of the new container. The rest of the test works
    // on that id.
    auto started = app.events.wait("notice", [](const json& n) { return n.contains("open"); });
    ASSERT_TRUE(started.is_object());
    std::string id = started["open"];
    auto inspected = e.docker({"inspect", "-f", "{{.State.Running}} {{.Config.Env}}", id}).out;
    EXPECT_TRUE(inspected.starts_with("true [")) << inspected;
    // The leading space shows that A=1 stands behind other entries: the image's own environment is
    // still there and the value was added to it.
    EXPECT_NE(inspected.find(" A=1"), std::string::npos) << inspected;

    // A new environment through the page: the container is made again with it and keeps running.
    app.events.from(app.events.mark());
    app.page({{"cmd", "env"}, {"id", id}, {"value", json::array({"B=2"})}});
    auto info = app.events.wait("inspect", {}, 60s);
    ASSERT_TRUE(info.is_object()) << "no inspect after the env change";
    // The container is made again, yet the page still knows it by the same id, and the steps below
    // go on using it.
    EXPECT_EQ(info["id"], id);
    // The notice may come before or after the inspect event. wait() starts at the mark each time
    // and takes nothing away, so the order does not matter.
    auto said = app.events.wait("notice", [](const json& n) { return n["kind"] == "ok"; });
    EXPECT_TRUE(said.value("text", "").ends_with(" restarted with the new environment")) << said;
    // The page's list is the container's whole environment.
    EXPECT_EQ(e.docker({"inspect", "-f", "{{.State.Running}} {{.Config.Env}}", id}).out, "true [B=2]\n");

    // Each action through the page; the engine's own events bring the lists the page sees.
    struct Step {
        std::string action, state;
    };
    // The order matters, since a step starts from the state the one before it left: unpause needs
    // a paused container and start needs a stopped one.
    for (const Step& s : {Step{"pause", "paused"}, Step{"unpause", "running"}, Step{"stop", "exited"},
                          Step{"start", "running"}, Step{"restart", "running"}}) {
        // Marking before the request shuts out older events. For restart the expected state is the
        // one already shown, so without the mark the lists event from start would satisfy the wait
        // at once.
        app.events.from(app.events.mark());
        app.page({{"cmd", "container"}, {"action", s.action}, {"id", id}});
        auto lists = app.events.wait("lists", [&](const json& l) { return state_of(l, id) == s.state; }, 30s);
        ASSERT_TRUE(lists.is_object()) << s.action;
        EXPECT_EQ(app_support::listed_ids(lists), ps_ids(e)) << s.action;
    }
    EXPECT_EQ(e.docker({"inspect", "-f", "{{.State.Status}}", id}).out, "running\n");
    // The status menu lists the running container by its name.
    auto rows = ui::menu_copy().rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    // The engine gives the name with a leading slash and the CLI adds a newline, so "/web\n" would
    // match a row named "web".
    EXPECT_EQ("/" + rows[0].name + "\n", e.docker({"inspect", "-f", "{{.Name}}", id}).out);

    app.events.from(app.events.mark());
    app.page({{"cmd", "container"}, {"action", "remove"}, {"id", id}});
    auto gone = app.events.wait("lists", [&](const json& l) { return state_of(l, id).empty(); }, 30s);
    ASSERT_TRUE(gone.is_object());
    EXPECT_EQ(app_support::listed_ids(gone), ps_ids(e));
    // The CLI ends with 1 when it finds no such object, so the container is gone from the engine
    // and not just from the list.
    EXPECT_EQ(e.docker({"inspect", id}).status, 1);

    // A word outside the six does nothing at all.
    app.events.from(app.events.mark());
    app.page({{"cmd", "container"}, {"action", "kill"}, {"id", "x"}});
    // Had the word reached the engine, the unknown id "x" would have brought an error notice.
    // Silence can only be shown by waiting, so this check takes the full 2 s.
    EXPECT_TRUE(app.events.wait("notice", {}, 2s).is_null());
}

TEST(AppEngine, TheWatcherBringsContainersMadeElsewhere) {
    api_support::Engine e(true);
    EnvGuard sock("ZARV_SOCKET", e.sock().string());
    App app;
    ASSERT_TRUE(app.events.wait("lists").is_object());
    app.events.from(app.events.mark());
    // The container is made through the CLI, past the app, so the app learns of it from the engine
    // alone.
    auto run = e.docker({"run", "-d", "--name", "w2", "busybox", "sleep", "300"});
    ASSERT_EQ(run.status, 0) << run.err;
    // A detached run prints the full id and a newline, and the cut leaves just the id.
    std::string id = run.out.substr(0, run.out.find('\n'));
    // No refresh is asked for: the engine's event alone brings it, well before the 30 s poll.
    auto lists = app.events.wait("lists", [&](const json& l) { return state_of(l, id) == "running"; }, 10s);
    ASSERT_TRUE(lists.is_object());
    EXPECT_EQ(app_support::listed_ids(lists), ps_ids(e));
    EXPECT_EQ(e.docker({"rm", "-f", "w2"}).status, 0);
}

TEST(AppEngine, HostileNamesStayNamesAndNeverReachAnotherRoute) {
    api_support::Engine e(true);
    EnvGuard sock("ZARV_SOCKET", e.sock().string());
    // The running container and the volume made next are the targets that the messages below try
    // to reach by way of other commands. Both exist before the App starts.
    auto run = e.docker({"run", "-d", "--name", "victim", "busybox", "sleep", "300"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string id = run.out.substr(0, run.out.find('\n'));
    ASSERT_EQ(e.docker({"volume", "create", "keep"}).status, 0);
    App app;
    ASSERT_TRUE(app.events.wait("lists").is_object());

    struct Case {
        json msg;
    };
    // Each message carries an id or name with characters that mean something in a URL. Pasted
    // unescaped, the first would turn /volumes/ into /volumes/../containers/<id>?force=1, and
    // removing a volume would become the forced removal of a container.
    const json cases[] = {
        {{"cmd", "rmvol"}, {"name", "../containers/" + id + "?force=1"}},
        {{"cmd", "rmvol"}, {"name", "keep\nx"}},
        {{"cmd", "rmnet"}, {"id", "../containers/" + id}},
        {{"cmd", "container"}, {"action", "remove"}, {"id", "x/../../containers/" + id}},
        {{"cmd", "container"}, {"action", "stop"}, {"id", id + "/../victim"}},
        {{"cmd", "rmi"}, {"name", "busybox"}, {"value", json::array({"../volumes/keep"})}},
    };
    for (const auto& msg : cases) {
        // A fresh mark for each message keeps the error of the one before from counting for this
        // one.
        app.events.from(app.events.mark());
        app.page(msg);
        auto n = app.events.wait("notice", [](const json& n) { return n["kind"] == "error"; });
        EXPECT_TRUE(n.is_object()) << msg.dump();
    }
    // An error notice alone does not prove that nothing happened, so the container, the volume and
    // the image are looked up in the engine itself.
    EXPECT_EQ(e.docker({"inspect", "-f", "{{.State.Status}}", id}).out, "running\n");
    EXPECT_EQ(e.docker({"volume", "inspect", "-f", "{{.Name}}", "keep"}).out, "keep\n");
    EXPECT_EQ(e.docker({"image", "inspect", "-f", "ok", "busybox"}).out, "ok\n");
    EXPECT_EQ(e.docker({"rm", "-f", "victim"}).status, 0);
}

TEST(AppEngine, NotRunningThenStartBringsTheEngineUp) {
    testing_support::TempDir home, data;
    EnvGuard h("HOME", home.path().string());
    // With no socket named, the app has to work out the place from the other variables, which
    // point into temporary folders. A daemon the user already runs is therefore not found.
    EnvGuard s("ZARV_SOCKET", std::nullopt);
    EnvGuard d("ZARV_DATA_DIR", data.path().string());
    EnvGuard l("ZARV_LOG", std::nullopt);
    // The start command launches this program. It has to be named because the running program here
    // is the test and not zarv.
    ui::set_engine_program(testing_support::zarv_bin());
    {
        // The inner scope destroys the App, and so quits its engine thread, before the test looks
        // for the daemon left behind.
        App app;
        // The idle poll finds nothing: the page shows the engine as stopped, with no lists.
        auto stopped = app.events.wait("state", {}, 10s);
        EXPECT_EQ(stopped, (json{{"state", "stopped"}, {"type", "state"}}));
        // "Stopped" here just means that no daemon was found. engine_stopped() speaks of the
        // user's own switch, which turns true after the stop command further down.
        EXPECT_FALSE(ui::engine_stopped());

        app.events.from(app.events.mark());
        app.page({{"cmd", "start"}});
        // The mark excludes the earlier "stopped" event, so this is the first state after the
        // command: the page hears "booting" before any wait for the daemon is over.
        EXPECT_EQ(app.events.wait("state"), (json{{"state", "booting"}, {"type", "state"}}));
        auto lists = app.events.wait("lists", {}, 60s);
        ASSERT_TRUE(lists.is_object());
        EXPECT_TRUE(lists["containers"].is_array());
        auto up = app.events.wait("state", [](const json& st) { return st["state"] == "running"; }, 30s);
        EXPECT_TRUE(up.is_object());
        EXPECT_TRUE(std::filesystem::exists(home.path() / ".zarv/daemon.log"));

        // Stop: the engine stays up but says the user switched it off.
        app.events.from(app.events.mark());
        app.page({{"cmd", "stop"}});
        EXPECT_EQ(app.events.wait("state"), (json{{"state", "stopping"}, {"type", "state"}}));
        EXPECT_TRUE(app.events.wait("vm", {}, 30s).is_object());
        EXPECT_TRUE(ui::engine_stopped());
    }
    // The app leaves its daemon running when it quits; the test ends it.
    std::vector<int> daemons;
    // The daemon was launched from this process, so it is looked for among the children of the
    // test.
    for (int pid : testing_support::children_of(::getpid())) {
        std::string cmd = testing_support::read_text(fmt::format("/proc/{}/cmdline", pid));
        // In /proc the arguments are each ended by a NUL byte. The length 8 counts both NULs and
        // the six letters of "daemon"; without it the string would end at the first NUL and be
        // empty.
        if (cmd == testing_support::zarv_bin() + std::string("\0daemon\0", 8)) daemons.push_back(pid);
    }
    // This must be an ASSERT, because the next line indexes the vector and sends a signal to what
    // it finds.
    ASSERT_EQ(daemons.size(), 1u);
    ::kill(daemons[0], SIGTERM);
    // Signal 0 sends nothing and just asks whether the process exists. A child that has ended but
    // has not been waited for still counts as existing, so this passes once it has been reaped
    // too.
    EXPECT_TRUE(testing_support::eventually([&] { return ::kill(daemons[0], 0) != 0; }, 30s));
}

TEST(AppEngine, TheVmPanelSavesResourcesAndSettingsSavePreferences) {
    api_support::Engine e(true);
    EnvGuard sock("ZARV_SOCKET", e.sock().string());
    App app;
    app.page({{"cmd", "resources"}});
    auto before = app.events.wait("resources");
    ASSERT_TRUE(before.is_object() && !before.contains("error")) << before;
    ASSERT_TRUE(before["max_memory_mib"].is_number());

    json want = {{"cpus", 1}, {"memory_mib", 1024}};
    // A resources event from the first request is already stored. Without the mark the later wait
    // would return it, with the old values.
    app.events.from(app.events.mark());
    app.page({{"cmd", "setresources"}, {"value", want}});
    auto saved = app.events.wait("notice");
    EXPECT_EQ(saved.value("kind", ""), "ok") << saved;
    auto after = app.events.wait("resources");
    EXPECT_EQ(after["cpus"], 1) << after;
    EXPECT_EQ(after["memory_mib"], 1024) << after;
    // The engine keeps them: a fresh read through its API gives them back.
    auto direct = e.raw("GET /zarv/resources HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(direct.find("\"memory_mib\":1024"), std::string::npos) << direct;

    // Preferences: kept keys are written, anything else is dropped, and "ready" hands them back.
    auto file = e.sock().parent_path().parent_path() / "ui.json";
    app.page({{"cmd", "setpref"}, {"name", "accent"}, {"value", "teal"}});
    // The file is read without a wait, so the dispatcher has to write it before page() returns.
    // The theme was not set here and comes from the defaults. The keys are in alphabetical order
    // because json objects are kept sorted.
    EXPECT_EQ(testing_support::read_text(file), R"({"accent":"teal","theme":"dark"})");
    app.page({{"cmd", "setpref"}, {"name", "tab"}, {"value", "x"}});
    app.page({{"cmd", "setpref"}, {"name", "engineOn"}, {"value", false}});
    // The "tab" request left no trace, while false is kept as a value of its own and not treated
    // as missing.
    EXPECT_EQ(testing_support::read_text(file), R"({"accent":"teal","engineOn":false,"theme":"dark"})");
    app.events.from(app.events.mark());
    app.page({{"cmd", "ready"}});
    auto prefs = app.events.wait("prefs");
    EXPECT_EQ(prefs["prefs"], (json{{"accent", "teal"}, {"engineOn", false}, {"theme", "dark"}}));
    EXPECT_TRUE(app.events.wait("status").is_object());
    EXPECT_TRUE(app.events.wait("lists").is_object());

    app.page({{"cmd", "about"}});
    auto about = app.events.wait("about");
    EXPECT_EQ(about["running"], true) << about;
    EXPECT_EQ(about["app"], std::string(zarv::version::text())) << about;
    EXPECT_EQ(about["api"], "1.47") << about;
}

TEST(AppEngine, TrustingTheCertificateShowsInTheDomainsEvent) {
    testing_support::TempDir home;
    EnvGuard h("HOME", home.path().string());
    Events events;
    // No engine thread runs in this test: the https command is carried out by the dispatcher
    // itself. The receiver is held so that the channel keeps both ends.
    auto [tx, rx] = ui::channel();
    // Going round twice shows that trust can be given again after it was taken back. The last
    // round is off, which the check of the folder below depends on.
    for (bool on : {true, false, true, false}) {
        events.from(events.mark());
        ui::handle(json{{"cmd", "https"}, {"value", on}}.dump(), tx, false, std::nullopt);
        auto toast = events.wait("notice");
        EXPECT_EQ(toast.value("kind", ""), "ok") << toast;
        auto domains = events.wait("domains");
        EXPECT_EQ(domains["https"], on) << domains;
    }
    std::error_code ec;
    // With an error code passed in, is_empty returns false for a folder that does not exist. The
    // trust folder must therefore still be there, with nothing in it.
    EXPECT_TRUE(std::filesystem::is_empty(home.path() / ".zarv/trust", ec));
}

TEST(AppEngine, ADaemonThatNeverAnswersIsReportedAndQuittingDoesNotWaitForIt) {
    testing_support::TempDir home;
    EnvGuard h("HOME", home.path().string());
    EnvGuard s("ZARV_SOCKET", std::nullopt);
    // This program ends at once and opens no socket, so the start command has to give up waiting
    // and report the failure.
    ui::set_engine_program("/bin/true");
    Events events;
    auto engine = ui::EngineThread::start();
    ASSERT_TRUE(engine);
    std::string want = "zarv daemon did not start; see " + (home.path() / ".zarv/daemon.log").string();
    // Comparing the whole text skips the states without an error, such as "booting", and also
    // checks that the log's path follows HOME.
    auto failed = [&](const json& st) { return st.value("error", "") == want; };

    ui::handle(R"({"cmd":"start"})", engine->sender(), false, std::nullopt);
    EXPECT_TRUE(events.wait("state", failed, 30s).is_object());

    // Quitting while the engine thread is busy waits only as long as it is told to.
    events.from(events.mark());
    ui::handle(R"({"cmd":"start"})", engine->sender(), false, std::nullopt);
    // Seeing "booting" proves that the thread has taken the command and is busy. Otherwise the
    // quit could reach it while idle and succeed.
    ASSERT_TRUE(events.wait("state", [](const json& st) { return st["state"] == "booting"; }).is_object());
    // False means that the 200 ms ran out. The thread is not stopped by this and keeps working on
    // its command.
    EXPECT_FALSE(engine->quit(200ms));
    // The thread finishes its command, then takes the quit.
    EXPECT_TRUE(events.wait("state", failed, 30s).is_object());
    // The program is changed back only after the second failure has been reported, so the command
    // under way does not meet a different one. Tests that follow in this process find the real
    // binary set.
    ui::set_engine_program(testing_support::zarv_bin());
}

TEST(AppEngine, TheViewsRemoveWhatTheCliShows) {
    api_support::Engine e(true);
    EnvGuard sock("ZARV_SOCKET", e.sock().string());
    ASSERT_EQ(e.docker({"volume", "create", "v1"}).status, 0);
    auto net = e.docker({"network", "create", "n1"});
    ASSERT_EQ(net.status, 0) << net.err;
    std::string net_id = net.out.substr(0, net.out.find('\n'));
    // The container is created but not started. It is enough to tie the image to a container,
    // which is what the image removal below has to deal with.
    auto made = e.docker({"create", "--name", "c1", "busybox", "true"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string cid = made.out.substr(0, made.out.find('\n'));
    App app;
    ASSERT_TRUE(app.events.wait("lists").is_object());

    // A list that is not an array counts as not holding the item, so a null list would satisfy the
    // waits below. The CLI check after each wait settles whether the item is really gone.
    auto has = [](const json& list, const char* key, const std::string& want) {
        if (!list.is_array()) return false;
        for (const auto& x : list)
            if (x.value(key, "") == want) return true;
        return false;
    };
    app.events.from(app.events.mark());
    app.page({{"cmd", "rmvol"}, {"name", "v1"}});
    EXPECT_TRUE(app.events.wait("lists", [&](const json& l) { return !has(l["volumes"], "Name", "v1"); }).is_object());
    EXPECT_EQ(e.docker({"volume", "ls", "-q"}).out.find("v1"), std::string::npos);

    app.events.from(app.events.mark());
    app.page({{"cmd", "rmnet"}, {"id", net_id}});
    EXPECT_TRUE(app.events.wait("lists", [&](const json& l) { return !has(l["networks"], "Id", net_id); }).is_object());
    EXPECT_EQ(e.docker({"network", "ls", "-q", "--no-trunc"}).out.find(net_id), std::string::npos);

    // An image with the containers made from it that the user agreed to remove.
    app.events.from(app.events.mark());
    // The value names the containers to remove along with the image. Here c1 has to go first,
    // since it was made from busybox.
    app.page({{"cmd", "rmi"}, {"name", "busybox"}, {"value", json::array({cid})}});
    EXPECT_EQ(app.events.wait("removed"), (json{{"deleted", true}, {"name", "busybox"}, {"type", "removed"}}));
    // The wait is for no images at all, which works because busybox is the only one this daemon
    // has.
    auto lists = app.events.wait("lists", [](const json& l) { return l["images"].empty(); });
    ASSERT_TRUE(lists.is_object());
    EXPECT_TRUE(lists["containers"].empty());
    EXPECT_EQ(e.docker({"images", "-q"}).out, "");
    EXPECT_EQ(ps_ids(e), std::vector<std::string>{});
}
