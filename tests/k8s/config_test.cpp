/*
 * Checks how the cluster settings are read from and saved to `k8s.json`, which names are accepted
 * for the API server's certificate, and which host port is taken from the engine's inspect answer.
 * The file tests build a `Home`, which points HOME at a temporary folder, so `config_path`,
 * `config` and `save_config` all work on a file of their own. They put text in place directly or
 * through a save, then compare what is read back, the bytes on disk and the number of lines in the
 * log. Reading falls back to the default record on any fault, while saving reports its error, and
 * the tests hold both sides to that. The name and port checks need no files and run from tables.
 */
#include "k8s/config/config.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/flavor.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace k8s = zarv::k8s;
using testing_support::EnvGuard;
using testing_support::mode_of;
using testing_support::names;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_file;

// The order of the members matters, as each initialiser uses the ones above it: `home` and `state`
// need `dir`, and `file` and `log` need `state`. Destruction runs the other way, so the HOME guard
// ends before the folder it points to. Only paths are computed here; the state folder itself is
// not created.
struct Home {
    TempDir dir;
    EnvGuard home{"HOME", dir.path().string()};
    fs::path state = dir / std::string(zarv::flavor::STATE_DIR.get());
    fs::path file = state / "k8s.json";
    fs::path log = state / "logs" / "cli.log";

