// The command line through the real binary: usage, error exit, the command table's edges.
#include <nlohmann/json.hpp>

#include "cli/usage.hpp"
#include "support/process.hpp"

namespace {

using namespace testing_support;

// Each test gets a new home directory, so the log it reads holds its own runs and nothing from the
// user's real one.
class Cli : public ::testing::Test {
protected:
    TempDir home;
    // The socket path names a file that does not exist, so a command cannot reach an engine
    // running on the machine. The log and operation variables are cleared, as values from the
    // developer's shell would change what is logged.
    Exit zarv_run(std::vector<std::string> args, EnvChanges extra = {}) {
        args.insert(args.begin(), zarv_bin());
        EnvChanges env{{"HOME", home.path().string()}, {"ZARV_SOCKET", (home / "none.sock").string()},
                       {"ZARV_LOG", std::nullopt}, {"ZARV_OP", std::nullopt}};
        // Applied last, so a test's own value replaces the default, as with ZARV_OP below.
        for (auto& [k, v] : extra) env[k] = v;
        return run(args, env);
    }
    // The log holds one JSON object per line. A line that does not parse throws and fails the
    // test.
    std::vector<nlohmann::json> cli_log() {
        std::vector<nlohmann::json> out;
        std::istringstream in(read_text(home.path() / ".zarv/logs/cli.log"));
        for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
        return out;
    }
};

TEST_F(Cli, UsageForAnythingTheTableDoesNotKnow) {
    const std::string usage = std::string(zarv::USAGE) + "\n";
    // The numbers lie just outside the range of ports, 0 below and 65536 above, and Daemon shows
    // that upper and lower case are told apart. raw is refused both alone and with a word it does
    // not know.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"bridge"}, {"nope"}, {"raw"}, {"raw", "other"}, {"0"}, {"65536"}, {"Daemon"}}) {
        auto r = zarv_run(args);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, usage) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
    }
    // Usage is not a failed command: nothing is logged.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".zarv/logs/cli.log"));
}

TEST_F(Cli, ErrorsAreOneLineAndLogged) {
    auto r = zarv_run({"import", "colima"}, {{"ZARV_OP", "ui-ab12"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zarv: unknown source colima\n");
    // Just the exit status is checked for this one. It may add a line to the log, which is why the
    // count below is a minimum and the first line is the one examined.
    auto long_word = zarv_run({"boot", "--pings"});
    EXPECT_EQ(long_word.status, 1);

    auto lines = cli_log();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0]["msg"], "command failed");
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_EQ(lines[0]["part"], "cli");
    EXPECT_EQ(lines[0]["fields"]["command"], "import");
    EXPECT_EQ(lines[0]["fields"]["error"], "unknown source colima");
    EXPECT_EQ(lines[0]["fields"]["op"], "ui-ab12");
}

TEST_F(Cli, CommandFieldOnlyForShortPlainWords) {
    // A port-like word that is a share target: the share command is reached and fails.
    auto r = zarv_run({"localhost:8080"}, {{"ZARV_SHARE_TOKEN", std::nullopt}, {"ZARV_SHARE_CONFIG", std::nullopt}});
    EXPECT_EQ(r.err, "zarv: not signed in; run `zarv share login`\n");
    auto lines = cli_log();
    ASSERT_EQ(lines.size(), 1u);
    // The field is there but empty: the colon and digits keep the word out of the log, while
    // import above was logged as typed.
    EXPECT_EQ(lines[0]["fields"]["command"], "");
}

TEST_F(Cli, UpdateIsOursAndImagesIsDockers) {
    // Our update reads its feed (here a closed loopback port), where docker's would not exist.
    EXPECT_EQ(zarv_run({"update"}, {{"ZARV_UPDATE_URL", "https://127.0.0.1:1/feed.json"}}).err,
              "zarv: connect to 127.0.0.1:1: Connection refused\n");
    // With no usable PATH and an empty data directory there is no docker to hand the command to,
    // and the error shows that images was meant for it.
    auto images = zarv_run({"images"}, {{"PATH", "/nonexistent"}, {"ZARV_DATA_DIR", (home / "data").string()}});
    EXPECT_EQ(images.err, "zarv: no docker CLI found; open Zarv once to set it up\n");
}

TEST_F(Cli, InvalidOperationIdsAreIgnored) {
    // One id is too long, one has a character that is not accepted, one is empty. The command runs
    // the same; just the op field is left out.
    for (std::string op : {std::string(41, 'a'), std::string("has_underscore"), std::string("")}) {
        // The runs share one home, so the log of the previous one is removed to keep the count at
        // one line. On the first round there is nothing to remove, which is not an error.
        std::filesystem::remove(home.path() / ".zarv/logs/cli.log");
        zarv_run({"import", "colima"}, {{"ZARV_OP", op}});
        auto lines = cli_log();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_FALSE(lines[0]["fields"].contains("op")) << op;
    }
}

}  // namespace
