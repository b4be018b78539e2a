// The tunnel against the stand-in relay on loopback: visitors reaching a local web server through
// it (also over lanes), reconnects, refusals, the traffic file, and relays that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "share/link.hpp"
#include "share/session.hpp"
#include "share/traffic.hpp"
#include "share/tunnel.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/share_relay.hpp"
#include "support/tls.hpp"

namespace {

namespace fs = std::filesystem;
namespace share = zarv::share;
namespace ts = testing_support;
using Msg = ts::StandInRelay::Msg;
using Event = share::Event;

// Every event of a share, in order, from whichever thread reported it.
class Events {
public:
    // The returned function keeps a pointer to this object, so the Events must outlive each thread
    // that may still report. The tests declare it before the share's handle, which is therefore
    // destroyed first.
    share::Callback callback() {
        return [this](const Event& e) {
            std::lock_guard lk(mu_);
            all_.push_back(e);
            cv_.notify_all();
        };
    }
    // Waits for an event of kind T that `ok` accepts; returns a copy.
    template <class T>
    std::optional<T> wait(std::function<bool(const T&)> ok = {}, int seconds = 30) {
        // The search begins at the first recorded event each time, so one that arrived before the
        // call satisfies it at once. For the same reason a second wait for the same kind returns
        // the same event again, not the next one. The result is empty after the timeout. `ok` runs
        // with mu_ held, so it must not call back into this object.
        std::unique_lock lk(mu_);
        std::optional<T> found;
        cv_.wait_for(lk, std::chrono::seconds(seconds), [&] {
            for (auto& e : all_)
                if (auto* t = e.get<T>(); t && (!ok || ok(*t))) {
                    found = *t;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Counts what has been reported so far and doesn't wait, so call it after something that
    // proves the share got far enough.
    template <class T>
    int count() {
        std::lock_guard lk(mu_);
        return int(std::count_if(all_.begin(), all_.end(), [](const Event& e) { return e.get<T>() != nullptr; }));
    }
    // The kinds in order: "connecting live …".
    std::string kinds() {
        // Indexed by the position of the event's type in the variant, so the names must stay in
        // the order of its alternatives.
        static const char* names[] = {"connecting", "live", "request", "notice", "reconnecting", "ended"};
        std::lock_guard lk(mu_);
        std::string out;
        for (auto& e : all_) out += std::string(out.empty() ? "" : " ") + names[e.v.index()];
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> all_;
};

// The kernel picks the port, and it is released before the return. That serves both uses here: a
// server can bind it, or a test can dial it and find nobody listening.
std::uint16_t free_port() {
    auto l = ts::listen_loopback(1);
    std::uint16_t p = l.port;
    ::close(l.fd);
    return p;
}

// busybox's web server on loopback, serving a folder.
class WebServer {
public:
    // The port is settled in the initializer list because the child's command line needs it. The
    // constructor then polls for about 5 s (200 tries, 25 ms apart) and returns as soon as a
    // connection succeeds, so a test can send its request straight away.
    explicit WebServer(const fs::path& root, const fs::path& logs) : port_(free_port()) {
        child_ = std::make_unique<ts::Child>(
            std::vector<std::string>{"/usr/bin/busybox", "httpd", "-f", "-p", fmt::format("127.0.0.1:{}", port_), "-h",
                                     root.string()},
            ts::EnvChanges{}, logs);
        // Ready once it answers a connection.
        for (int i = 0; i < 200; ++i) {
            // Each try takes a new socket, since the state of one whose connect failed is
            // unspecified.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }

private:
    std::uint16_t port_;
    std::unique_ptr<ts::Child> child_;
};

// A local service that takes connections into its backlog and never reads them.
struct Sink {
    // The kernel completes handshakes up to the backlog without an accept(), so the client's
    // connects succeed although nobody takes them. The large backlog leaves room for hundreds of
    // streams.
    ts::Listener l = ts::listen_loopback(4096);
    ~Sink() { ::close(l.fd); }
    std::string addr() const { return fmt::format("127.0.0.1:{}", l.port); }
};

// The same with small segments and a small receive buffer for every connection, so that what a visitor
// sends piles up in the share client instead of in the kernel's buffers.
struct NarrowSink {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    NarrowSink() {
        // Both options are set on the listening socket before listen(), because accepted
        // connections inherit them and the receive window is settled during the handshake.
        int small = 4096, seg = 536;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &seg, sizeof seg);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4096), 0);
        // The address was bound with port 0, so the kernel chose the port and it has to be read
        // back.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~NarrowSink() { ::close(fd); }
    std::string addr() const { return fmt::format("127.0.0.1:{}", port); }
};

class ShareTunnel : public ::testing::Test {
protected:
    // Taken before the test starts its relay or share, so later limits are relative to what
    // already ran in the process.
    void SetUp() override { base_threads_ = ts::thread_count(); }

    std::unique_ptr<ts::StandInRelay> relay(ts::StandInRelay::Options o = {}) {
        auto r = std::make_unique<ts::StandInRelay>(dir_ / "relay", std::move(o));
        ca_.emplace("ZARV_SHARE_CA", r->ca().string());
        return r;
    }
    share::TunnelSettings settings(const ts::StandInRelay& r) {
        share::TunnelSettings s;
        s.server.host = "127.0.0.1";
        s.server.port = r.port();
        s.token = "test-token";
        s.identity = {"dev0", "mach0", "host0", "zarv test"};
        return s;
    }
    // Starts a share with fixed settings rather than saved ones. The address serves both as the
    // target and as its label, and the traffic file is optional.
    share::Handle start(const ts::StandInRelay& r, const std::string& addr, Events& ev,
                        std::shared_ptr<share::TrafficFile> traffic = nullptr) {
        auto cb = ev.callback();
        auto h = share::start_with(settings(r), share::Target{addr, "", addr}, std::nullopt,
                                   [cb, traffic](const Event& e) {
                                       // The traffic file gets each event before the recorder
                                       // does. Once a test's wait() returns an event, the file's
                                       // handler has already run for it.
                                       if (traffic) traffic->on_event(e);
                                       cb(e);
                                   });
        EXPECT_TRUE(h) << h.error().message;
        return std::move(*h);
    }
    // After a share stopped, its threads end (the stream threads are detached).
    void expect_threads_back() {
        // Detached threads can't be joined, so the count is polled for up to 10 s (400 tries, 25
        // ms apart). The relay is still alive at this point, hence the allowance.
        bool back = false;
        for (int i = 0; i < 400 && !back; ++i) {
            back = ts::thread_count() <= base_threads_ + 4;  // the stand-in's own
            if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(back) << ts::thread_count() << " threads, " << base_threads_ << " before";
    }

    ts::TempDir dir_;
    std::optional<ts::EnvGuard> ca_;
    int base_threads_ = 0;
};

// Without -f, curl exits with 0 for an HTTP error page too and the page comes back as the body, so
// callers must compare the text.
std::string curl(const std::string& url) {
    auto e = ts::run({"/usr/bin/curl", "-sS", "--max-time", "60", url});
    EXPECT_EQ(e.status, 0) << e.err;
    return e.out;
}

TEST_F(ShareTunnel, VisitorReachesTheLocalServerAndTheTrafficFileCountsIt) {
    ts::write_file(dir_ / "www/hello.txt", "hello through the relay\n");
    WebServer web(dir_ / "www", dir_.path());
    auto r = relay();
    fs::create_directories(dir_ / "shares");
    auto traffic = share::TrafficFile::start(share::traffic_path(dir_ / "shares"));
    Events ev;
    {
        auto h = start(*r, web.addr(), ev, traffic);
        auto live = ev.wait<Event::Live>();
        ASSERT_TRUE(live);
        EXPECT_EQ(live->url, r->public_url());
        auto hello = r->hellos().at(0);
        EXPECT_EQ(hello.token, "test-token");
        EXPECT_EQ(hello.target, web.addr());
        EXPECT_EQ(hello.capabilities, 6u);
        EXPECT_EQ(hello.machine, "mach0");

        EXPECT_EQ(curl(r->public_url() + "/hello.txt"), "hello through the relay\n");
        auto req = ev.wait<Event::Request>();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->method, "GET");
        EXPECT_EQ(req->path, "/hello.txt");
        EXPECT_EQ(req->status, 200);
        EXPECT_GT(req->bytes_in, 0u);
        // The body is 24 bytes long, so a larger count shows that the response's header is
        // included.
        EXPECT_GT(req->bytes_out, 24u);

        // The file shows the request within the writer's period.
        nlohmann::json j;
        // Parsing runs without exceptions: a missing or half-written file yields a discarded
        // value, which is not an object, and the poll tries again.
        EXPECT_TRUE(r->wait_for([&] {
            std::ifstream in(traffic->path());
            j = nlohmann::json::parse(in, nullptr, false);
            return j.is_object() && j.value("requests", 0) == 1;
        }));
        EXPECT_EQ(j["url"], r->public_url());
        // With a single request served, the file's total must equal that request's own count.
        EXPECT_EQ(j["out"], req->bytes_out);
        h.stop();
    }
    auto ended = ev.wait<Event::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "stopped");
    EXPECT_FALSE(ended->error);
    EXPECT_EQ(ev.count<Event::Reconnecting>(), 0);
    EXPECT_FALSE(fs::exists(traffic->path()));
    // Nor does a late write bring it back.
    traffic->write();
    // Leaves time for a late write to land before the folder is listed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(ts::names(dir_ / "shares"), std::vector<std::string>{});
    expect_threads_back();
}

TEST_F(ShareTunnel, TenMiBThroughThreeLanesArriveWhole) {
    // Random bytes make a lost, repeated or swapped piece change the hash, which a uniform fill
    // could hide. The fixed seed gives the same file on each run.
    std::string big(10 << 20, '\0');
    std::mt19937_64 rng(7);
    for (auto& c : big) c = char(rng());
    ts::write_file(dir_ / "www/big.bin", big);
    WebServer web(dir_ / "www", dir_.path());
    auto r = relay({.lanes = 3});
    Events ev;
    auto h = start(*r, web.addr(), ev);
    ASSERT_TRUE(ev.wait<Event::Live>());
    // The request waits until all three lanes stand, so that the transfer has them to use from its
    // start.
    ASSERT_TRUE(r->wait_for([&] { return r->lanes_accepted() == 3; }));
    auto e = ts::run({"/usr/bin/curl", "-sS", "--max-time", "120", "-o", (dir_ / "got.bin").string(),
                      r->public_url() + "/big.bin"},
                     {}, {}, std::chrono::seconds(150));
    ASSERT_EQ(e.status, 0) << e.err;
    auto got = ts::read_text(dir_ / "got.bin");
    EXPECT_EQ(got.size(), big.size());
    EXPECT_EQ(ts::sha256_hex(got), ts::sha256_hex(big));
    // The file has 10,485,760 bytes, so 300 frames carrying all of it would average nearly 35 kB
    // each. A count above that rules out a transfer that used the lanes only for a small part.
    EXPECT_GT(r->lane_data_frames(), 300);  // the data went over the lanes
    auto req = ev.wait<Event::Request>();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->status, 200);
    // The response header is counted too, so the total exceeds the file's size.
    EXPECT_GT(req->bytes_out, big.size());
    h.stop();
    expect_threads_back();
}

// A lane that drops mid-transfer ends the tunnel connection: the visitor sees its transfer fail,
// never a file with a hole, and the tunnel comes back with new lanes.
TEST_F(ShareTunnel, ALaneThatDropsEndsTheConnectionAndTheTunnelComesBack) {
    std::string big(10 << 20, '\0');
    std::mt19937_64 rng(8);
    for (auto& c : big) c = char(rng());
    ts::write_file(dir_ / "www/big.bin", big);
    WebServer web(dir_ / "www", dir_.path());
    auto r = relay({.lanes = 3});
    Events ev;
    auto h = start(*r, web.addr(), ev);
    ASSERT_TRUE(ev.wait<Event::Live>());
    ASSERT_TRUE(r->wait_for([&] { return r->lanes_accepted() == 3; }));
    // A second thread is needed because running curl blocks this one. It waits for more than 20
    // data frames on the lanes, so that the drop comes once the transfer is under way.
    std::thread dropper([&] {
        r->wait_for([&] { return r->lane_data_frames() > 20; });
        r->drop_lane();
    });
    auto e = ts::run({"/usr/bin/curl", "-sS", "--max-time", "60", "-o", (dir_ / "got.bin").string(),
                      r->public_url() + "/big.bin"},
                     {}, {}, std::chrono::seconds(90));
    dropper.join();
    auto got = ts::read_text(dir_ / "got.bin");
    // Both outcomes are allowed, since the transfer may finish before the drop takes effect. A
    // success must be the whole file. A failure must leave a true prefix: if a piece were missing
    // in the middle, the bytes after it would be shifted and the comparison with the prefix would
    // fail.
    if (e.status == 0) {
        EXPECT_EQ(ts::sha256_hex(got), ts::sha256_hex(big));
    } else {
        EXPECT_LT(got.size(), big.size());
        EXPECT_EQ(got, big.substr(0, got.size()));
    }
    ASSERT_TRUE(ev.wait<Event::Reconnecting>());
    // The lane count is cumulative: three from the first connection and three from the second make
    // 6.
    EXPECT_TRUE(r->wait_for([&] { return r->hellos().size() == 2 && r->lanes_accepted() == 6; }));
    h.stop();
    expect_threads_back();
}

TEST_F(ShareTunnel, CloseWithReconnectComesBackThenARefusalEndsIt) {
    auto r = relay();
    // The script goes by the number of the hello, from 0: the first gets a live share and then a
    // close that asks for a reconnect, and any later one is refused.
    r->on_hello([&](int n, const Msg::Hello&) -> std::vector<Msg> {
        auto live = r->live();
        // The first label of this host, "myapp", is the name the second hello has to carry.
        live.url = "https://myapp.share.test";
        if (n == 0) return {live, Msg::Close{true, "the edge restarts"}};
        return {Msg::Refused{"this link was closed by its owner"}};
    });
    fs::create_directories(dir_ / "shares");
    auto traffic = share::TrafficFile::start(share::traffic_path(dir_ / "shares"));
    Events ev;
    // No visitor comes in this test, so the target needs no server behind it.
    auto h = start(*r, "127.0.0.1:9", ev, traffic);
    auto ended = ev.wait<Event::Ended>();
    ASSERT_TRUE(ended);
    // The refusal ends the share from within, so the test waits for it here instead of calling
    // stop().
    h.wait();
    EXPECT_EQ(ended->reason, "this link was closed by its owner");
    EXPECT_TRUE(ended->error);
    // There is no second "live": the refusal answers the second hello, so the share goes from
    // connecting straight to its end.
    EXPECT_EQ(ev.kinds(), "connecting live reconnecting connecting ended");
    auto rc = ev.wait<Event::Reconnecting>();
    EXPECT_EQ(rc->reason, "the edge restarts");
    EXPECT_GE(rc->delay.count(), 450);
    EXPECT_LE(rc->delay.count(), 950);
    // The second hello announces the name the relay gave.
    ASSERT_EQ(r->hellos().size(), 2u);
    EXPECT_EQ(r->hellos()[1].name, "myapp");
    EXPECT_FALSE(fs::exists(traffic->path()));
    expect_threads_back();
}

TEST_F(ShareTunnel, ARelayOfAnotherProtocolEndsTheShare) {
    // The relay agrees on no application protocol in the TLS handshake. The client must treat that
    // as final and end the share, not try again.
    auto r = relay({.alpn = ""});
    Events ev;
    auto h = start(*r, "127.0.0.1:9", ev);
    auto ended = ev.wait<Event::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "127.0.0.1 isn't a Zarv Share server");
    EXPECT_TRUE(ended->error);
    // The token travels in the hello, so no hello means that this server was not given it.
    EXPECT_TRUE(r->hellos().empty());
}

TEST_F(ShareTunnel, AnUnreachableTargetResetsTheStreamAndSaysSoOnce) {
    auto r = relay();
    Events ev;
    // The port was just released, so connecting to it is refused at once instead of timing out.
    auto h = start(*r, fmt::format("127.0.0.1:{}", free_port()), ev);
    ASSERT_TRUE(ev.wait<Event::Live>());
    for (std::uint32_t id = 1; id <= 5; ++id) {
        r->send(Msg::Open{id, ""});
        r->send(Msg::Data{id, "GET /x HTTP/1.1\r\n\r\n"});
    }
    ASSERT_TRUE(r->wait_for([&] {
        int resets = 0;
        // received() returns the messages so far, so each poll counts again from zero.
        for (auto& m : r->received()) resets += m.get<Msg::Reset>() != nullptr;
        return resets == 5;
    }));
    auto notice = ev.wait<Event::Notice>();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->text.starts_with("nothing is answering on 127.0.0.1:")) << notice->text;
    // Status 0 marks a request that got no response.
    EXPECT_TRUE(ev.wait<Event::Request>([](const Event::Request& q) { return q.path == "/x" && q.status == 0; }));
    // Five streams failed by now, yet the notice appears once.
    EXPECT_EQ(ev.count<Event::Notice>(), 1);
}

// A relay that misbehaves in each of these ways leaves the client's threads and memory bounded,
// and the share alive (or reconnecting).
TEST_F(ShareTunnel, DuplicateOpensEndTheOldStreamsWithoutAFrame) {
    Sink sink;
    auto r = relay();
    Events ev;
    auto h = start(*r, sink.addr(), ev);
    ASSERT_TRUE(ev.wait<Event::Live>());
    // Each open reuses id 5 and so replaces the stream before it.
    for (int i = 0; i < 200; ++i) r->send(Msg::Open{5, ""});
    ASSERT_TRUE(r->round_trip());
    // One stream stands (two threads); the replaced ones wind down.
    EXPECT_TRUE(r->wait_for([&] { return ts::thread_count() <= base_threads_ + 12; }))
        << ts::thread_count() << " threads";
    // A Reset names only the id. One sent for a replaced stream would be taken for the stream that
    // now holds the id, so the old ones have to end silently.
    for (auto& m : r->received()) EXPECT_EQ(m.get<Msg::Reset>(), nullptr);
    r->send(Msg::Reset{5});
    ASSERT_TRUE(r->round_trip());
    h.stop();
    expect_threads_back();
}

TEST_F(ShareTunnel, DataPastTheCreditResetsTheStreamInsteadOfPilingUp) {
    Sink sink;
    auto r = relay();
    Events ev;
    auto h = start(*r, sink.addr(), ev);
    ASSERT_TRUE(ev.wait<Event::Live>());
    r->send(Msg::Open{7, ""});
    const std::size_t before = ts::resident_bytes();
    // One round of 32 pieces is 1,024,000 bytes and 64 rounds are 65,536,000, which is about twice
    // the growth allowed below. A client that kept it all would fail the memory check.
    const std::string piece(32000, 'x');
    for (int mib = 0; mib < 64; ++mib) {
        for (int i = 0; i < 32; ++i) r->send(Msg::Data{7, piece});
        ASSERT_TRUE(r->round_trip());  // keeps the stand-in's own backlog small
    }
    bool reset = false;
    for (auto& m : r->received())
        if (auto* x = m.get<Msg::Reset>(); x && x->id == 7) reset = true;
    EXPECT_TRUE(reset);
    EXPECT_LT(ts::resident_bytes(), before + (32u << 20));
    // Only the stream pays for the excess; the connection stays up.
    EXPECT_EQ(ev.count<Event::Reconnecting>(), 0);
    h.stop();
    expect_threads_back();
}

// A relay that grants the widest window, opens every stream it may and sends to a service that never
// reads: the client holds no more than its own bounds and resets the streams past them.
TEST_F(ShareTunnel, AWideWindowDoesNotLetStalledStreamsHoldMoreThanTheBounds) {
    NarrowSink sink;
    ts::StandInRelay::Options o;
    // The largest value the field can hold takes the relay's credit out of play, so that only the
    // client's own limits can stop the data.
    o.window = 0xffffffff;
    auto r = relay(o);
    Events ev;
    auto h = start(*r, sink.addr(), ev);
    ASSERT_TRUE(ev.wait<Event::Live>());
    const std::size_t before = ts::resident_bytes();
    // Exactly as many streams as the client allows, so no open is turned away and each reset below
    // is due to the data.
    const auto n = std::uint32_t(share::max_streams);
    for (std::uint32_t id = 1; id <= n; ++id) r->send(Msg::Open{id, ""});
    ASSERT_TRUE(r->round_trip());
    // 1.28 MB for each stream, past a stream's bound, and 328 MB in all.
    const std::string piece(32000, 'x');
    std::size_t most = 0;
    for (int round = 0; round < 40; ++round) {
        for (std::uint32_t id = 1; id <= n; ++id) r->send(Msg::Data{id, piece});
        ASSERT_TRUE(r->round_trip());
        // Sampled after each round, because the streams are reset along the way and the amount at
        // the end would miss the peak.
        most = std::max(most, share::buffered());
    }
    // A set counts each stream once, so a size of n means that every stream was reset.
    std::set<std::uint32_t> reset;
    for (auto& m : r->received())
        if (auto* x = m.get<Msg::Reset>()) reset.insert(x->id);
    EXPECT_EQ(reset.size(), n);
    EXPECT_LE(most, share::buffer_cap);
    EXPECT_LT(ts::resident_bytes(), before + 2 * share::buffer_cap);
    EXPECT_EQ(ev.count<Event::Reconnecting>(), 0);
    h.stop();
    expect_threads_back();
    // The counter is shared by the whole process, so bytes left in it would count against later
    // shares. It is polled because the stream threads finish after stop() has returned.
    EXPECT_TRUE(ts::eventually([] { return share::buffered() == 0; }));
}

TEST_F(ShareTunnel, RepeatedLivesStartAtMostFifteenLanes) {
    auto r = relay();
    Events ev;
    auto h = start(*r, "127.0.0.1:9", ev);
    ASSERT_TRUE(ev.wait<Event::Live>());
    auto live = r->live();
    live.lanes = 15;
    live.lane_token = "lane-token";
    // If each of the 40 messages started its own 15 lanes, there would be 600.
    for (int i = 0; i < 40; ++i) r->send(live);
    ASSERT_TRUE(r->round_trip());
    ASSERT_TRUE(r->wait_for([&] { return r->lanes_accepted() == 15; }));
    // Reaching 15 doesn't show that no more are coming; the pause gives surplus lanes time to say
    // hello.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(r->lane_hellos(), 15);
    // A reader per lane, a writer per lane and one for the main connection, the share thread.
    EXPECT_LE(ts::thread_count(), base_threads_ + 4 + 15 + 16 + 1 + 2 * 17);
    h.stop();
    expect_threads_back();
}

TEST_F(ShareTunnel, AHugeFrameLengthEndsTheConnectionNotTheMemory) {
    auto r = relay();
    Events ev;
    auto h = start(*r, "127.0.0.1:9", ev);
    ASSERT_TRUE(ev.wait<Event::Live>());
    const std::size_t before = ts::resident_bytes();
    // The explicit length is needed because the first byte is zero: built from the bare literal,
    // the string would be empty.
    std::string header("\x00\xe1\xf5\x05\x05\x00", 6);  // 100,000,000 bytes of Data to follow
    // Only 1 MiB follows the header, so the client has to reject the frame by its announced
    // length, without waiting for the rest or reserving room for it.
    r->send_raw(header + std::string(1 << 20, 'x'));
    auto rc = ev.wait<Event::Reconnecting>();
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->reason, "bad frame from the edge: frame of 100000000 bytes is too large");
    EXPECT_TRUE(r->wait_for([&] { return r->hellos().size() == 2; }));
    EXPECT_LT(ts::resident_bytes(), before + (16u << 20));
    h.stop();
}

TEST_F(ShareTunnel, StreamsPerConnectionAreCapped) {
    Sink sink;
    auto r = relay();
    Events ev;
    auto h = start(*r, sink.addr(), ev);
    ASSERT_TRUE(ev.wait<Event::Live>());
    // Each open past the cap must be answered with one Reset, while the streams already open stay.
    for (std::uint32_t id = 1; id <= 300; ++id) r->send(Msg::Open{id, ""});
    ASSERT_TRUE(r->round_trip());
    int resets = 0;
    for (auto& m : r->received()) resets += m.get<Msg::Reset>() != nullptr;
    EXPECT_EQ(resets, 300 - int(share::max_streams));
    EXPECT_LE(ts::thread_count(), base_threads_ + 8 + 2 * int(share::max_streams));
    h.stop();
    expect_threads_back();
}

TEST_F(ShareTunnel, StartTakesTheSavedSettingsAndNeedsASignIn) {
    auto r = relay();
    // The settings file is placed in the test's own folder, where none exists, so that the
    // settings of whoever runs the test don't count.
    ts::EnvGuard config("ZARV_SHARE_CONFIG", (dir_ / "share.json").string());
    ts::EnvGuard server("ZARV_SHARE_SERVER", r->server());
    {
        // The missing token is limited to this block. start() must then fail directly, before
        // there is a share to report events.
        ts::EnvGuard token("ZARV_SHARE_TOKEN", std::nullopt);
        auto h = share::start({"127.0.0.1:9", "", "127.0.0.1:9"}, std::nullopt, "zarv 0.1.17", [](const Event&) {});
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message, "not signed in; run `zarv share login`");
    }
    ts::EnvGuard token("ZARV_SHARE_TOKEN", "env-token");
    Events ev;
    auto h = share::start({"127.0.0.1:9", "", "127.0.0.1:9"}, "MyApp", "zarv 0.1.17", ev.callback());
    ASSERT_TRUE(h) << h.error().message;
    ASSERT_TRUE(ev.wait<Event::Live>());
    auto hello = r->hellos().at(0);
    EXPECT_EQ(hello.token, "env-token");
    // The name goes out as typed, capitals included.
    EXPECT_EQ(hello.name, "MyApp");
    EXPECT_EQ(hello.client, "zarv 0.1.17");
    // This event came before Live, so wait() finds it in the record at once.
    EXPECT_EQ(ev.wait<Event::Connecting>()->server, "127.0.0.1");
    h->stop();
}

