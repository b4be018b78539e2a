/*
 * Checks a container's log from the append of raw output to the records a reader gets back. Most
 * tests make a Log in a temporary folder, append to it, and read it through a snapshot, whose
 * files Snapshot::tail turns into a Reader; others write damaged or crafted files first, to see
 * what open and tail make of them. A snapshot may also register a follower, which receives what is
 * appended afterwards. The rest covers rotation, the memory mode, removal, time parsing, and the
 * log options with their limits and JSON forms.
 */
#include "daemon/logfile/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace lf = zarv::daemon::logfile;
using testing_support::TempDir;

namespace {

const std::string ID(64, 'a');

// The type defaults to json-file, so that most tests name only the options they need.
lf::LogConfig config(std::map<std::string, std::string> opts, std::string type = "json-file") {
    lf::LogConfig c;
    c.type = std::move(type);
    c.config = std::move(opts);
    return c;
}

// Takes the reader by value and drains it: next gives an empty result at the end, and the reader
// is used up.
std::vector<lf::Record> all(lf::Reader r) {
    std::vector<lf::Record> out;
    while (auto rec = r.next()) out.push_back(std::move(*rec));
    return out;
}

// Drops the stream and the time, for tests that compare only content.
std::vector<std::string> payloads(const std::vector<lf::Record>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.bytes);
    return out;
}

// Passes false to the snapshot, so no follower is registered and the log is left as it was.
// Without a tail count every record is returned, oldest first.
std::vector<std::string> read_all(const std::shared_ptr<lf::Log>& log, std::optional<std::uint64_t> tail = std::nullopt) {
    auto s = log->snapshot(false);
    return payloads(all(lf::Snapshot::tail(std::move(s.files), tail)));
}

// A crafted log file: records of the given payloads, each on stdout.
std::string records(const std::vector<std::string>& lines) {
    std::string out;
    // encode appends to the string, so the records end up back to back as in a real file. The
    // fixed time of 1 keeps the bytes the same on every run.
    for (const auto& l : lines) lf::encode(out, lf::STDOUT, 1, l);
    return out;
}

void write_file(const std::filesystem::path& p, const std::string& data) {
    // A new Log makes no folder until its first record, so a file crafted before that needs its
    // parent made here. The temporary stream closes at the end of its statement, which puts the
    // data on disk before the function returns.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Paths go in oldest first, the order in which tail reads them.
std::vector<lf::LogFile> open_files(const std::vector<std::filesystem::path>& paths) {
    std::vector<lf::LogFile> out;
    for (const auto& p : paths) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << p;
        // The size is recorded next to the descriptor, so the reader knows where this view of the
        // file ends.
        out.push_back({util::UniqueFd(fd), std::filesystem::file_size(p)});
    }
    return out;
}

}  // namespace

TEST(LogFile, CutsOutputIntoRecords) {
    TempDir tmp;
    auto log = lf::Log::make(tmp.path(), ID, {});
    // A record ends after each newline; the rest, "c", becomes a record of its own without waiting
    // for its line to end.
    log->append(lf::STDOUT, "a\nb\nc");
    // 40000 bytes without a newline: 16384 + 16384 + 7232.
    log->append(lf::STDERR, std::string(40000, 'x'));
    auto s = log->snapshot(false);
    auto recs = all(lf::Snapshot::tail(std::move(s.files), std::nullopt));
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[0].bytes, "a\n");
    EXPECT_EQ(recs[1].bytes, "b\n");
    EXPECT_EQ(recs[2].bytes, "c");
    // All records cut from one append share one time.
    EXPECT_EQ(recs[0].time_ns, recs[2].time_ns);
    EXPECT_EQ(recs[0].stream, lf::STDOUT);
    // A line longer than a record is split, never dropped.
    EXPECT_EQ(recs[3].bytes.size(), 16384u);
    EXPECT_EQ(recs[4].bytes.size(), 16384u);
    EXPECT_EQ(recs[5].bytes.size(), 7232u);
    EXPECT_EQ(recs[5].stream, lf::STDERR);
}

