// Reading the logs: `zarv diag logs` through the real binary, and the rendering of one line.
#include "report/report.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diag/support.hpp"

namespace zarv::diag::report {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using nlohmann::json;

std::string line(const std::string& time, const std::string& level, const std::string& part, const std::string& msg,
                 json fields = nullptr) {
    json j = {{"level", level}, {"part", part}, {"msg", msg}};
    if (!time.empty()) j["time"] = time;
    if (!fields.is_null()) j["fields"] = fields;
    return j.dump() + "\n";
}

void append(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

// The messages in the command's output ("d-…", "u-…", "c-…"), in order.
std::vector<std::string> msgs(const std::string& out) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string word; in >> word;)
        if (word.size() > 2 && word[1] == '-' && (word[0] == 'd' || word[0] == 'u' || word[0] == 'c')) found.push_back(word);
    return found;
}

class DiagLogs : public ::testing::Test {
protected:
    TempDir home;
    fs::path logs() const { return home / ".zarv/logs"; }
    Exit zarv(std::vector<std::string> args) {
        args.insert(args.begin(), {zarv_bin(), "diag", "logs"});
        return testing_support::run(args, {{"HOME", home.path().string()}, {"TZ", "UTC"}});
    }
    // Three parts, a rotated file, a current file past the 512 KiB window, broken lines.
    void plant() {
        const std::string X = "2026-01-01T00:00:03.000Z";
        append(logs() / "daemon.log.1", line("2026-01-01T00:00:01.000Z", "info", "daemon", "d-old") +
                                            line(X, "info", "daemon", "d-rot-same"));
        append(logs() / "daemon.log", line("2026-01-01T00:00:00.500Z", "error", "daemon", "d-lost"));
        append(logs() / "daemon.log", std::string(600 * 1024, 'x') + "\n");
        append(logs() / "daemon.log", line(X, "info", "daemon", "d-same") + "[1,2]\n" + "not json\n" +
                                          line("2026-01-01T00:00:05.000Z", "error", "daemon", "d-err", {{"op", "op-1"}}) +
                                          line("2026-01-01T00:00:06.000Z", "warn", "daemon", "d-warn", {{"op", "op-2"}}) +
                                          R"({"time":"2026-01-01T00:00:06.500Z","msg":"d-cut)" "\n");
        append(logs() / "ui.log", line(X, "info", "ui", "u-same") +
                                      line("2026-01-01T00:00:07.000Z", "info", "ui", "u-info", {{"op", "op-1"}}));
        append(logs() / "cli.log", line("", "info", "cli", "c-notime") +
                                       line("2026-01-01T00:00:08.000Z", "warn", "cli", "c-last"));
    }
};