TEST_F(ShareTunnel, DialSpeaksTlsWithOneProtocolAndTheServersName) {
    auto r = relay();
    share::Server s{"127.0.0.1", r->port()};
    auto link = share::dial(s, "zarv-share/1");
    ASSERT_TRUE(link) << link.error().message;
    EXPECT_EQ((*link)->alpn(), "zarv-share/1");
    ASSERT_TRUE((*link)->write_all(zarv::share_proto::encode(Msg::LaneHello{"lane-token"})));
    // A read may bring fewer bytes than the frame has, so they add up here until the 6 bytes of
    // the answer are complete.
    std::string plain;
    while (plain.size() < 6) {
        auto more = (*link)->read(plain);
        ASSERT_TRUE(more && *more);
    }
    EXPECT_EQ(plain, zarv::share_proto::encode(Msg::LaneAccepted{}));
    // The certificate is for 127.0.0.1, not for a name.
    ts::EnvGuard connect("ZARV_SHARE_CONNECT", r->server());
    // This dial reaches the same relay, so only the name to be verified differs from the first
    // one. The error must therefore speak of the certificate, not of a failed connection.
    auto wrong = share::dial({"localhost", r->port()}, "zarv-share/1");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("certificate"), std::string::npos) << wrong.error().message;
}

TEST(ShareTunnelUnits, Backoff) {
    struct Case {
        std::uint32_t attempt;
        long lo, hi;
    };
    // The bounds fit a base of 500 ms that doubles with each attempt and is multiplied by 0.5 to
    // 1.499. Attempt 5 gives 500 * 32 = 16000, so 8000 to 23984. Attempt 6 would give 32000 but is
    // held at 30000, so 15000 to 44970. Attempt 40 must stay there too and not overflow. The delay
    // is random, hence 200 draws for each case.
    for (auto c : std::vector<Case>{{0, 250, 750}, {5, 8000, 23984}, {6, 15000, 44970}, {40, 15000, 44970}})
        for (int i = 0; i < 200; ++i) {
            auto d = share::backoff(c.attempt).count();
            EXPECT_GE(d, c.lo) << c.attempt;
            EXPECT_LE(d, c.hi) << c.attempt;
        }
}

