// The bench's own pieces: percentiles, the table and the minimal HTTP exchange.
#include "cli/bench.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "util/fd.hpp"
#include "util/socket.hpp"

namespace {

namespace fs = std::filesystem;
using zarv::bench::Duration;
using namespace std::chrono_literals;

// Builds the samples of one row from whole milliseconds, keeping the order given; ms_list({10, 10,
// 30}) is three runs.
std::vector<Duration> ms_list(std::initializer_list<int> ms) {
    std::vector<Duration> out;
    for (int m : ms) out.push_back(std::chrono::milliseconds(m));
    return out;
}

// The item is found by integer arithmetic on the sorted samples: count times percent over 100,
// rounded down. With 50 samples, percentile 50 is index 25 and percentile 99 is index 49, since
// 49.5 loses its fraction.
TEST(BenchPct, PicksTheItemAtNTimesPercentOverAHundred) {
    std::vector<Duration> fifty;
    // Filled from 50 down to 1, so the expected values come out right only if pct sorts the
    // samples itself.
    for (int i = 50; i >= 1; --i) fifty.push_back(std::chrono::milliseconds(i));
    EXPECT_EQ(zarv::bench::pct(fifty, 50), 26ms);  // index 25 of the sorted list
    EXPECT_EQ(zarv::bench::pct(fifty, 99), 50ms);
    EXPECT_EQ(zarv::bench::pct(fifty, 0), 1ms);
    // No samples means no index to read; the answer is a zero duration, which the table prints as
    // 0.00 ms.
    EXPECT_EQ(zarv::bench::pct({}, 50), Duration::zero());
    // With one sample the index is 1 * 99 / 100 = 0, so a high percentile still lands inside the
    // list.
    auto one = ms_list({7});
    EXPECT_EQ(zarv::bench::pct(one, 99), 7ms);
}

// Each row's median is compared with the first Zarv row of its kind, or with the daemon-less
// row when there is one; Zarv's own rows and rows without a reference carry no comparison.
TEST(BenchTable, ComparesEachRowWithItsZarvRow) {
    using zarv::bench::Row;
    // Labels fill 44 columns and each figure 10. The width counts characters, not bytes: the dash
    // in a label is one column but three bytes of UTF-8, so padding by bytes would shift the
    // figures.
    std::string heading = std::string(44, ' ') + "       p50       p99      mean\n";
    // The first row has a median of 10 (index 1), a p99 of 30 (index 2) and a mean of 50 / 3 =
    // 16.67. The OrbStack rows are measured against the Zarv row of the same kind: 20 / 10 gives 2
    // for the API and 120 / 40 gives 3 for the CLI, where the API row as reference would have
    // given 12.
    std::vector<Row> engines = {{"Zarv daemon \u2014 Docker API, --network none", ms_list({10, 10, 30})},
                                {"Zarv daemon \u2014 docker CLI, --network none", ms_list({40})},
                                {"OrbStack \u2014 Docker API, --network none", ms_list({20, 20})},
                                {"OrbStack \u2014 docker CLI, --network none", ms_list({120})}};
    std::string want = heading +
                       "Zarv daemon \u2014 Docker API, --network none      10.00 ms  30.00 ms  16.67 ms\n"
                       "Zarv daemon \u2014 docker CLI, --network none      40.00 ms  40.00 ms  40.00 ms\n"
                       "OrbStack \u2014 Docker API, --network none         20.00 ms  20.00 ms  20.00 ms   2\u00d7 Zarv\n"
                       "OrbStack \u2014 docker CLI, --network none        120.00 ms 120.00 ms 120.00 ms   3\u00d7 Zarv\n";
    EXPECT_EQ(zarv::bench::table(engines), want);

    // The engine row is of neither kind, yet it serves as the reference for the CLI row: 50 / 5 =
    // 10.
    std::vector<Row> with_guest = {{"Zarv \u2014 engine (vsock to guest agent)", ms_list({5})},
                                   {"OrbStack \u2014 docker CLI, --network none", ms_list({50})}};
    EXPECT_TRUE(zarv::bench::table(with_guest).ends_with("50.00 ms  50.00 ms  50.00 ms   10\u00d7 Zarv\n"));
    // No reference, or one whose median is zero: nothing to compare with.
    std::vector<Row> alone = {{"OrbStack \u2014 Docker API, --network none", ms_list({3})},
                              {"Zarv daemon \u2014 Docker API, --network none", {}}};
    std::string text = zarv::bench::table(alone);
    EXPECT_EQ(text.find("\u00d7"), std::string::npos) << text;
    EXPECT_NE(text.find("Zarv daemon \u2014 Docker API, --network none       0.00 ms   0.00 ms   0.00 ms\n"), std::string::npos);
}

// A one-connection server at `path` that records the request and answers `reply`, then closes.
class FakeEngine {
public:
    // The socket is listening before the constructor returns, so a client may connect before the
    // thread has reached accept.
    FakeEngine(const fs::path& path, std::string reply) {
        auto l = util::socket::listen(path);
        EXPECT_TRUE(l) << l.error().text();
        listener_ = std::move(*l);
        // The reply is captured by copy because the thread outlives the constructor's argument. It
        // also holds this, so the object has to stay where it was built.
        thread_ = std::thread([this, reply] {
            auto c = util::socket::accept(listener_.get());
            if (!c) return;
            // The request is whole once its declared body is in: these requests are small.
            char buf[4096];
            for (;;) {
                // Zero is the peer closing and a negative value is an error. Either ends the
                // reading, and the reply is still sent.
                ssize_t n = ::recv(c->get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                request_.append(buf, std::size_t(n));
                // The head may come in several pieces, so the search runs over everything received
                // so far, not just the last piece.
                auto end = request_.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                auto cl = request_.find("Content-Length: ");
                // 16 is the length of the header name with its colon and space; stoul stops at the
                // carriage return after the digits.
                std::size_t len = std::stoul(request_.substr(cl + 16));
                // The 4 is the blank line's own bytes. Waiting for the declared body matters
                // because the client keeps the connection open while it waits for the answer, so
                // reading to the end would hang both sides.
                if (request_.size() >= end + 4 + len) break;
            }
            (void)util::write_all(c->get(), reply);
        });
    }
    // Waits for the exchange to finish, so a test has to make one connection to each server it
    // creates.
    ~FakeEngine() { thread_.join(); }
    // Joining first means the whole request has been recorded and request_ can be read without a
    // lock. It must be called after the client has connected, or it waits in the join.
    const std::string& request() {
        thread_.join();
        // Puts a joinable thread back, since joining the same one twice throws; the destructor and
        // a second call to request() can then join as usual.
        thread_ = std::thread([] {});
        return request_;
    }

private:
    util::UniqueFd listener_;
    std::thread thread_;
    std::string request_;
};

TEST(BenchHttp, WritesTheFixedRequestAndReadsSizedAndChunkedReplies) {
    testing_support::TempDir dir;
    // The servers below share this path in turn, which is why each lives in a scope of its own and
    // is gone before the next one listens.
    fs::path sock = dir / "e.sock";
    {
        // The body is 12 bytes and two more follow it; the client must stop at the declared length
        // and leave the xx out.
        FakeEngine e(sock, "HTTP/1.1 201 Created\r\nContent-Length: 12\r\n\r\n{\"Id\":\"abc\"}xx");
        auto r = zarv::bench::http(sock, "/v1.41/containers/create", std::string_view("{\"a\":1}"));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 201);
        EXPECT_EQ(r->body, "{\"Id\":\"abc\"}");
        EXPECT_EQ(e.request(),
                  "POST /v1.41/containers/create HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n"
                  "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    }
    struct Case {
        std::string reply;
        // Compared when error is empty; the failing cases leave it at 0.
        std::uint16_t status;
        std::string body;   // when the read succeeds
        std::string error;  // else
    };
    // Sizes are read leniently: a plus sign and a trailing space are accepted, so +3 is three
    // bytes. An unreadable length gives an empty body and an unreadable status gives 0. A chunk
    // size without digits is an error, as is a head that ends before its blank line.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n+3 \r\n, w\r\n0\r\n\r\n", 200, "hello, w", ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
        {"HTTP/1.1 400 Bad\r\ncontent-length: x\r\n\r\nignored", 400, "", ""},
        {"HTTP/1.1 oops\r\nContent-Length: 2\r\n\r\nok", 0, "ok", ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-\r\n", 0, "", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0, "", "connection closed in headers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeEngine e(sock, c.reply);
        auto r = zarv::bench::http(sock, "/v1.41/containers/x/start");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->body, c.body);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
        // Called without a body, http still declares a length of 0, which FakeEngine relies on to
        // know that the request is complete.
        EXPECT_TRUE(e.request().ends_with("Content-Length: 0\r\n\r\n"));
    }
}

}  // namespace