TEST(LogFile, FolderAndFilesAreTheDaemonUsersOnly) {
    TempDir tmp;
    ::umask(0);
    // The umask is cleared just before, so it cannot hide a mode that is too open: the 0700 and
    // 0600 below have to come from the log itself.
    auto log = lf::Log::make(tmp.path(), ID, {});
    log->append(lf::STDOUT, "secret\n");
    ::umask(022);
    // Appended output may still be in a buffer, so it has to be flushed before the file is
    // examined.
    log->flush();
    struct stat st {};
    ASSERT_EQ(::stat(log->dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(log->file_path(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogFile, NothingOnDiskBeforeTheFirstRecord) {
    TempDir tmp;
    auto log = lf::Log::make(tmp.path(), ID, {});
    EXPECT_FALSE(std::filesystem::exists(log->dir()));
    auto none = lf::Log::make(tmp.path(), ID, config({}, "none"));
    none->append(lf::STDOUT, "x\n");
    none->flush();
    EXPECT_FALSE(std::filesystem::exists(none->dir()));
    // Asking to follow a log of type none gives no files and registers nobody, so the follower
    // count stays 0.
    EXPECT_TRUE(none->snapshot(true).files.empty());
    EXPECT_EQ(none->followers(), 0u);
}

TEST(LogFile, Rotation) {
    struct Case {
        std::string max_file;
        std::vector<std::string> lines;  // each appended as one output
        std::vector<std::string> files;  // expected files, newest first by number
        std::vector<std::string> kept;   // what a reader sees
    };
    // The 17 bytes taken off make room for the record's framing, so the two records take 2000 and
    // 100 bytes in the file, against a max-size of 1000.
    std::string big(2000 - 17, 'b');
    std::string small(100 - 17, 's');
    // In the second row small is alone when big arrives; 100 + 2000 is over 1000, so the file
    // rotates. The next small rotates again, and the last one joins it at 200 bytes, which leaves
    // three files. With max-file 1 a rotation discards the only file, and with 2 the oldest big is
    // lost.
    const std::vector<Case> table = {
        // A big record goes into the empty current file; the next one rotates.
        {"3", {big, small}, {"container.log", "container.log.1"}, {big, small}},
        {"3", {small, big, small, small}, {"container.log", "container.log.1", "container.log.2"}, {small, big, small, small}},
        {"1", {big, small}, {"container.log"}, {small}},
        {"2", {big, big, small}, {"container.log", "container.log.1"}, {big, small}},
    };
    for (const auto& c : table) {
        TempDir tmp;
        auto log = lf::Log::make(tmp.path(), ID, config({{"max-size", "1000"}, {"max-file", c.max_file}}));
        for (const auto& l : c.lines) log->append(lf::STDOUT, l);
        log->flush();
        std::vector<std::string> files;
        // Looks beyond the largest max-file in the table, so that a file that should have been
        // dropped would be noticed.
        for (std::uint32_t k = 0; k < 5; ++k)
            if (std::filesystem::exists(log->file_path(k))) files.push_back(log->file_path(k).filename());
        EXPECT_EQ(files, c.files) << c.max_file;
        EXPECT_EQ(read_all(log), c.kept) << c.max_file;
    }
}

TEST(LogFile, TornEndIsRepairedAtOpen) {
    // The file's content before open, its size after the repair, and the records that survive it.
    struct Case {
        std::string name;
        std::string content;
        std::uint64_t expected_size;
        std::vector<std::string> kept;
    };
    std::string two = records({"one\n", "two\n"});
    std::string broken_first = records({"one\n"});
    broken_first[3] ^= 0x40;  // its length no longer matches its trailer
    std::string bad_trailer = records({"one\n", "two\n"});
    // Changes the last byte of the second record, so only that record fails its check and the
    // first is kept.
    bad_trailer.back() ^= 1;
    const std::vector<Case> table = {
        {"whole", two, two.size(), {"one\n", "two\n"}},
        {"half a record", two + records({"three\n"}).substr(0, 10), two.size(), {"one\n", "two\n"}},
        {"three stray bytes", two + "abc", two.size(), {"one\n", "two\n"}},
        {"bad trailer", bad_trailer, records({"one\n"}).size(), {"one\n"}},
        {"first record broken", broken_first, 0, {}},
    };
    for (const auto& c : table) {
        TempDir tmp;
        auto log = lf::Log::make(tmp.path(), ID, {});
        // The file has to be in place before open, because open is the step that looks for a torn
        // end and cuts it off.
        write_file(log->file_path(0), c.content);
        ASSERT_TRUE(log->open()) << c.name;
        EXPECT_EQ(std::filesystem::file_size(log->file_path(0)), c.expected_size) << c.name;
        // The size the log keeps in memory has to agree with the file, since the rotation limit is
        // a matter of bytes.
        EXPECT_EQ(log->size(), c.expected_size) << c.name;
        // Appends go on after the repaired end.
        log->append(lf::STDOUT, "new\n");
        auto want = c.kept;
        want.push_back("new\n");
        EXPECT_EQ(read_all(log), want) << c.name;
    }
}

TEST(LogFile, DamageBeyondATornRecordIsKeptAside) {
    TempDir tmp;
    // 200 records with 200 bytes of payload each. A forward read that stops at the first one would
    // throw away some 40000 bytes, far more than one torn record can explain.
    std::vector<std::string> lines(200, std::string(199, 'l') + "\n");
    std::string content = records(lines);
    content[3] ^= 0x40;  // the first record's length: a forward read stops there
    content += "torn";   // and a torn end sends the open to read forwards
    auto log = lf::Log::make(tmp.path(), ID, {});
    write_file(log->file_path(0), content);
    ASSERT_TRUE(log->open());
    // The current file starts again from nothing, and the damaged one moves to number 1 with every
    // byte intact.
    EXPECT_EQ(log->size(), 0u);
    ASSERT_TRUE(std::filesystem::exists(log->file_path(1)));
    EXPECT_EQ(std::filesystem::file_size(log->file_path(1)), content.size());
    // The last whole records are still there to read.
    EXPECT_EQ(testing_support::read_text(log->file_path(1)), content);
}

TEST(LogFile, TailOverCraftedFiles) {
    TempDir tmp;
    // Number 1 is the older file, so its record comes before those of container.log.
    auto p1 = tmp / "container.log.1";
    auto p0 = tmp / "container.log";
    write_file(p1, records({"old\n"}));
    write_file(p0, records({"1\n", "2\n", "3\n", "4\n", "5\n"}));
    struct Case {
        std::optional<std::uint64_t> count;
        std::vector<std::string> want;
    };
    // A count of 5 is met by the current file alone, 6 reaches back into the older one, and 100
    // simply gives all there is. Zero means no records, unlike nullopt, which sets no limit.
    const std::vector<Case> table = {
        {std::nullopt, {"old\n", "1\n", "2\n", "3\n", "4\n", "5\n"}},
        {0, {}},
        {2, {"4\n", "5\n"}},
        {5, {"1\n", "2\n", "3\n", "4\n", "5\n"}},
        {6, {"old\n", "1\n", "2\n", "3\n", "4\n", "5\n"}},
        {100, {"old\n", "1\n", "2\n", "3\n", "4\n", "5\n"}},
    };
    for (const auto& c : table)
        EXPECT_EQ(payloads(all(lf::Snapshot::tail(open_files({p1, p0}), c.count))), c.want)
            << (c.count ? std::to_string(*c.count) : "all");
}

TEST(LogFile, TailFallsBackToReadingForwards) {
    TempDir tmp;
    auto p = tmp / "container.log";
    // A torn end: the walk back cannot start, so the file is read forwards.
    write_file(p, records({"1\n", "2\n", "3\n"}) + "xyz");
    // The three stray bytes end the forward read after "3", and the last two whole records are
    // what remains of the count.
    EXPECT_EQ(payloads(all(lf::Snapshot::tail(open_files({p}), 2))), (std::vector<std::string>{"2\n", "3\n"}));
}

TEST(LogFile, TailOfManyLinesAcrossWindows) {
    TempDir tmp;
    auto log = lf::Log::make(tmp.path(), ID, {});
    // Enough output that the start lies far from the end, so the walk back has to cross from one
    // read window to the next.
    for (int i = 0; i < 3000; ++i) log->append(lf::STDOUT, "line " + std::to_string(i) + "\n");
    EXPECT_EQ(read_all(log, 2), (std::vector<std::string>{"line 2998\n", "line 2999\n"}));
    EXPECT_EQ(read_all(log).size(), 3000u);
}

TEST(LogFile, SnapshotSeesBufferedOutputAndFollowersGetTheRest) {
    TempDir tmp;
    auto log = lf::Log::make(tmp.path(), ID, {});
    log->append(lf::STDOUT, "before\n");
    // The files and the receiver come from one call, which fixes the dividing point: "before" is
    // found only in the files and "after" only in the receiver, so nothing is lost or seen twice.
    auto s = log->snapshot(true);
    log->append(lf::STDERR, "after\n");
    // Read after the second append, yet still without "after": the snapshot ends at the size it
    // had when taken.
    EXPECT_EQ(payloads(all(lf::Snapshot::tail(std::move(s.files), std::nullopt))),
              (std::vector<std::string>{"before\n"}));
    ASSERT_TRUE(s.receiver);
    auto r = s.receiver->recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, "after\n");
    EXPECT_EQ(r->stream, lf::STDERR);
    // Ends the wait: recv then returns empty, where it would otherwise block for the next record.
    log->end_followers();
    EXPECT_FALSE(s.receiver->recv());
}

TEST(LogFile, GoneOrStalledFollowersAreDropped) {
    TempDir tmp;
    auto log = lf::Log::make(tmp.path(), ID, {});
    { auto gone = log->snapshot(true); }
    // Letting go of the receiver does not remove it from the log. The next append finds that
    // nobody is there and drops it.
    EXPECT_EQ(log->followers(), 1u);
    log->append(lf::STDOUT, "x\n");
    EXPECT_EQ(log->followers(), 0u);

    // A reader that never reads is cut off once far behind; the writer never waits.
    auto stalled = log->snapshot(true);
    // With the newline this is 16384 bytes, the most one record holds, so each append queues
    // exactly one record.
    std::string line(16383, 'y');
    line += '\n';
    for (int i = 0; i < 1000; ++i) log->append(lf::STDOUT, line);
    EXPECT_EQ(log->followers(), 0u);
    std::size_t got = 0;
    while (stalled.receiver->recv()) ++got;
    // Records queued before the cut can still be read, and then recv reports the end. Getting all
    // 1000 would mean the queue had no bound.
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 1000u);
}

TEST(LogFile, MemoryModeKeepsTheNewestMebibyte) {
    TempDir tmp;
    auto log = lf::Log::make(tmp.path(), ID, {});
    // Memory mode has to be chosen before the first append, while nothing has been written to
    // disk.
    log->use_memory(true, true);
    ASSERT_TRUE(log->in_memory());
    std::string line(1023, 'm');
    line += '\n';
    // Each line is 1024 bytes with its first character replaced by the last digit of its number.
    // All together they make 3 MiB, three times what is kept.
    for (int i = 0; i < 3 * 1024; ++i) log->append(lf::STDOUT, std::to_string(i % 10) + line.substr(1));
    EXPECT_FALSE(std::filesystem::exists(log->file_path(0)));
    auto got = read_all(log);
    std::size_t bytes = 0;
    // The framing is added because the limit counts encoded records, not just their payload.
    for (const auto& g : got) bytes += g.size() + lf::FRAME;
    EXPECT_LE(bytes, 1048576u);
    // Dropping stops as soon as the rest fits, so the unused space stays below one record; 2000 is
    // a generous margin for that.
    EXPECT_GT(bytes, 1048576u - 2000);
    EXPECT_EQ(got.back()[0], '1');  // 3071 % 10: the newest record is kept
    // The reader's copy is unlinked at once.
    EXPECT_FALSE(std::filesystem::exists(log->dir() / "container.log.memory"));
}

TEST(LogFile, MemoryModeOnlyForAFreshAttachedAutoRemoveRun) {
    TempDir tmp;
    auto a = lf::Log::make(tmp.path(), ID, {});
    // Both flags have to be true; either one alone leaves the log on disk.
    a->use_memory(false, true);
    EXPECT_FALSE(a->in_memory());
    a->use_memory(true, false);
    EXPECT_FALSE(a->in_memory());
    a->append(lf::STDOUT, "x\n");
    // Both flags are right now, but the log already has a record, so the request is ignored.
    a->use_memory(true, true);
    EXPECT_FALSE(a->in_memory());
}

TEST(LogFile, RemoveEndsTheLog) {
    TempDir tmp;
    auto log = lf::Log::make(tmp.path(), ID, {});
    log->append(lf::STDOUT, "x\n");
    // A follower is registered so that removal can be seen to end it.
    auto s = log->snapshot(true);
    log->remove();
    EXPECT_FALSE(std::filesystem::exists(log->dir()));
    EXPECT_FALSE(s.receiver->recv());
    // A late append must not bring the folder back after it has been deleted.
    log->append(lf::STDOUT, "y\n");
    EXPECT_FALSE(std::filesystem::exists(log->dir()));
    EXPECT_TRUE(log->snapshot(false).files.empty());
}

TEST(LogFile, ParseTime) {
    // Text from a caller and the time in nanoseconds, or nullopt where no usable time results.
    struct Case {
        std::string text;
        std::optional<std::uint64_t> want;
    };
    // Digits after the ninth decimal are cut off: 1.1234567891 gives 1123456789. Text after the
    // number is ignored, as in "12.5abc", and so are spaces around it. A number must start with a
    // digit, which rules out ".5", and zero or a value too large gives no time.
    const std::vector<Case> table = {
        {"", std::nullopt},
        {"0", std::nullopt},
        {"1.5", 1500000000ull},
        {"12.5abc", 12500000000ull},
        {".5", std::nullopt},
        {"+", std::nullopt},
        {"abc", std::nullopt},
        {"-3", std::nullopt},
        {"1.1234567891", 1123456789ull},
        {"  42 ", 42000000000ull},
        {"+7", 7000000000ull},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : table) EXPECT_EQ(lf::parse_time(c.text), c.want) << c.text;
}

TEST(LogConfig, Limits) {
    // An empty error means the options are valid and size and files are compared; otherwise only
    // the error is.
    struct Case {
        std::map<std::string, std::string> opts;
        std::uint64_t size;
        std::uint32_t files;
        std::string error;
    };
    // Units count in steps of 1024, so 1.5k is 1536. The exact text "-1" gives the default size,
    // but " -1" is an error. 0.4 comes to no whole byte and is refused like 0. A max-file of 5000
    // is lowered to 1000 without an error. When both options are wrong, as in the last row,
    // max-size is reported.
    const std::vector<Case> table = {
        {{}, 10485760, 3, ""},
        {{{"max-size", "10m"}}, 10485760, 3, ""},
        {{{"max-size", "1.5k"}}, 1536, 3, ""},
        {{{"max-size", "2 GiB"}}, 2147483648ull, 3, ""},
        {{{"max-size", "5mb"}}, 5242880, 3, ""},
        {{{"max-size", "100"}}, 100, 3, ""},
        {{{"max-size", ".5k"}}, 512, 3, ""},
        {{{"max-size", "-1"}}, 10485760, 3, ""},
        {{{"max-size", "0"}}, 0, 0, "max-size must be a positive number"},
        {{{"max-size", "0.4"}}, 0, 0, "max-size must be a positive number"},
        {{{"max-size", "10x"}}, 0, 0, "invalid size: '10x'"},
        {{{"max-size", "kb"}}, 0, 0, "invalid size: 'kb'"},
        {{{"max-size", "1e3"}}, 0, 0, "invalid size: '1e3'"},
        {{{"max-size", "1.2.3"}}, 0, 0, "invalid size: '1.2.3'"},
        {{{"max-size", "+5m"}}, 0, 0, "invalid size: '+5m'"},
        {{{"max-size", " -1"}}, 0, 0, "invalid size: ' -1'"},
        {{{"max-file", "0"}}, 0, 0, "max-file cannot be less than 1"},
        {{{"max-file", "-2"}}, 0, 0, "max-file cannot be less than 1"},
        {{{"max-file", "5000"}}, 10485760, 1000, ""},
        {{{"max-file", "+3"}}, 10485760, 3, ""},
        {{{"max-file", "abc"}}, 0, 0, "strconv.Atoi: parsing \"abc\": invalid syntax"},
        {{{"max-file", " 3"}}, 0, 0, "strconv.Atoi: parsing \" 3\": invalid syntax"},
        {{{"max-file", "99999999999999999999"}}, 0, 0, "strconv.Atoi: parsing \"99999999999999999999\": invalid syntax"},
        {{{"max-size", "x"}, {"max-file", "0"}}, 0, 0, "invalid size: 'x'"},
    };
    for (const auto& c : table) {
        auto r = lf::LogConfig::limits(c.opts);
        std::string label = c.opts.empty() ? "none" : c.opts.begin()->second;
        if (c.error.empty()) {
            ASSERT_TRUE(r) << label << ": " << r.error().text();
            EXPECT_EQ(r->first, c.size) << label;
            EXPECT_EQ(r->second, c.files) << label;
        } else {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error().text(), c.error);
            // The kind matters as well as the text: a caller can tell a bad option from an
            // internal failure by it.
            EXPECT_EQ(r.error().kind, util::Kind::invalid_input) << label;
        }
    }
}

TEST(LogConfig, FromHostAndTheContainerFileForm) {
    auto none = lf::LogConfig::from_host(nlohmann::json::parse(R"({"Type":"none"})"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->type, "none");
    EXPECT_TRUE(none->config.empty());
    // An empty type falls back to json-file, and numbers and booleans are turned into text,
    // because the options are kept as strings.
    auto numeric = lf::LogConfig::from_host(nlohmann::json::parse(R"({"Type":"","Config":{"max-file":2,"b":true}})"));
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->type, "json-file");
    EXPECT_EQ(numeric->config.at("max-file"), "2");
    EXPECT_EQ(numeric->config.at("b"), "true");
    EXPECT_EQ(lf::LogConfig::limits(numeric->config)->second, 2u);
    EXPECT_EQ(lf::LogConfig::from_host(nullptr)->type, "json-file");
    // The limits are checked while the host's form is read, so a bad size is refused before any
    // log is made with it.
    EXPECT_EQ(lf::LogConfig::from_host(nlohmann::json::parse(R"({"Config":{"max-size":"0"}})")).error().text(),
              "max-size must be a positive number");

    std::string out;
    numeric->write(out);
    // The options sit in an ordered map, so b is written before max-file whatever order they came
    // in.
    EXPECT_EQ(out, R"({"type":"json-file","config":{"b":"true","max-file":"2"}})");
    EXPECT_EQ(lf::LogConfig::read(nlohmann::json::parse(out)), *numeric);
    // An array is accepted too, with its values taken by position.
    EXPECT_EQ(lf::LogConfig::read(nlohmann::json::parse(R"(["none"])"))->type, "none");
    // The stored form must name its type; the default is filled in only by from_host.
    EXPECT_EQ(lf::LogConfig::read(nlohmann::json::parse(R"({"config":{}})")).error().text(), "missing field `type`");
    // The duplicate is caught by the JSON reader with the shape of LOG_CONFIG, before
    // LogConfig::read would see a document.
    auto doc = util::json_reader::read(R"({"type":"a","type":"b"})", util::json_reader::Shape::of(lf::LOG_CONFIG));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, "duplicate field `type`");
}
