// The container file keeps up with every kind of change the engine makes to a container: after
// each answer (or, for what the engine does on its own, once inspection shows it) the file's
// record says what inspection says, and a daemon killed outright comes back with it all.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "daemon/engine/records.hpp"

namespace {

namespace eng = zarv::daemon::engine;
namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

json inspect(api_support::Engine& e, const std::string& name) {
    auto r = e.docker({"inspect", name});
    if (r.status != 0) return json();
    auto doc = json::parse(r.out, nullptr, false);
    return doc.is_array() && doc.size() == 1 ? doc[0] : json();
}

std::set<std::string> networks_of(const eng::Spec& s) {
    std::set<std::string> out;
    if (!s.left_first) out.insert(s.network_mode == "default" || s.network_mode.empty() ? "bridge" : s.network_mode);
    for (const auto& x : s.extra_networks) out.insert(x.name);
    return out;
}

// What differs between the file's record and the engine's inspection of the container; empty
// when they agree on everything the record holds that inspection shows.
std::string differences(const eng::Saved& r, const json& j) {
    std::string out;
    auto check = [&](const char* what, const json& file, const json& engine) {
        if (file != engine) out += fmt::format("{}: file {} engine {}; ", what, file.dump(), engine.dump());
    };
    if (!j.is_object()) return "not inspected";
    const json& st = j["State"];
    check("name", "/" + r.name, j["Name"]);
    check("status", std::string(eng::status_text(r.status)), st["Status"]);
    check("exit code", r.exit_code, st["ExitCode"]);
    check("oom", r.oom_killed, st["OOMKilled"]);
    check("restarts", r.restart_count, j["RestartCount"]);
    check("health", r.health ? json(r.health->status) : json(), st.contains("Health") ? st["Health"]["Status"] : json());
    check("env", r.spec.env, j["Config"]["Env"]);
    check("memory", r.spec.limits.memory_max, j["HostConfig"]["Memory"]);
    check("restart policy", json{r.spec.restart.name, r.spec.restart.max_retries},
          json{j["HostConfig"]["RestartPolicy"]["Name"], j["HostConfig"]["RestartPolicy"]["MaximumRetryCount"]});
    std::set<std::string> nets;
    for (const auto& [k, v] : j["NetworkSettings"]["Networks"].items()) nets.insert(k);
    check("networks", networks_of(r.spec), nets);
    return out;
}

TEST(ContainerFileCli, EveryChangeIsInTheFileAndComesBackAfterAKill) {
    api_support::Engine e(true);
    ASSERT_EQ(e.docker({"network", "create", "side"}).status, 0);
    auto file = e.data() / "containers.json";
    std::map<std::string, std::string> ids;  // the test's name of each container → its id

    // Compares every container's record with its inspection; with `settle`, waits for the
    // change the engine makes on its own to show first, then for the file to follow.
    auto agree = [&](const std::string& step) {
        auto records = eng::decode_saved(read(file));
        if (!records) return fmt::format("{}: {}", step, records.error().text());
        std::string out;
        for (const auto& [name, id] : ids) {
            auto it = std::ranges::find_if(*records, [&](const eng::Saved& r) { return r.id == id; });
            std::string d = it == records->end() ? "no record" : differences(*it, inspect(e, id));
            if (!d.empty()) out += fmt::format("{} after {}: {}\n", name, step, d);
        }
        return out;
    };

    struct Step {
        const char* what;
        Strings args;
        // For a change the engine makes on its own: it is done. Only the end makes this true: the
        // file is compared once it holds.
        std::function<bool()> done = nullptr;
    };
    auto state_of = [&](const char* name) { return inspect(e, name)["State"]; };
    // How many times the container's run has ended, as its "die" events tell.
    auto dies = [&](const char* name) {
        auto until = std::to_string(std::time(nullptr) + 1);
        auto r = e.docker({"events", "--since", "0", "--until", until, "--filter", "event=die", "--filter",
                           std::string("container=") + ids.at(name), "--format", "{{.Action}}"});
        return r.status == 0 ? std::ranges::count(r.out, '\n') : -1;
    };
    // The health probe's first run comes seconds after the start, so the answered steps
    // around it see nothing change on its own.
    const Step steps[] = {
        {"create", {"create", "--name", "a", "--health-cmd", "true", "--health-interval", "3s", "-e", "A=1", "busybox",
                    "sleep", "1000"}},
        {"rename", {"rename", "a", "b"}},
        {"update", {"update", "--memory", "64m", "--restart", "on-failure:3", "b"}},
        {"leave the first network", {"network", "disconnect", "bridge", "b"}},
        {"join it again", {"network", "connect", "--alias", "bee", "bridge", "b"}},
        {"connect", {"network", "connect", "side", "b"}},
        {"start", {"start", "b"}},
        {"disconnect running", {"network", "disconnect", "side", "b"}},
        {"health", {}, [&] { return state_of("b")["Health"]["Status"] == "healthy"; }},
        {"stop", {"stop", "-t", "0", "b"}},
        {"start again", {"start", "b"}},
        // The kill's answer comes once the signal is sent, before the exit it brings.
        {"kill", {"kill", "b"}, [&] { return state_of("b")["Status"] == "exited"; }},
        {"exit", {"run", "-d", "--name", "x", "busybox", "sh", "-c", "exit 7"},
         [&] { return state_of("x")["Status"] == "exited"; }},
        {"restart count", {"run", "-d", "--name", "r", "--restart", "on-failure:2", "busybox", "sh", "-c", "exit 3"},
         // Two restarts, then the third end, after which none is due. (The count is 2 and the
         // container exited already while the second restart waits to start it.)
         [&] { return dies("r") == 3; }},
    };
    for (const auto& s : steps) {
        if (!s.args.empty()) {
            auto r = e.docker(s.args);
            ASSERT_EQ(r.status, 0) << s.what << ": " << r.err;
            for (const char* n : {"a", "x", "r"})
                if (!ids.contains(n) && (s.args[0] == "create" || s.args[0] == "run") &&
                    std::ranges::find(s.args, std::string(n)) != s.args.end())
                    ids[n] = inspect(e, n)["Id"].get<std::string>();
        }
        if (s.done) {
            ASSERT_TRUE(testing_support::eventually(s.done, std::chrono::seconds(60))) << s.what;
            // The engine made this change on its own, so no answer waited for its save.
            std::string last;
            EXPECT_TRUE(testing_support::eventually([&] { return (last = agree(s.what)).empty(); })) << last;
        } else {
            // Answered: the file holds the change already.
            EXPECT_EQ(agree(s.what), "");
        }
    }

    // A daemon killed outright reads the file back: with nothing running, it shows every
    // container as before.
    std::map<std::string, json> before;
    for (const auto& [name, id] : ids) before[name] = inspect(e, id);
    e.kill_and_start();
    for (const auto& [name, id] : ids) {
        json now = inspect(e, id);
        for (const char* key : {"Name", "RestartCount", "Created"}) EXPECT_EQ(now[key], before[name][key]) << name << " " << key;
        for (const char* key : {"Env", "Healthcheck"}) EXPECT_EQ(now["Config"][key], before[name]["Config"][key]) << name << " " << key;
        for (const char* key : {"Memory", "RestartPolicy"})
            EXPECT_EQ(now["HostConfig"][key], before[name]["HostConfig"][key]) << name << " " << key;
        for (const char* key : {"Status", "ExitCode", "StartedAt", "FinishedAt", "Health"})
            EXPECT_EQ(now["State"][key], before[name]["State"][key]) << name << " " << key;
        json nets = json::object(), nets_before = json::object();
        for (const auto& [k, v] : now["NetworkSettings"]["Networks"].items()) nets[k] = v["Aliases"];
        for (const auto& [k, v] : before[name]["NetworkSettings"]["Networks"].items()) nets_before[k] = v["Aliases"];
        EXPECT_EQ(nets, nets_before) << name;
    }
}

}  // namespace