    // Counts how often `what` occurs in the log; a log that does not exist yet counts as 0. The
    // search resumes one character after each hit, so overlapping matches would count separately.
    std::size_t logged(std::string_view what) const {
        std::string text = fs::exists(log) ? read_text(log) : "";
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

k8s::Config make(bool lan, std::vector<std::string> names, std::optional<std::uint16_t> port) {
    // The values are matched to members by position, so the order lan, tls_san, port in `Config`
    // must stay as it is.
    return k8s::Config{lan, std::move(names), port};
}

TEST(K8sConfig, FileTextsAndTheSettingsTheyGive) {
    const k8s::Config defaults;
    // Unknown members are ignored, even when they contain known names at a deeper level. A null
    // `port` means unset, but a null `lan` is a fault and costs the valid port beside it. Any port
    // that fits 16 bits is accepted from the file, including 0, though `k8s set` starts at 1024;
    // 65536 does not fit and gives the defaults. In the array form members may be left off at the
    // end, but a fourth one is a fault.
    struct Case {
        std::string text;
        k8s::Config want;
    } cases[] = {
        {"{}", defaults},
        {R"({"lan":true})", make(true, {}, {})},
        {R"({"tls_san":["a.example","10.0.0.1"]})", make(false, {"a.example", "10.0.0.1"}, {})},
        {R"({"port":7443,"extra":1})", make(false, {}, 7443)},
        {R"({"port":null,"lan":true})", make(true, {}, {})},
        {R"({"port":0})", make(false, {}, 0)},
        {R"({"port":65535})", make(false, {}, 65535)},
        {R"({"other":{"lan":"x","deep":[1,{"port":"y"}]},"lan":true})", make(true, {}, {})},
        {R"({"lan":true,"tls_san":["\u00e9.example"]})" "\n", make(true, {"\xc3\xa9.example"}, {})},
        // The same record as an array, in the order lan, tls_san, port.
        {R"([true,["x.example"],7443])", make(true, {"x.example"}, 7443)},
        {R"([true])", make(true, {}, {})},
        {R"([false,[],null])", defaults},
        {"[]", defaults},
        // Anything wrong gives the whole default record, not the members that were right.
        {R"({"port":"7443","lan":true})", defaults},
        {R"({"port":65536,"lan":true})", defaults},
        {R"({"port":-1,"lan":true})", defaults},
        {R"({"port":7443.5,"lan":true})", defaults},
        {R"({"lan":"true"})", defaults},
        {R"({"lan":null,"port":7443})", defaults},
        {R"({"lan":true,"tls_san":"a.example"})", defaults},
        {R"({"lan":true,"tls_san":["a",1]})", defaults},
        {R"({"lan":true,"lan":true})", defaults},
        {R"({"lan":true} {"lan":true})", defaults},
        {R"({"lan":true}x)", defaults},
        {R"([true,[],7443,1])", defaults},
        {R"([true,[],"7443"])", defaults},
        {R"({"lan":true,"tls_san":["a.ex)", defaults},  // torn
        {"", defaults},
        {"null", defaults},
        {"true", defaults},
        {"{\"lan\":true,\"tls_san\":[\"\xff\"]}", defaults},  // not UTF-8
    };
    Home h;
    // This has to come before the loop, whose first write creates the file for the rest of the
    // test.
    EXPECT_EQ(k8s::config(), defaults) << "no file";
    for (const auto& c : cases) {
        write_file(h.file, c.text);
        k8s::Config got = k8s::config();
        EXPECT_EQ(got, c.want) << c.text << " gave " << k8s::config_text(got);
    }
}

TEST(K8sConfig, EffectivePort) {
    // An unset port means 6443.
    EXPECT_EQ(k8s::Config{}.effective_port(), 6443);
    EXPECT_EQ(make(false, {}, 7443).effective_port(), 7443);
}

TEST(K8sConfig, PathFollowsHome) {
    {
        Home h;
        EXPECT_EQ(k8s::config_path().value(), h.file);
    }
    {
        // An empty HOME is not the same as a missing one: it gives a path relative to the working
        // directory, not an error.
        EnvGuard empty("HOME", "");
        EXPECT_EQ(k8s::config_path().value(), fs::path(std::string(zarv::flavor::STATE_DIR.get())) / "k8s.json");
    }
    // With no HOME there is no path. Reading still yields the default record, while saving passes
    // the path's error on to the caller.
    EnvGuard unset("HOME", std::nullopt);
    ASSERT_FALSE(k8s::config_path());
    EXPECT_EQ(k8s::config_path().error().text(), "HOME is not set");
    EXPECT_EQ(k8s::config(), k8s::Config{});
    ASSERT_FALSE(k8s::save_config(make(true, {}, {})));
    EXPECT_EQ(k8s::save_config(make(true, {}, {})).error().text(), "HOME is not set");
}

// A torn or unreadable file is said in the log once, not on every read of a poller; a missing one is normal.
TEST(K8sConfig, ATornOrUnreadableFileIsLoggedOnce) {
    const std::string line = "cluster settings file unreadable or torn";
    Home h;
    (void)k8s::config();
    EXPECT_EQ(h.logged(line), 0u) << "a missing file is not a fault";

    write_file(h.file, R"({"lan":true,"tls_)");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(k8s::config(), k8s::Config{});
    EXPECT_EQ(h.logged(line), 1u);
    // The path occurs once in the whole log, so the single line names the file at fault.
    EXPECT_EQ(h.logged(h.file.string()), 1u) << read_text(h.log);

    write_file(h.file, R"({"lan":true})");
    // This read does more than check the value: a successful read is what makes the next torn text
    // count as a new fault.
    EXPECT_TRUE(k8s::config().lan);
    write_file(h.file, R"({"lan":true,"tls_)");
    (void)k8s::config();
    EXPECT_EQ(h.logged(line), 2u) << "the same fault after a good read is new again";

    fs::remove(h.file);
    // A folder in the file's place exists but cannot be read as a file, and this holds for root
    // too, whom permission bits would not stop. No read happens between the removal and this
    // point, so the third line shows that a different fault is logged even without a good read in
    // between.
    fs::create_directory(h.file);
    EXPECT_EQ(k8s::config(), k8s::Config{});
    EXPECT_EQ(h.logged(line), 3u) << read_text(h.log);
}

TEST(K8sConfig, SavedTextAndReadBack) {
    // An unset port is left out of the text, but an explicit 6443 is written, so the two stay
    // distinct when read back.
    struct Case {
        k8s::Config c;
        std::string text;
    } cases[] = {
        {k8s::Config{}, R"({"lan":false,"tls_san":[]})"},
        {make(true, {}, 7443), R"({"lan":true,"tls_san":[],"port":7443})"},
        {make(false, {"a.example", "10.0.0.1"}, {}), R"({"lan":false,"tls_san":["a.example","10.0.0.1"]})"},
        {make(false, {"q\"b\\s\n"}, 6443), R"({"lan":false,"tls_san":["q\"b\\s\n"],"port":6443})"},
    };
    Home h;
    // The mode check below depends on the umask, so it is fixed here: 0666 less 022 is 0644. It
    // belongs to the whole process and is therefore put back after the loop.
    mode_t old_mask = ::umask(022);
    for (const auto& c : cases) {
        ASSERT_TRUE(k8s::save_config(c.c)) << c.text;
        EXPECT_EQ(read_text(h.file), c.text);
        EXPECT_EQ(k8s::config(), c.c) << c.text;
        EXPECT_EQ(mode_of(h.file), 0644u);
    }
    ::umask(old_mask);
    // The log folder would appear in this list as well, so the reads above also logged nothing.
    EXPECT_EQ(names(h.state), std::vector<std::string>{"k8s.json"}) << "no temporary file left";
}

