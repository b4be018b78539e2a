// Many clients at once against a real daemon and guest: creates and starts that run side by side
// each get their own answers, each saved, addressed and announced once and in order, and a daemon
// killed amid creates keeps every one it answered.
#include <atomic>
#include <csignal>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "util/fd.hpp"

namespace {

using api_support::Engine;
using namespace std::chrono_literals;

TEST(Concurrency, ParallelRunsAndExecsEachGetTheirOwnAnswers) {
    Engine e(true);
    constexpr int n = 16;
    // One slot per thread, so the threads write without a lock. The expectations are checked on
    // the main thread after the joins.
    std::vector<std::string> failures(n);
    // Runs body(0) to body(n - 1) side by side and returns when all have ended, so what body
    // captures by reference outlives the threads. i is copied into each thread because the loop
    // goes on changing it.
    auto each = [&](auto&& body) {
        std::vector<std::thread> ts;
        for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { body(i); });
        for (auto& t : ts) t.join();
    };
    each([&](int i) {
        std::string name = fmt::format("par{}", i);
        // Each container logs its own name and then stays up, so a log handed to the wrong
        // container shows in the check at the end.
        auto r = e.docker({"run", "-d", "--name", name, "busybox", "sh", "-c", "echo " + name + "; exec sleep 1000"});
        if (r.status != 0) failures[i] = "run: " + r.err;
    });
    // Stops here if a run failed, which also means that the slots are empty again for the execs.
    for (int i = 0; i < n; ++i) ASSERT_EQ(failures[i], "") << i;
    // Execs side by side, and a run whose command fails among them.
    std::string bad_err;
    // bad_err belongs to this thread until the join below; it is read after that.
    std::thread bad([&] { bad_err = e.docker({"run", "--name", "bad", "busybox", "no-such-command"}).err; });
    each([&](int i) {
        std::string name = fmt::format("par{}", i);
        // The hostname differs from container to container, so an exec that got another's output
        // doesn't match its own inspect.
        auto x = e.docker({"exec", name, "cat", "/etc/hostname"});
        auto id = e.docker({"inspect", "-f", "{{.Config.Hostname}}", name});
        if (x.status != 0 || x.out != id.out) failures[i] = "exec: " + x.out + x.err + " / " + id.out;
    });
    bad.join();
    EXPECT_NE(bad_err.find("no-such-command"), std::string::npos) << bad_err;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(failures[i], "") << i;
        std::string name = fmt::format("par{}", i);
        EXPECT_EQ(e.docker({"logs", name}).out, name + "\n");
        EXPECT_EQ(e.docker({"inspect", "-f", "{{.State.Status}}", name}).out, "running\n");
    }
    each([&](int i) { e.docker({"rm", "-f", fmt::format("par{}", i)}); });
    EXPECT_EQ(e.docker({"rm", "-f", "bad"}).status, 0);
    // The results of the parallel removals aren't looked at; this empty list shows that they all
    // took effect.
    EXPECT_EQ(e.docker({"ps", "-aq", "--filter", "name=par"}).out, "");
}

// The records of the container file by id, with how many each id has.
std::map<std::string, std::pair<int, std::string>> saved_records(Engine& e) {
    std::map<std::string, std::pair<int, std::string>> out;
    auto text = util::read_file((e.data() / "containers.json").string());
    if (!text) return out;
    // A file that is missing or doesn't parse gives an empty map, which a caller sees as a record
    // not found.
    auto saved = nlohmann::json::parse(*text, nullptr, false);
    if (!saved.is_array()) return out;
    for (const auto& r : saved) {
        if (!r.is_object()) continue;
        // The first use of an id creates its entry with a count of 0. A second record with the
        // same id raises the count to 2 and replaces the status.
        auto& [count, status] = out[r.value("id", "")];
        ++count;
        status = r.value("status", "");
    }
    return out;
}

