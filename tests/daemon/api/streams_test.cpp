// The pumps between a process's output queue and a client, and the copy connection's frames.
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "daemon/api/api.hpp"

namespace {

namespace api = zarv::daemon::api;
namespace engine = zarv::daemon::engine;
namespace http = zarv::daemon::http;
using zarv_proto::Stream;

// Runs the functions that move bytes between a queue, a body or a log record and a socket, and
// compares the exact bytes that come out. Pair gives each test two connected Unix sockets: the
// code under test works on one end and the test reads or writes the other. A test that reads to
// the end of the stream needs the writing end closed first, which is what close_a is for.
struct Pair {
    int a = -1, b = -1;
    // socketpair writes two ints starting at a, so b has to stay declared directly after it.
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, &a), 0); }
    // An end already closed by a test is marked -1 and skipped, since its number may by then
    // belong to another descriptor.
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    void close_a() {
        ::close(a);
        a = -1;
    }
};

TEST(Pump, FramesWithoutATtyRawWithOne) {
    engine::ChunkQueue q;
    q.send({Stream::Stdout, "hello"});
    q.send({Stream::Stderr, std::string(300, 'e')});
    q.send({Stream::Stdout, "x"});
    // The pump runs on this thread, so the queue must be closed first for it to come to an end.
    // The few hundred bytes fit the socket's buffer with nobody reading yet.
    q.close();
    Pair p;
    ASSERT_TRUE(api::pump(q, false, true, true, p.a));
    p.close_a();
    std::string got = util::read_to_end(p.b).value();
    // The length of 300 does not fit one byte, so the byte order of the header's length is checked
    // as well.
    EXPECT_EQ(got, api::frame_header(1, 5) + "hello" + api::frame_header(2, 300) + std::string(300, 'e') +
                       api::frame_header(1, 1) + "x");

    engine::ChunkQueue tty;
    tty.send({Stream::Stdout, "ab"});
    tty.send({Stream::Stderr, "cd"});
    tty.close();
    Pair raw;
    // Here the first flag is the terminal one, which drops the headers, and the second is off,
    // which leaves out Stdout: of "ab" and "cd" only "cd" arrives.
    ASSERT_TRUE(api::pump(tty, true, false, true, raw.a));
    raw.close_a();
    EXPECT_EQ(util::read_to_end(raw.b).value(), "cd");
}

// A client that stops reading blocks only its own pump: the engine's side of the queue never waits.
TEST(Pump, AStalledClientNeverBlocksTheProducer) {
    auto q = std::make_shared<engine::ChunkQueue>();
    Pair p;
    std::thread pump([&] { (void)api::pump(*q, true, true, true, p.a); });
    std::string piece(1 << 16, 'z');
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(q->send({Stream::Stdout, piece}));  // 32 MiB, nobody reading
    // The client goes away: the pump ends with the write error, not the process with SIGPIPE.
    ::close(p.b);
    p.b = -1;
    // Joined before the queue is closed, so only the failed write can have ended the pump.
    pump.join();
    q->close();
}

TEST(Logs, RecordTexts) {
    // 2024-01-02T03:04:05 UTC and 6 ns.
    zarv::daemon::logfile::Record r{1, 1704164645ull * 1000000000 + 6, "ab\n"};
    std::string framed = api::log_text(r, true, false);
    // 34 is the 30 characters of the time, one space and the 3 bytes of the text.
    EXPECT_EQ(framed, api::frame_header(1, 34) + "2024-01-02T03:04:05.000000006Z ab\n");
    EXPECT_EQ(api::log_text(r, false, true), "ab\n");
    r.stream = 2;
    EXPECT_EQ(api::log_text(r, false, false), api::frame_header(2, 3) + "ab\n");
}

TEST(CopyFrames, BodiesInBoundedFramesAndRepliesBounded) {
    struct Src final : http1::Source {
        std::string data;
        std::size_t pos = 0;
        util::Result<std::size_t> read_some(std::span<char> buf) override {
            std::size_t n = std::min(buf.size(), data.size() - pos);
            // At the end of the data n is 0, which the reader takes as the end of the stream.
            std::copy_n(data.data() + pos, n, buf.data());
            pos += n;
            return n;
        }
    };
    Src src;
    // One byte more than the 262144 a frame may hold, so at least two frames are needed.
    src.data = std::string(262145, 'd');
    http1::Reader reader(src, 8192);
    http::Body body({{"Content-Length", "262145"}}, reader);
    Pair p;
    // Sent from a thread of its own, because the body is larger than the socket can be relied on
    // to buffer and the sender would wait for a reader.
    std::thread send([&] {
        EXPECT_TRUE(api::send_chunks(body, p.a));
        p.close_a();
    });
    std::string wire = util::read_to_end(p.b).value();
    send.join();
    std::size_t pos = 0, frames = 0, total = 0;
    for (;;) {
        ASSERT_LE(pos + 4, wire.size());
        std::uint32_t n = 0;
        // The length is little-endian. The step through unsigned char keeps a byte of 0x80 or more
        // from being sign-extended over the higher ones.
        for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(wire[pos + i])) << (8 * i);
        pos += 4;
        if (n == 0) break;
        EXPECT_LE(n, 262144u);
        pos += n;
        total += n;
        ++frames;
    }
    // Nothing may follow the frame of length 0 that ends the body.
    EXPECT_EQ(pos, wire.size());
    EXPECT_EQ(total, 262145u);
    EXPECT_GE(frames, 2u);

    // One length too small and one too large. Only the four length bytes are sent and the other
    // end stays open, so the refusal has to come from the length alone, without waiting for a
    // body.
    for (std::uint32_t bad : {1u, 1048573u}) {
        Pair g;
        std::string len(4, '\0');
        for (int i = 0; i < 4; ++i) len[i] = static_cast<char>((bad >> (8 * i)) & 0xFF);
        ASSERT_TRUE(util::write_all(g.b, len));
        auto f = engine::guest_frame(g.a);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().kind, util::Kind::invalid_data);
    }
}

}  // namespace