TEST_F(DiagLogs, MergesFiltersAndLimits) {
    plant();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    const std::vector<std::string> all = {"c-notime", "d-old", "d-rot-same", "d-same", "u-same",
                                          "d-err", "d-warn", "u-info", "c-last"};
    const Case cases[] = {
        {{}, all},
        {{"-n", "3"}, {"d-warn", "u-info", "c-last"}},
        {{"-n+2"}, {"u-info", "c-last"}},
        {{"--errors"}, {"d-err", "d-warn", "c-last"}},
        {{"--op", "op-1"}, {"d-err", "u-info"}},
        {{"--errors", "--op", "op-1"}, {"d-err"}},
        {{"--ui"}, {"u-same", "u-info"}},
        {{"--window", "--engine"}, {"d-old", "u-same", "d-rot-same", "d-same", "d-err", "d-warn", "u-info"}},
        {{"--cli", "--daemon"}, {"c-notime", "d-old", "d-rot-same", "d-same", "d-err", "d-warn", "c-last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = zarv(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(msgs(r.out), c.want) << r.out;
    }
    // The whole line as people see it (local time, here UTC).
    auto r = zarv({"--op", "op-2"});
    EXPECT_EQ(r.out, "2026-01-01 00:00:06.000 WARN  daemon d-warn op=op-2\n");
}

TEST_F(DiagLogs, BadOptionsAndNothingLogged) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string usage = "zarv: usage: zarv diag logs [-f] [--ui|--engine|--cli] [--errors] [--op ID] [-n N]\n";
    // Failed commands log a line themselves: the empty log first.
    const Case cases[] = {
        {{}, 0, "nothing logged yet in ~/.zarv/logs\n"},
        {{"-n", "-5"}, 1, "zarv: -n needs a number\n"},
        {{"-n"}, 1, "zarv: -n needs a number\n"},
        {{"--op"}, 1, "zarv: --op needs an id\n"},
        {{"-nx"}, 1, usage},
        {{"--bogus"}, 1, usage},
        {{"-n", "0"}, 0, "nothing logged yet in ~/.zarv/logs\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = zarv(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(r.out, "");
    }
    auto r = testing_support::run({zarv_bin(), "diag", "logs"}, {{"HOME", std::nullopt}});
    EXPECT_EQ(r.err, "zarv: HOME is not set\n");
}

// Lines appended while it runs, whole lines only, and from the start again after a truncation.
TEST_F(DiagLogs, FollowShowsNewLinesAndStartsOverAfterTruncation) {
    fs::path file = logs() / "daemon.log";
    append(file, line("2026-01-01T00:00:01.000Z", "info", "daemon", "d-before"));
    TempDir out;
    Child follower({zarv_bin(), "diag", "logs", "-f", "--engine", "-n", "0"},
                   {{"HOME", home.path().string()}, {"TZ", "UTC"}}, out.path());
    auto shows = [&](const std::string& msg) {
        return eventually([&] { return follower.out().find(msg) != std::string::npos; }, std::chrono::seconds(20));
    };
    // Pings until one shows: from then on it is surely following.
    int pings = 0;
    ASSERT_TRUE(eventually([&] {
        append(file, line("2026-01-01T00:00:02.000Z", "info", "daemon", "d-ping" + std::to_string(pings++)));
        return follower.out().find("d-ping") != std::string::npos;
    }, std::chrono::seconds(20))) << follower.err();
    std::size_t seen = msgs(follower.out()).size();
    append(file, R"({"time":"2026-01-01T00:00:03.000Z","level":"info","part":"daemon","msg":"d-half)");
    append(file, R"("})" "\n");
    ASSERT_TRUE(shows("d-half"));
    std::filesystem::resize_file(file, 0);
    append(file, line("2026-01-01T00:00:04.000Z", "warn", "daemon", "d-after"));
    ASSERT_TRUE(shows("d-after"));
    auto all = msgs(follower.out());
    ASSERT_GE(all.size(), seen);
    // Each once: the half line when its end came, the line after the truncation from the file's start.
    std::vector<std::string> rest(all.begin() + std::ptrdiff_t(seen), all.end());
    std::erase_if(rest, [](const std::string& m) { return m.starts_with("d-ping"); });
    EXPECT_EQ(rest, (std::vector<std::string>{"d-half", "d-after"}));
    EXPECT_EQ(follower.out().find("d-before"), std::string::npos);
    follower.signal(SIGTERM);
    EXPECT_TRUE(follower.wait(std::chrono::seconds(10)));
}

TEST(Render, FieldsQuotingAndControlCharacters) {
    struct Case {
        json line;
        bool colour;
        std::string want;
    };
    const Case cases[] = {
        {{{"time", "T"}, {"level", "warn"}, {"part", "daemon"}, {"msg", "pull failed"},
          {"fields", {{"tries", "3"}, {"image", "alpine"}}}},
         false, "T WARN  daemon pull failed image=alpine tries=3"},
        {{{"time", "T"}, {"level", "error"}, {"part", "ui"}, {"msg", "m"}, {"fields", {{"a", "a b"}, {"b", ""}, {"c", 3}}}},
         false, "T ERROR ui     m a=\"a b\" b=\"\" c=3"},
        {{{"time", "T"}, {"level", "error"}, {"part", "ui"}, {"msg", "m"}}, true, "T \x1b[31mERROR\x1b[0m ui     m"},
        {{{"msg", "x"}}, false, " ?     ?      x"},
        // Another program's terminal sequences arrive as text, never as commands.
        {{{"time", "T\x1b[2J"}, {"level", "info"}, {"part", "cli"}, {"msg", "title\x1b]0;owned\x07 \r\n"},
          {"fields", {{"k\x1b", "v\x1b[31m"}, {"q", "say \"hi\"\t"}}}},
         false, "T\\u{1b}[2J INFO  cli    title\\u{1b}]0;owned\\u{7} \\r\\n k\\u{1b}=\"v\\u{1b}[31m\" q=\"say \\\"hi\\\"\\t\""},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.line, true, c.colour), c.want);
    EXPECT_EQ(local("not a time"), "not a time");
}

}  // namespace
}  // namespace zarv::diag::report