// Each answer of a run comes after a save that holds it: read as the answer comes, the file has
// the container as running. Addresses are given out once, and each container's "create" comes
// before its "start".
TEST(Concurrency, ParallelRunsAreEachSavedAddressedAndAnnouncedInOrder) {
    Engine e(true);
    constexpr int n = 32;
    // One second back, because event times are bounded in whole seconds here and the first create
    // may fall in the current one.
    auto since = std::to_string(std::time(nullptr) - 1);
    std::vector<std::string> ids(n), failures(n);
    {
        std::vector<std::thread> ts;
        for (int i = 0; i < n; ++i)
            ts.emplace_back([&, i] {
                auto r = e.docker({"run", "-d", "--name", fmt::format("many{}", i), "busybox", "sleep", "1000"});
                if (r.status != 0) {
                    failures[i] = r.err;
                    return;
                }
                // run -d prints the id and a newline; the bare id is the key in the file and in
                // the events.
                ids[i] = r.out.substr(0, r.out.find('\n'));
                // Read at once and without polling: a wait would let a save that came after the
                // answer pass.
                auto records = saved_records(e);
                if (auto it = records.find(ids[i]); it == records.end() || it->second.second != "running")
                    failures[i] = "answered before a save that holds it as running";
            });
        for (auto& t : ts) t.join();
    }
    for (int i = 0; i < n; ++i) ASSERT_EQ(failures[i], "") << i;

    std::map<std::string, int> records;
    for (const auto& [id, r] : saved_records(e)) {
        records[id] = r.first;
        EXPECT_EQ(r.second, "running") << id;
    }
    std::set<std::string> addresses;
    for (int i = 0; i < n; ++i) {
        // An id without a record reads as 0 and a doubled one as 2. With 1 for each of the 32 ids
        // and a size of 32 below, the file has no record of anything else.
        EXPECT_EQ(records[ids[i]], 1) << "many" << i;
        auto st = e.docker({"inspect", "-f", "{{.State.Status}} {{.NetworkSettings.IPAddress}}", ids[i]});
        ASSERT_EQ(st.status, 0) << st.err;
        std::istringstream words(st.out);
        std::string status, ip;
        // If the address is empty, the second read finds no word and leaves ip empty, which the
        // check below reports.
        words >> status >> ip;
        EXPECT_EQ(status, "running") << "many" << i;
        EXPECT_FALSE(ip.empty()) << "many" << i;
        // insert returns false in second when the address is already in the set.
        EXPECT_TRUE(addresses.insert(ip).second) << "many" << i << " has the address of another: " << ip;
    }
    EXPECT_EQ(records.size(), std::size_t(n));

    auto until = std::to_string(std::time(nullptr) + 1);
    auto ev = e.docker({"events", "--since", since, "--until", until, "--filter", "type=container", "--format",
                        "{{.Actor.ID}} {{.Action}}"});
    ASSERT_EQ(ev.status, 0) << ev.err;
    std::map<std::string, std::vector<std::string>> actions;
    std::istringstream lines(ev.out);
    // Events of different containers may interleave in any way, so they are sorted by id and the
    // order is checked within each container.
    for (std::string id, action; lines >> id >> action;) actions[id].push_back(action);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(actions[ids[i]], (std::vector<std::string>{"create", "start"})) << "many" << i;

    // Removed after the events were read, so that the lists above hold nothing but create and
    // start.
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { e.docker({"rm", "-f", ids[i]}); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(e.docker({"ps", "-aq", "--filter", "name=many"}).out, "");
}

TEST(Concurrency, DaemonKilledAmidCreatesKeepsEveryAnsweredContainer) {
    Engine e(true);
    constexpr int n = 20;
    std::mutex mu;
    std::vector<std::string> answered;
    std::atomic<int> answers{0};
    // Takes the full id of 64 hex digits from the reply; an answer cut off before it doesn't count
    // as given.
    const std::regex id_re("\"Id\":\"([0-9a-f]{64})\"");
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
        ts.emplace_back([&, i] {
            std::string body = R"({"Image":"busybox","Cmd":["true"]})";
            auto reply = e.raw(fmt::format("POST /containers/create?name=kept{} HTTP/1.1\r\nHost: x\r\n"
                                           "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                           "Connection: close\r\n\r\n{}",
                                           i, body.size(), body),
                               false, 20s);
            std::smatch m;
            // A request caught by the kill has no 201 with an id, so it is left out: the client
            // was promised nothing.
            if (reply.starts_with("HTTP/1.1 201") && std::regex_search(reply, m, id_re)) {
                // The mutex guards the list; the atomic counter lets the killer watch the progress
                // without taking it.
                std::lock_guard lk(mu);
                answered.push_back(m[1]);
                ++answers;
            }
        });
    }
    // Killed once the first answers are out, while the rest are still on their way.
    std::thread killer([&] {
        // Gives up waiting after 20000 sleeps of 100us, about 2 seconds at the least, so the kill
        // comes even if fewer than three answers do.
        for (int i = 0; i < 20000 && answers.load() < 3; ++i) std::this_thread::sleep_for(100us);
        ::kill(e.pid(), SIGKILL);
    });
    for (auto& t : ts) t.join();
    killer.join();
    // Without an answer the loop below would check nothing and pass.
    ASSERT_FALSE(answered.empty());
    e.restart();
    // Creates that were never answered may or may not have been kept, so neither their number nor
    // their names are checked.
    for (const auto& id : answered) {
        auto r = e.docker({"inspect", "-f", "{{.Id}}", id});
        EXPECT_EQ(r.out, id + "\n") << r.err;
    }
}

}  // namespace
