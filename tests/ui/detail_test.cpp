// The container page's native side without a daemon: the log frames and the figures of a sample, the
// rules for container paths and download names, and the streams' ends against a stand-in engine
// socket that answers slowly or never finishes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app_support.hpp"
#include "ui/detail/detail.hpp"
#include "util/fd.hpp"
#include "util/socket.hpp"

namespace {

namespace detail = zarv::ui::detail;
using namespace std::chrono_literals;
using nlohmann::json;

// Builds one frame of Docker's multiplexed log stream: a stream number, three zero bytes, the
// payload length as four bytes with the highest first, then the payload. For "oops\n" on stream 2
// the header is 2 0 0 0 0 0 0 5.
std::string frame(char stream, std::string_view payload) {
    std::string f(8, '\0');
    f[0] = stream;
    auto n = static_cast<std::uint32_t>(payload.size());
    f[4] = static_cast<char>(n >> 24);
    f[5] = static_cast<char>(n >> 16);
    f[6] = static_cast<char>(n >> 8);
    f[7] = static_cast<char>(n);
    return f + std::string(payload);
}

TEST(DetailLogs, FramesAreCutAcrossAndWithinChunks) {
    detail::Demux d;
    std::vector<detail::Piece> out;
    std::string three = frame(1, "a\n") + frame(2, "oops\n") + frame(0, "");
    std::string split = frame(1, "late\n");
    // The first chunk ends five bytes into the fourth frame's header, after the first byte of its
    // length. The demultiplexer has to keep those bytes until the next feed.
    d.feed(three + split.substr(0, 5), out);
    // The empty frame yields a piece of its own, the unfinished one yields none yet.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(out[0].err);
    EXPECT_EQ(out[0].bytes, "a\n");
    EXPECT_TRUE(out[1].err);
    EXPECT_FALSE(out[2].err);
    EXPECT_EQ(out[2].bytes, "");
    // Pieces are appended to the same vector, so the earlier three stay in front.
    d.feed(split.substr(5), out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3].bytes, "late\n");
}

TEST(DetailStats, FiguresOfASample) {
    struct Case {
        const char* sample;
        json want;  // members checked
    };
    // In the first sample 123456.7 of 1000000 is 12.34567 percent, rounded to 12.346, and zero
    // online CPUs count as one. The second has no earlier system figure, so it is marked first and
    // its CPU share is 0. The third would come to 500 percent and is held at 100. In the last,
    // memory is 100 less 400 of inactive file cache, held at 0; eth1 does not count towards rx;
    // the reads are 1 + 2, without the entry spelt "Read".
    const Case cases[] = {
        {R"({"cpu_stats":{"cpu_usage":{"total_usage":123456.7},"system_cpu_usage":1000000,"online_cpus":0},
             "precpu_stats":{"cpu_usage":{"total_usage":0},"system_cpu_usage":0}})",
         {{"first", false}, {"cpu", 12.346}, {"cpus", 1.0}}},
        {R"({"cpu_stats":{"cpu_usage":{"total_usage":5},"system_cpu_usage":10},"precpu_stats":{"cpu_usage":{}}})",
         {{"first", true}, {"cpu", 0.0}}},
        {R"({"cpu_stats":{"cpu_usage":{"total_usage":50},"system_cpu_usage":20},
             "precpu_stats":{"cpu_usage":{"total_usage":0},"system_cpu_usage":10}})",
         {{"cpu", 100.0}}},
        {R"({"memory_stats":{"usage":100,"limit":1000,"stats":{"inactive_file":400}},
             "networks":{"eth1":{"rx_bytes":9}},"pids_stats":{"current":3},
             "blkio_stats":{"io_service_bytes_recursive":[{"op":"read","value":1},{"op":"read","value":2},
                                                          {"op":"Read","value":100},{"op":"write","value":7}]}})",
         {{"mem", 0.0}, {"limit", 1000.0}, {"rx", 0.0}, {"pids", 3.0}, {"read", 3.0}, {"write", 7.0}}},
    };
    for (const auto& c : cases) {
        std::string ev = detail::stats_event("c1", c.sample);
        // An empty string is not JSON, and parsing it below would throw.
        ASSERT_FALSE(ev.empty()) << c.sample;
        auto got = json::parse(ev);
        EXPECT_EQ(got["type"], "stats");
        EXPECT_EQ(got["id"], "c1");
        for (auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << k << " of " << c.sample;
    }
    // A sample that cannot be parsed gives an empty string instead of an event.
    EXPECT_EQ(detail::stats_event("c1", "not json"), "");
}

