/*
 * Fixes the log's line format, its small helpers and its file handling. The helpers are mostly
 * compared with exact text, while the append tests point HOME at a temporary folder and inspect
 * the files that appear there. A call to write adds the thread's op id, redacts the text, appends
 * the line to the part's file and copies it to the descriptor in ECHO when one is set. HOME and
 * ECHO belong to the whole process, so tests that change them cannot run side by side in it.
 */
#include "diag/log.hpp"

#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diag/support.hpp"
#include "util/fd.hpp"

namespace zarv::diag {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

TEST(JsonLine, ByteExactWithKeyOrder) {
    // Compared as text, since a parsed object sorts its keys and would hide a wrong order.
    EXPECT_EQ(json_line("2026-01-31T09:15:02.123Z", Level::info, Part::daemon, "engine ready",
                        {{"version", "0.1.17"}, {"ms", "120"}, {"op", "pull-0a3f"}}),
              R"({"time":"2026-01-31T09:15:02.123Z","level":"info","part":"daemon","msg":"engine ready",)"
              R"("fields":{"version":"0.1.17","ms":"120","op":"pull-0a3f"}})");
    // Without fields the key is left out altogether, not written as an empty object.
    EXPECT_EQ(json_line("T", Level::warn, Part::cli, "x", {}), R"({"time":"T","level":"warn","part":"cli","msg":"x"})");
}

TEST(JsonLine, EscapesAndStaysOnOneLine) {
    // The literal is split after \x01 because a hex escape takes in all hex digits that follow,
    // and the e would become part of it.
    std::string line = json_line("T", Level::error, Part::ui, "a\"b\\c\td\x01" "e\nf/g\xc3\xa9\b\f\r\x1f",
                                 {{"k", "v\x7f"}});
    EXPECT_EQ(line, R"({"time":"T","level":"error","part":"ui","msg":"a\"b\\c\td\u0001e\nf/g)"
                    "\xc3\xa9"
                    R"(\b\f\r\u001f","fields":{"k":")"
                    "v\x7f"
                    R"("}})");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["msg"], "a\"b\\c\td\x01" "e\nf/g\xc3\xa9\b\f\r\x1f");
}

TEST(JsonLine, RedactsMessageAndValuesNotKeys) {
    // The value is redacted for its own shape, and the key in front of it stays readable.
    std::string line = json_line("T", Level::info, Part::cli, "login password=hunter2", {{"token", "zs_abcdefghijkl"}});
    EXPECT_EQ(line, R"({"time":"T","level":"info","part":"cli","msg":"login password=[redacted]",)"
                    R"("fields":{"token":"zs_[redacted]"}})");
}

TEST(JsonLine, InvalidUtf8BecomesReplacementCharacters) {
    // The byte 0xff never occurs in UTF-8. It becomes U+FFFD, the bytes ef bf bd, so the line
    // remains valid JSON and the parser does not throw.
    auto parsed = nlohmann::json::parse(json_line("T", Level::info, Part::cli, "bad \xff byte", {}));
    EXPECT_EQ(parsed["msg"], "bad \xef\xbf\xbd byte");
}

TEST(Level, FromZarvLog) {
    // Case and surrounding spaces are ignored, trace counts as debug, and anything unknown falls
    // back to info, so a mistyped setting never silences the log. A space inside a word is not
    // removed.
    struct Case {
        std::optional<std::string_view> value;
        Level want;
    } cases[] = {
        {std::nullopt, Level::info}, {"", Level::info},          {"  ", Level::info},
        {"error", Level::error},     {"ERROR", Level::error},    {"warn", Level::warn},
        {"Warning", Level::warn},    {"info", Level::info},      {"debug", Level::debug},
        {" Trace ", Level::debug},   {"\tdebug\n", Level::debug}, {"verbose", Level::info},
        {"de bug", Level::info},     {"\xff", Level::info},
    };
    for (const auto& c : cases) EXPECT_EQ(level_from(c.value), c.want) << c.value.value_or("(unset)");
}

TEST(Level, NamesAndOrder) {
    EXPECT_EQ(level_name(Level::error), "error");
    EXPECT_EQ(level_name(Level::warn), "warn");
    EXPECT_EQ(level_name(Level::debug), "debug");
    // The more severe level has the smaller value.
    EXPECT_LT(Level::error, Level::warn);
    EXPECT_LT(Level::info, Level::debug);
}