TEST(ShareTunnelUnits, RequestAndStatusLines) {
    using share::parse_request_line, share::parse_status_line;
    EXPECT_EQ(parse_request_line("GET /a?b HTTP/1.1\r\nHost: x\r\n"), (std::pair<std::string, std::string>{"GET", "/a?b"}));
    // An empty path is accepted, and a bare line feed ends the line as well.
    EXPECT_EQ(parse_request_line("GET  HTTP/1.1\n"), (std::pair<std::string, std::string>{"GET", ""}));
    // Refused in turn: a space inside the path, a lower-case method, a line without its end, a
    // protocol without a version, and bytes that aren't HTTP at all.
    for (std::string_view bad : {"GET /a b HTTP/1.1\r\n", "get / HTTP/1.1\r\n", "GET / HTTP/1.1", "GET / HTTP\r\n",
                                 "\x16\x03\x01 binary\r\n"})
        EXPECT_FALSE(parse_request_line(bad)) << bad;
    // The line comes to 8,216 bytes, which is over the length the parser accepts.
    std::string long_line = "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n";
    EXPECT_FALSE(parse_request_line(long_line));
    EXPECT_EQ(parse_status_line("HTTP/1.1 404 Not Found\r\n"), 404);
    EXPECT_EQ(parse_status_line("HTTP/1.0 200\r\n"), 200);
    // A status has exactly three digits; the first three of a longer number must not be taken for
    // one.
    EXPECT_FALSE(parse_status_line("HTTP/1.1 2000 OK\r\n"));
    EXPECT_FALSE(parse_status_line("HTTP/2 200 OK\r\n"));
}