TEST(DetailFiles, ContainerPaths) {
    struct Case {
        const char* name;
        const char* path;
        std::vector<std::string> want;  // empty: refused with `error`
        const char* error;
    };
    // The container name becomes the first element, and empty segments are dropped, as is a "."
    // further in. A ".." is refused even where it would stay inside, as in /a/../b, and so is a
    // leading ".". Names that are empty, start with a dot or hold a slash are refused.
    const Case cases[] = {
        {"web", "/", {"web"}, ""},
        {"web", "/etc//nginx/", {"web", "etc", "nginx"}, ""},
        {"web", "/a/./b", {"web", "a", "b"}, ""},
        {"web", "/../x", {}, "not a path in the container"},
        {"web", "/a/../b", {}, "not a path in the container"},
        {"web", "/./a", {}, "not a path in the container"},
        {".web", "/", {}, "not a container name"},
        {"we/b", "/", {}, "not a container name"},
        {"", "/", {}, "not a container name"},
    };
    for (const auto& c : cases) {
        auto r = detail::container_path(c.name, c.path);
        // An accepted path has at least the name in it, so an empty list can stand for a refusal.
        if (c.want.empty()) {
            ASSERT_FALSE(r) << c.name << " " << c.path;
            EXPECT_EQ(r.error().text(), c.error);
        } else {
            ASSERT_TRUE(r) << c.name << " " << c.path << ": " << r.error().text();
            EXPECT_EQ(*r, c.want);
        }
    }
}

// Numbers start at 2 and go before the last extension only: "report 2.pdf" is there, so 3 is next,
// and "archive.tar.gz" becomes "archive.tar 2.gz". The leading dot of ".env" does not start an
// extension, so its number goes at the end. A free name is kept as it is.
TEST(DetailFiles, DownloadNamesNeverTakeAnExistingOne) {
    std::set<std::string> there{"report.pdf", "report 2.pdf", "archive.tar.gz", ".env", "passwd"};
    auto taken = [&](const std::string& n) { return there.count(n) > 0; };
    EXPECT_EQ(detail::free_name("report.pdf", taken), "report 3.pdf");
    EXPECT_EQ(detail::free_name("archive.tar.gz", taken), "archive.tar 2.gz");
    EXPECT_EQ(detail::free_name(".env", taken), ".env 2");
    EXPECT_EQ(detail::free_name("passwd", taken), "passwd 2");
    EXPECT_EQ(detail::free_name("new.txt", taken), "new.txt");
}