TEST(Part, Parse) {
    // Unlike the level, a part must match exactly: another case or a trailing space gives nothing.
    struct Case {
        std::string_view text;
        std::optional<Part> want;
    } cases[] = {{"window", Part::ui}, {"ui", Part::ui},       {"daemon", Part::daemon}, {"engine", Part::daemon},
                 {"cli", Part::cli},   {"Daemon", std::nullopt}, {"", std::nullopt},     {"ui ", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_part(c.text), c.want) << c.text;
}

TEST(Op, NewOpTable) {
    // Only ASCII letters and digits of the name are kept, at most sixteen, with op standing in
    // when none remain. A dash and four hex digits follow, so the longest id has 16 + 1 + 4 = 21
    // characters, well within the 40 that valid_op accepts.
    struct Case {
        std::string_view name;
        std::string_view prefix;
    } cases[] = {{"Pull image!", "Pullimage-"},
                 {"", "op-"},
                 {"!!! ---", "op-"},
                 {"abcdefghijklmnopqrst", "abcdefghijklmnop-"},
                 {"a-b_c d\xc3\xa9" "e", "abcde-"}};
    for (const auto& c : cases) {
        std::string id = new_op(c.name);
        ASSERT_TRUE(id.starts_with(c.prefix)) << id;
        std::string_view hex = std::string_view(id).substr(c.prefix.size());
        EXPECT_EQ(hex.size(), 4u) << id;
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string_view::npos) << id;
        EXPECT_TRUE(valid_op(id)) << id;
    }
}

TEST(Op, QuickSuccessiveIdsDiffer) {
    std::string last = new_op("x");
    // Only neighbours are compared. Four hex digits give 65536 values, so ids further apart may
    // repeat.
    for (int i = 0; i < 1000; ++i) {
        std::string next = new_op("x");
        ASSERT_NE(next, last);
        last = next;
    }
}

TEST(Op, ValidOpTable) {
    EXPECT_TRUE(valid_op("a"));
    EXPECT_TRUE(valid_op("pull-0a3f"));
    EXPECT_TRUE(valid_op(std::string(40, 'z')));
    EXPECT_FALSE(valid_op(""));
    EXPECT_FALSE(valid_op(std::string(41, 'z')));
    EXPECT_FALSE(valid_op("a_b"));
    EXPECT_FALSE(valid_op("a b"));
    // An id is placed in a header line by op_header, so a line break inside it would start a
    // header of its own.
    EXPECT_FALSE(valid_op("a\r\nX-Evil: 1"));
    EXPECT_FALSE(valid_op("caf\xc3\xa9"));
}

TEST(Op, ScopesNestAndHeaderFollows) {
    EXPECT_EQ(current_op(), std::nullopt);
    EXPECT_EQ(op_header(), "");
    {
        OpScope outer(std::string("outer-0001"));
        EXPECT_EQ(op_header(), "X-Zarv-Op: outer-0001\r\n");
        {
            // The inner scope hides the outer id and its end brings that id back, so scopes must
            // close in reverse order.
            OpScope inner(std::string("inner-0002"));
            EXPECT_EQ(current_op(), "inner-0002");
            // Starts with a value so that finding nothing afterwards proves that the thread stored
            // its own answer.
            std::optional<std::string> seen = std::string("unset");
            std::thread([&] { seen = current_op(); }).join();
            EXPECT_EQ(seen, std::nullopt) << "a new thread starts without an id";
        }
        EXPECT_EQ(current_op(), "outer-0001");
    }
    EXPECT_EQ(current_op(), std::nullopt);
}

TEST(Now, Form) {
    std::string t = now();
    // A time such as 2026-01-31T09:15:02.123Z has 24 characters, with the T at index 10 and the
    // dot at 19.
    ASSERT_EQ(t.size(), 24u) << t;
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], '.');
    EXPECT_EQ(t.back(), 'Z');
}

TEST(Paths, LogFiles) {
    EXPECT_EQ(log_file("/x/logs", Part::daemon), fs::path("/x/logs/daemon.log"));
    EXPECT_EQ(log_file("/x/logs", Part::ui), fs::path("/x/logs/ui.log"));
    EXPECT_EQ(rotated("/x/logs/daemon.log", 1), fs::path("/x/logs/daemon.log.1"));
    EXPECT_EQ(rotated("/x/logs/cli.log", 2), fs::path("/x/logs/cli.log.2"));
}

TEST(Command, OnlyOneShortWord) {
    // A command is kept whole or dropped whole: twenty characters pass, and twenty-one give an
    // empty text, not a shortened one.
    EXPECT_EQ(loggable_command("daemon"), "daemon");
    EXPECT_EQ(loggable_command("build-with"), "build-with");
    EXPECT_EQ(loggable_command(std::string(20, 'a')), std::string(20, 'a'));
    EXPECT_EQ(loggable_command(std::string(21, 'a')), "");
    EXPECT_EQ(loggable_command("run --password x"), "");
    EXPECT_EQ(loggable_command("/Users/al/x"), "");
}

class AppendTest : public ::testing::Test {
protected:
    TempDir home;
    // Declared after the folder because it needs its path, and so destroyed before it.
    EnvGuard guard{"HOME", home.path().string()};
    fs::path dir = home.path() / ".zarv" / "logs";
    fs::path file = dir / "cli.log";

    std::vector<std::string> lines(const fs::path& p) {
        std::vector<std::string> out;
        std::string text = test::slurp(p).value_or("");
        // Only text that ends in a newline counts as a line; an unfinished tail is left out.
        for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }
};