// The file is replaced, never rewritten in place: a reader holding the old one keeps reading it whole.
TEST(K8sConfig, SaveReplacesTheFileByRename) {
    Home h;
    ASSERT_TRUE(k8s::save_config(make(true, {"old.example"}, 7443)));
    fs::path held = h.dir / "held";
    // The hard link is a second name for the same file on disk. Writing in place would change the
    // text under both names; a rename moves only `k8s.json` to a new file and leaves `held` with
    // the old one.
    fs::create_hard_link(h.file, held);
    ASSERT_TRUE(k8s::save_config(make(false, {}, {})));
    EXPECT_EQ(read_text(held), R"({"lan":true,"tls_san":["old.example"],"port":7443})");
    EXPECT_EQ(read_text(h.file), R"({"lan":false,"tls_san":[]})");
}

// A write that fails part-way (here: the file-size limit, as a full disk would) leaves the old settings
// as they were and no temporary file behind.
TEST(K8sConfig, AFailedSaveLosesNothing) {
    Home h;
    ASSERT_TRUE(k8s::save_config(make(true, {"kept.example"}, 7443)));
    const std::string before = read_text(h.file);
    std::vector<std::string> many;
    // Each name has at least 14 characters, so the text exceeds 5600 bytes, far beyond the 512
    // allowed below.
    for (int i = 0; i < 400; ++i) many.push_back(fmt::format("name-{}.example", i));
    // The size limit is set in a child process, because it would otherwise also apply to every
    // later write of the test program.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills the process when the limit is passed. Ignored, it lets the
        // write fail with an error that `save_config` can report; otherwise the `WIFEXITED` check
        // would fail.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim{512, 512};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // `_exit` skips destructors and exit handlers, so the child does not remove the temporary
        // folder that the parent still needs. Code 3 stands for a reported failure, 0 for a save
        // that went through.
        _exit(k8s::save_config(make(false, many, {})) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the save must report its failure";
    EXPECT_EQ(read_text(h.file), before);
    EXPECT_EQ(names(h.state), std::vector<std::string>{"k8s.json"});
}

TEST(K8sConfig, SaveMakesTheStateFolder) {
    Home h;
    // Confirms the starting point, without which the save would prove nothing about creating the
    // folder.
    ASSERT_FALSE(fs::exists(h.state));
    ASSERT_TRUE(k8s::save_config(make(false, {}, 7000)));
    EXPECT_EQ(k8s::config().effective_port(), 7000);
}

TEST(K8sValidSan, Names) {
    const std::string label63(63, 'a'), label64(64, 'a');
    std::string long253, long254;
    while (long253.size() < 253) long253 += long253.empty() ? "a" : ".a";  // 127 labels: 253 bytes
    // The first label becomes `ba`, still short, so only the total of 254 bytes can be the reason
    // for refusal.
    long254 = "b" + long253;
    ASSERT_EQ(long253.size(), 253u);
    // A label may have 63 characters and a whole name 253. A hyphen may end a label but not begin
    // one. `*` is accepted only as a whole label at the front, repeated if wanted, with a real
    // label after it: `*.*.a` passes, `*.` and `a.*.b` do not. Zone suffixes and prefix lengths
    // are refused. The name with a NUL is built with its length, 3, because a plain literal would
    // end at the NUL and be just `a`.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"*.dev.example", true},
        {"::1", true},
        {"a-.example", true},
        {label63 + ".example", true},
        {"10.0.0.1", true},
        {"fe80::1:2", true},
        {"::ffff:10.0.0.1", true},
        {"*.*.a", true},
        {"Node-1.EXAMPLE", true},
        {"localhost", true},
        {"1.2.3", true},  // not an address, but fine as a name
        {long253, true},
        {"-a.example", false},
        {"a..b", false},
        {"a.b.", false},
        {".a", false},
        {label64 + ".example", false},
        {"*.", false},
        {"*", false},
        {"a.*.b", false},
        {long254, false},
        {"", false},
        {"bad_name", false},
        {"\xc3\xa9.example", false},
        {"a b", false},
        {"fe80::1%eth0", false},
        {"10.0.0.1/8", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(k8s::valid_san(c.name), c.valid) << c.name;
}

TEST(K8sBoundPort, FromTheInspectAnswer) {
    // Builds just the two parts of an inspect answer that matter here, the port bindings and the
    // labels; either may be null.
    auto answer = [](nlohmann::json ports, nlohmann::json labels) {
        nlohmann::json j = {{"NetworkSettings", {{"Ports", std::move(ports)}}}, {"Config", {{"Labels", std::move(labels)}}}};
        return j;
    };
    // The extra pair of braces matters: the JSON library turns a list of key and value pairs into
    // an object, and a list around that object into an array, giving one binding in an array.
    auto bound = [](std::string port) { return nlohmann::json{{"6443/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", port}}}}}; };
    const nlohmann::json label = {{"dev.zarv.k8s.port", "6500"}};
    // A published `HostPort` comes first, and the label is used only when there is no binding for
    // 6443/tcp with a string in it. A string that is present but no valid port ends the search:
    // `x` gives nothing, although the label says 6500. The label must be a string too, and a
    // leading space spoils it, while a leading `+` is accepted in `HostPort`. An answer that is
    // not an object gives no port and does not throw.
    struct Case {
        const char* what;
        nlohmann::json inspect;
        std::optional<std::uint16_t> want;
    } cases[] = {
        {"published", answer(bound("6444"), label), 6444},
        {"published with +", answer(bound("+6444"), nullptr), 6444},
        {"no bindings, the label", answer(nlohmann::json::object(), label), 6500},
        {"bindings null, the label", answer(nullptr, label), 6500},
        {"binding null", answer({{"6443/tcp", nullptr}}, label), 6500},
        {"binding empty", answer({{"6443/tcp", nlohmann::json::array()}}, label), 6500},
        {"HostPort a number", answer({{"6443/tcp", {{{"HostPort", 6444}}}}}, label), 6500},
        {"another port only", answer({{"80/tcp", {{{"HostPort", "8080"}}}}}, label), 6500},
        {"a bad HostPort hides the label", answer(bound("x"), label), std::nullopt},
        {"an empty HostPort hides the label", answer(bound(""), label), std::nullopt},
        {"HostPort too big", answer(bound("65536"), label), std::nullopt},
        {"HostPort negative", answer(bound("-1"), label), std::nullopt},
        {"label too big", answer(nullptr, {{"dev.zarv.k8s.port", "70000"}}), std::nullopt},
        {"label a number", answer(nullptr, {{"dev.zarv.k8s.port", 6500}}), std::nullopt},
        {"label with a space", answer(nullptr, {{"dev.zarv.k8s.port", " 6500"}}), std::nullopt},
        {"neither", answer(nullptr, nullptr), std::nullopt},
        {"not an object", nlohmann::json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(k8s::bound_port(c.inspect), c.want) << c.what;
}

}  // namespace