// A stand-in engine: answers a container's record, then a log or stats stream whose head comes
// after `delay` and whose body (for an engine without delay) sends one piece; neither ever ends. Counts the connections still open.
class SlowEngine {
public:
    explicit SlowEngine(std::chrono::milliseconds delay) : delay_(delay) {
        // mkdtemp writes the final name into this buffer, so it must be a writable array.
        char tmpl[] = "/tmp/zarv-detail-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        sock_ = dir_ / "docker.sock";
        auto l = util::socket::listen(sock_);
        // A constructor cannot use the ASSERT macros, which return from the function. If listening
        // failed, the accept loop ends at its first try.
        EXPECT_TRUE(l) << l.error().text();
        if (l) listener_ = std::move(*l);
        // Leads the code under test to this socket, so the engine has to be constructed before a
        // stream is started.
        setenv("ZARV_SOCKET", sock_.c_str(), 1);
        thread_ = std::thread([this] { loop(); });
    }
    ~SlowEngine() {
        // Set before the shutdown that wakes the blocked accept, so the loop finds it when it
        // comes round.
        stop_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        // The accepting thread appends to conns_, so it must have ended before the list is walked.
        thread_.join();
        // A stream connection ends only when its client hangs up. A test that left a stream
        // running would hang here.
        for (auto& t : conns_) t.join();
        unsetenv("ZARV_SOCKET");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int open() const { return open_.load(); }

private:
    void loop() {
        while (!stop_) {
            auto c = util::socket::accept(listener_.get());
            if (!c) return;
            // Counted before the connection's thread starts, so an accepted connection is never
            // missed by open().
            ++open_;
            conns_.emplace_back([this, fd = std::make_shared<util::UniqueFd>(std::move(*c))] { serve(fd->get()); --open_; });
        }
    }
    void serve(int fd) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        std::string req(buf, static_cast<std::size_t>(n));
        auto put = [&](std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); };
        if (req.find("/json") != std::string::npos) {
            // A container with a terminal has an unframed log, which is why the stream below can
            // send plain "hello\n" without the 8-byte header. The record itself is the 23 bytes
            // announced.
            put("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n{\"Config\":{\"Tty\":true}}");
            return;
        }
        // Holds back even the response head, so the client is still waiting for its answer when a
        // test stops it.
        std::this_thread::sleep_for(delay_);
        put("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Goes out as one chunk with its size in hex, 6 for "hello\n". The terminating zero chunk
        // is never sent, so the client sees a stream still running.
        std::string body = req.find("/stats") != std::string::npos ? std::string("{\"pids_stats\":{\"current\":1}}\n") : std::string("hello\n");
        // A slow engine sends nothing after the head: only the stop can end the reader then.
        if (delay_ == 0ms) put(fmt::format("{:x}\r\n{}\r\n", body.size(), body));
        // Never ends: waits for the client to hang up.
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    }

    std::filesystem::path dir_;
    std::filesystem::path sock_;
    util::UniqueFd listener_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};
    // Raised by the accepting thread, lowered by the connection threads and read by the test,
    // hence atomic.
    std::atomic<int> open_{0};
    std::thread thread_;
    // Has no lock: only the accepting thread touches it until the destructor has joined that
    // thread.
    std::vector<std::thread> conns_;
};

// Tries for about 5 seconds, 200 times 25 ms, then looks once more.
bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 200; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return f();
}

TEST(DetailStreams, AStopEndsAFollowingStreamWithNoEndEvent) {
    // Declared before the engine and so destroyed after it: the sink is still in place while the
    // engine's connections are joined.
    app_support::Events events;
    SlowEngine engine(0ms);
    detail::logs("c1");
    detail::stats("c1");
    // One piece from each stream proves that both are being read before the stop; otherwise this
    // could test the stop of an unanswered request.
    ASSERT_FALSE(events.wait("logs").is_null());
    ASSERT_FALSE(events.wait("stats").is_null());
    detail::stop_logs();
    detail::stop_stats();
    EXPECT_TRUE(eventually([&] { return detail::stream_threads() == 0 && engine.open() == 0; }))
        << detail::stream_threads() << " stream threads, " << engine.open() << " engine connections";
    for (const auto& e : events.all()) EXPECT_NE(e["type"], "logs-end") << e.dump();
    for (const auto& e : events.all()) EXPECT_NE(e["type"], "stats-end") << e.dump();
}

TEST(DetailStreams, AStopBeforeTheStreamAnsweredLeavesNothing) {
    app_support::Events events;
    SlowEngine engine(400ms);
    detail::logs("c1");
    detail::stats("c1");
    std::this_thread::sleep_for(100ms);  // the requests are out, their answers not yet in
    detail::stop_logs();
    detail::stop_stats();
    EXPECT_TRUE(eventually([&] { return detail::stream_threads() == 0 && engine.open() == 0; }))
        << detail::stream_threads() << " stream threads, " << engine.open() << " engine connections";
    // Leaves time for a late event to arrive before the list is checked for one.
    std::this_thread::sleep_for(200ms);
    for (const auto& e : events.all()) {
        EXPECT_NE(e["type"], "logs") << e.dump();
        EXPECT_NE(e["type"], "stats") << e.dump();
    }
}

}  // namespace