TEST_F(AppendTest, CreatesPrivateFolderAndFile) {
    ASSERT_TRUE(append(Part::cli, "one"));
    ASSERT_TRUE(append(Part::cli, "two"));
    EXPECT_EQ(test::slurp(file), "one\ntwo\n");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The state folder above the logs is created by the same call and must be just as private.
    ASSERT_EQ(::stat(dir.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AppendTest, RotatesPastFiveMebibytes) {
    constexpr std::size_t LIMIT = 5 * 1024 * 1024;
    fs::create_directories(dir);
    // A line that brings the file to exactly the limit with its newline stays in the file.
    { std::ofstream(file) << std::string(LIMIT - 11, 'a'); }
    // 5242869 bytes, ten characters and a newline make exactly 5242880.
    ASSERT_TRUE(append(Part::cli, "0123456789"));
    EXPECT_EQ(fs::file_size(file), LIMIT);
    EXPECT_FALSE(fs::exists(rotated(file, 1)));
    // One byte more rotates first.
    ASSERT_TRUE(append(Part::cli, ""));
    // The empty line is one newline byte. It would have passed the limit, so the full file moved
    // to .1 and this byte began a new one.
    EXPECT_EQ(fs::file_size(file), 1u);
    EXPECT_EQ(fs::file_size(rotated(file, 1)), LIMIT);
    // The next rotation moves .1 to .2; what was in .2 is gone.
    { std::ofstream(file, std::ios::app) << std::string(LIMIT - 1, 'b'); }
    // The file is at the limit again, one newline and the rest b, so these four bytes force a
    // second rotation.
    ASSERT_TRUE(append(Part::cli, "new"));
    EXPECT_EQ(test::slurp(file), "new\n");
    EXPECT_EQ(fs::file_size(rotated(file, 1)), LIMIT);
    EXPECT_EQ(fs::file_size(rotated(file, 2)), LIMIT);
    // The first letter shows that .2 holds what was in .1 before.
    EXPECT_EQ(test::slurp(rotated(file, 2))->substr(0, 1), "a");
}

TEST_F(AppendTest, WithoutHomeFails) {
    EnvGuard unset("HOME", std::nullopt);
    auto r = append(Part::cli, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "HOME is not set");
}

TEST_F(AppendTest, WriteAddsTheThreadsOpLast) {
    {
        OpScope op(std::string("pull-0a3f"));
        write(Level::info, "first", {{"a", "1"}});
        // An op given by the caller wins over the thread's, and no second one is added.
        write(Level::info, "second", {{"op", "mine-0001"}, {"b", "2"}});
    }
    write(Level::warn, "third", {});
    auto got = lines(file);
    ASSERT_EQ(got.size(), 3u);
    auto first = nlohmann::json::parse(got[0]);
    EXPECT_EQ(first["fields"].dump(), R"({"a":"1","op":"pull-0a3f"})");
    EXPECT_EQ(first["part"], "cli");
    EXPECT_EQ(nlohmann::json::parse(got[1])["fields"].dump(), R"({"b":"2","op":"mine-0001"})");
    // The parsed form above sorts its keys, so only the raw line can show that the caller's order
    // was kept.
    EXPECT_NE(got[1].find(R"("fields":{"op":"mine-0001","b":"2"})"), std::string::npos) << got[1];
    auto third = nlohmann::json::parse(got[2]);
    EXPECT_EQ(third["level"], "warn");
    EXPECT_FALSE(third.contains("fields"));
    std::string time = third["time"];
    EXPECT_EQ(time.size(), 24u);
}

TEST_F(AppendTest, EchoesEvenWithoutHome) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ECHO.store(p[1]);
    {
        EnvGuard unset("HOME", std::nullopt);
        write(Level::warn, "disk password=hunter2", {{"path", "/x"}, {"n", "3"}});
    }
    // Reset before the pipe is closed, or later log lines would go to a closed or reused
    // descriptor.
    ECHO.store(-1);
    ::close(p[1]);
    // The end of input comes only because the writing end is already closed; otherwise this would
    // wait forever.
    auto text = util::read_to_end(p[0]);
    ::close(p[0]);
    ASSERT_TRUE(text);
    // "{time} {LEVEL:<5} {msg} k=v\n", redacted like the file.
    ASSERT_GT(text->size(), 25u);
    // The first 24 characters are the time. WARN is padded to five and followed by a space, hence
    // the two spaces.
    EXPECT_EQ(text->substr(24), " WARN  disk password=[redacted] path=/x n=3\n");
    EXPECT_FALSE(fs::exists(file));
}

TEST(System, FourTexts) {
    auto [os, build, model, arch] = system();
    EXPECT_TRUE(os.starts_with("Linux")) << os;
    EXPECT_EQ(arch, "x86_64");
    // Skips the six characters of "Linux " to leave the kernel release; the minimum keeps substr
    // from throwing on a shorter text.
    EXPECT_EQ(sysctl("kernel.osrelease").value_or(""), os.substr(std::min<std::size_t>(os.size(), 6)));
    // The explicit length of 8 keeps the zero byte and the x; without it the string would end at
    // kernel.
    EXPECT_EQ(sysctl(std::string("kernel\0x", 8)), std::nullopt);
    EXPECT_EQ(sysctl("../../etc/passwd"), std::nullopt);
    EXPECT_EQ(sysctl("no.such.value"), std::nullopt);
}

}  // namespace
}  // namespace zarv::diag