TEST(ShareTunnelUnits, LeastLoadedLane) {
    // Lane 1 carries 100, so the choice moves on to lane 2 and not back to lane 0, which is just
    // as idle. With equal loads, as in the next line, lane 1 itself is taken.
    EXPECT_EQ(share::Lanes::choose({0, 100, 0}, 1), 2u);
    EXPECT_EQ(share::Lanes::choose({0, 0, 0}, 1), 1u);
}

TEST(ShareTunnelUnits, PruneRemovesOnlyFilesOfGoneProcesses) {
    ts::TempDir dir;
    ts::Child sleeper({"/bin/sleep", "60"}, {}, dir.path());
    // A file older than the process that holds its id is removed, so the sleeper has to have
    // started clearly before its file is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ts::Child done({"/bin/true"}, {}, dir.path());
    // Waiting for the child to end makes its id one of a gone process.
    ASSERT_TRUE(done.wait(std::chrono::seconds(10)));
    ts::write_file(dir / fmt::format("{}.json", sleeper.pid()), "{}");
    ts::write_file(dir / fmt::format("{}.json", ::getpid()), "{}");
    ts::write_file(dir / fmt::format("{}.json", done.pid()), "{}");
    ts::write_file(dir / fmt::format("{}.tmp", done.pid()), "{}");
    ts::write_file(dir / "notes.json", "{}");
    // A file older than the process now holding its id was another process's.
    ts::write_file(dir / "1.json", "{}");
    // Process 1 is always running, so only the age can condemn this file; 30 years puts it well
    // before the process started.
    fs::last_write_time(dir / "1.json", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
    share::prune_traffic(dir.path());
    auto left = ts::names(dir.path());
    std::vector<std::string> want = {fmt::format("{}.json", sleeper.pid()), fmt::format("{}.json", ::getpid()),
                                     "notes.json"};
    std::sort(want.begin(), want.end());
    // The children's logs go to the same folder, so other kinds of files are left out of the
    // comparison.
    std::erase_if(left, [](const std::string& n) { return !n.ends_with(".json") && !n.ends_with(".tmp"); });
    EXPECT_EQ(left, want);
}

}  // namespace
