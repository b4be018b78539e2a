// The guest link against a scripted agent on the other end of a socket pair.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/vmlink/vmlink.hpp"
#include "proto/proto.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"

namespace vl = zarv::daemon::vmlink;
namespace zp = zarv_proto;

namespace {

// Stands in for the virtual machine. A test steers it through has and running_polls and reads back
// what the link did from the other fields. They are atomic because the link may call in from a
// thread other than the one running the test.
struct FakeMachine : vl::Machine {
    std::atomic<bool> has{true};
    // Mutable because is_running() is const and still has to count down.
    mutable std::atomic<int> running_polls{-1};  // polls until it stops; -1 never
    std::atomic<int> force_stops{0};
    std::atomic<std::uint64_t> target{0};
    std::atomic<int> listens{0};

    bool has_machine() const override { return has; }
    // With running_polls at 3, three calls answer true and leave 2, 1 and 0. The fourth answers
    // false, and so does every later one, since 0 is not decremented. A negative value is left as
    // it is, so the machine keeps running.
    bool is_running() const override {
        int left = running_polls.load();
        if (left < 0) return true;
        if (left == 0) return false;
        running_polls = left - 1;
        return true;
    }
    void force_stop() override { ++force_stops; }
    // exchange() hands back the previous target, so the result holds a value even on the first
    // call, when it is 0.
    std::optional<std::uint64_t> set_memory_target(std::uint64_t bytes) override { return target.exchange(bytes); }
    // Port 1 is refused before the counter moves, so listens counts successful calls alone. The
    // handler is dropped and no connection ever comes in.
    util::Result<void> listen(std::uint32_t port, zarv_vmm::apple::Handler) override {
        if (port == 1) return util::fail(util::Kind::addr_in_use, "port 1 taken");
        ++listens;
        return {};
    }
    zarv_vmm::apple::Connector connector() const override { return {}; }
};

// What the handler saw, copied out of the borrowed event.
struct Seen {
    // One of "output", "exited", "memory" or "closed", or "none" when next_event() got nothing
    // from the channel. Fields that don't belong to the kind keep their defaults.
    std::string kind;
    std::string id;
    std::string data;
    zp::Stream stream = zp::Stream::Stdout;
    std::int32_t code = 0;
    bool oom = false;
};

// Holds the agent's end of the socket pair and gives the other end to the link. The test plays the
// agent by hand: it reads requests with next_frame(), answers with send() or send_raw(), and looks
// at what reached the handler with next_event(). Calls that wait for a reply need the agent side
// on another thread, or both ends would wait for each other.
struct Harness {
    util::UniqueFd agent;
    std::shared_ptr<vl::VmLink> link;
    std::shared_ptr<util::Channel<Seen>> events = std::make_shared<util::Channel<Seen>>();
    std::shared_ptr<util::Channel<int>> closed = std::make_shared<util::Channel<int>>();
    // Borrowed: create() takes over the machine, so this pointer must not be used once the link is
    // gone.
    FakeMachine* machine = nullptr;

    Harness() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        agent.reset(fds[0]);
        auto m = std::make_unique<FakeMachine>();
        machine = m.get();
        // The handler captures its own references to the channels instead of the harness, so it
        // can run on the reader's thread without touching harness members.
        auto ev = events;
        auto cl = closed;
        auto made = vl::VmLink::create(std::move(m), util::UniqueFd(fds[1]), [ev, cl](const vl::LinkEvent& e) {
            Seen s;
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    // The id and data are copied into strings here because the event lends them
                    // for the length of the call, while the test reads Seen later on another
                    // thread.
                    if constexpr (std::is_same_v<T, vl::LinkEvent::Output>) {
                        s = {"output", std::string(v.id), std::string(v.data), v.stream};
                    } else if constexpr (std::is_same_v<T, vl::LinkEvent::Exited>) {
                        s.kind = "exited";
                        s.id = v.id;
                        s.code = v.code;
                        s.oom = v.oom_killed;
                    } else if constexpr (std::is_same_v<T, vl::LinkEvent::MemoryPressure>) {
                        s.kind = "memory";
                    } else {
                        s.kind = "closed";
                    }
                },
                e.value);
            // Read before the move below, which may leave s.kind empty.
            bool is_closed = s.kind == "closed";
            ev->send(std::move(s));
            // A second channel keeps this signal for the destructor. A test may already have taken
            // the "closed" event out of events, and waiting there again would hang.
            if (is_closed) cl->send(1);
        });
        EXPECT_TRUE(made.has_value());
        link = std::move(*made);
    }

    // Drops the link and waits for its reader to finish with the handler.
    ~Harness() {
        // Order matters: dropping the link is what brings on the closing event, so waiting first
        // would block. If the link ended earlier in the test, the signal is already in the channel
        // and recv() returns at once.
        link.reset();
        closed->recv();
    }

    // The next frame from the link, raw.
    std::string next_frame() {
        // Blocks until a whole frame is in. The framing stays in the result, so it can be decoded
        // or compared byte for byte with encoded().
        std::string buf;
        auto r = zp::read_frame(agent.get(), buf);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return buf;
    }
    void send(const zp::Msg& m) {
        std::string buf;
        // A failed ASSERT returns from this helper alone: nothing is sent, and the calling test
        // goes on.
        ASSERT_TRUE(m.encode(buf).has_value());
        send_raw(buf);
    }
    void send_raw(std::string_view bytes) { ASSERT_TRUE(util::write_all(agent.get(), bytes).has_value()); }

    // "none" equals no kind a test expects, so an ended channel shows up as a failed comparison.
    Seen next_event() { return events->recv().value_or(Seen{"none"}); }

    // Whether the link has written anything the agent has not read.
    bool agent_has_unread() {
        // A timeout of 0 makes this a snapshot that doesn't wait. It proves that nothing was sent
        // only after the link call in question has returned.
        pollfd p{agent.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }
};

// HOME in a fresh folder for the length of a test that logs, removed afterwards.
struct TempHome {
    std::string dir;
    // Empty when HOME was not set at all, so the destructor can tell that apart from a HOME set to
    // an empty string and unset it again.
    std::optional<std::string> old;
    TempHome() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zarv-vmlink-XXXXXX";
        dir = ::mkdtemp(tmpl);
        if (const char* h = std::getenv("HOME")) old = h;
        ::setenv("HOME", dir.c_str(), 1);
    }
    ~TempHome() {
        if (old) ::setenv("HOME", old->c_str(), 1);
        else ::unsetenv("HOME");
        // The error_code overload reports failure instead of throwing, which a destructor must not
        // let happen.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Frames any payload under any kind number without checking that the two fit. That is how tests
// produce bodies which encoding a Msg would not give them.
std::string raw_frame(std::uint16_t kind, std::string_view payload) {
    std::string out;
    // The payload has to go in between begin_frame() and end_frame(), and the returned offset
    // tells end_frame() where this frame starts.
    std::size_t start = zp::begin_frame(out);
    out += payload;
    EXPECT_TRUE(zp::end_frame(out, start, kind).has_value());
    return out;
}

std::string encoded(const zp::Msg& m) {
    std::string buf;
    EXPECT_TRUE(m.encode(buf).has_value());
    return buf;
}

// Lowest byte first: 0xFFFFD becomes FD FF 0F 00. Building the length by hand allows values that
// end_frame() would not write.
std::string len_field(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

}  // namespace

// Eight clients make 1000 requests each, and every reply is built from its request. Thread 3 at i
// = 5 asks for path "/5" at offset 35 and must get "t3//5/35", so a reply handed to the wrong
// waiter is noticed even when all calls succeed.
TEST(VmLink, ConcurrentRequestersEachGetTheirOwnReply) {
    constexpr int threads = 8, per_thread = 1000;
    TempHome home;  // the broken event frames are logged
    // Declared after home and so destroyed before it: the harness waits for the link's reader to
    // finish while HOME still points to the temporary folder.
    Harness h;
    std::atomic<int> outputs_sent{0};
    std::thread agent([&] {
        for (int n = 0; n < threads * per_thread; ++n) {
            std::string f = h.next_frame();
            auto m = zp::decode(f);
            ASSERT_TRUE(m.has_value());
            const auto* rd = m->get<zp::FsRead>();
            ASSERT_NE(rd, nullptr);
            // Events, stray credit and broken event frames between replies must not take a
            // waiter's place.
            if (n % 3 == 0) {
                h.send(zp::Output{"c1", zp::Stream::Stdout, "tick"});
                ++outputs_sent;
            }
            // The four intervals overlap in changing combinations, and at n = 0 all of them apply,
            // so the first reply already comes behind four other frames.
            if (n % 7 == 0) h.send_raw(raw_frame(14, "\x05"));
            if (n % 11 == 0) h.send(zp::InputConsumed{"nobody", 10});
            // The explicit count of 6 keeps the zero bytes; without it the string would end after
            // the first byte.
            if (n % 13 == 0) h.send_raw(raw_frame(15, std::string("\x02\0\0\0c1", 6)));
            std::string reply = fmt::format("{}/{}/{}", rd->id, rd->path, rd->offset);
            h.send(zp::FsData{reply});
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> wrong{0}, failed{0};
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            std::string id = fmt::format("t{}", t);
            for (int i = 0; i < per_thread; ++i) {
                std::string path = fmt::format("/{}", i);
                auto r = h.link->call<vl::Reply::FsData>(zp::FsRead{id, path, std::uint64_t(i * 7), 10});
                // Counted instead of asserted: leaving the loop early would keep the agent waiting
                // for the rest of its 8000 frames, and the join below would hang.
                if (!r) {
                    ++failed;
                    continue;
                }
                if (r->bytes != fmt::format("{}/{}/{}", id, path, i * 7)) ++wrong;
            }
        });
    }
    for (auto& c : clients) c.join();
    agent.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    // Dropping the link makes "closed" the last event, which ends the loop below. Without it
    // next_event() would block after the last output.
    h.link.reset();
    int outputs = 0;
    for (;;) {
        Seen s = h.next_event();
        if (s.kind == "closed") break;
        // The broken frames and the stray credit must not show up here. Only the ticks may, 2667
        // of them for n from 0 to 7999.
        EXPECT_EQ(s.kind, "output");
        EXPECT_EQ(s.data, "tick");
        ++outputs;
    }
    EXPECT_EQ(outputs, outputs_sent.load());
}

// Runs and execs are answered as each is done, by id: a late answer holds back no other, and an
// ordered request made meanwhile gets its own reply at once.
TEST(VmLink, RunsAreAnsweredByIdInTheOrderTheyFinish) {
    constexpr int n = 8;
    TempHome home;  // the broken answer is logged
    Harness h;
    std::thread agent([&] {
        std::vector<std::string> runs;
        // Nine frames are collected before any start is answered: eight from the threads and the
        // stats request. Stats gets its reply as soon as it is read, while the starts are held
        // back.
        while (runs.size() < std::size_t(n) + 1) {
            std::string f = h.next_frame();
            auto m = zp::decode(f);
            ASSERT_TRUE(m.has_value());
            if (m->get<zp::StatsRequest>()) {
                h.send(zp::Stats{1, 2, 3, 4, 5, 6, 7});
                // An empty entry counts the stats request towards the nine; the answering loop
                // skips it.
                runs.push_back("");
            } else if (const auto* r = m->get<zp::Run>()) {
                runs.emplace_back(r->spec.id);
            } else if (const auto* x = m->get<zp::Exec>()) {
                runs.emplace_back(x->spec.exec_id);
            }
        }
        h.send_raw(raw_frame(13, "\x05"));  // a broken Started takes nobody's answer
        // Answers go out in the reverse of the order of arrival, so matching them by position
        // would give nearly every caller a wrong pid.
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            if (it->empty()) continue;
            // r0 is refused; the others get a pid made from their id, so r3 must see 103.
            if (*it == "r0") h.send(zp::StartFailed{"r0", "no such command"});
            else h.send(zp::Started{*it, std::uint32_t(std::stoi(it->substr(1)) + 100)});
        }
    });
    // Each thread writes its own element, and the test reads them after the joins, so no lock is
    // needed.
    std::vector<std::string> got(n);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
        ts.emplace_back([&, i] {
            std::string id = fmt::format("r{}", i);
            util::Result<std::uint32_t> pid = 0;
            // The last id goes out as an exec inside container r1. Its answer is matched by
            // exec_id, not by the container's id, and shares the Started reply with runs.
            if (i == n - 1) {
                zp::ExecSpec x;
                x.container_id = "r1";
                x.exec_id = id;
                auto r = vl::expect<vl::Reply::Started>(h.link->request_for(id, zp::Exec{x}));
                pid = r ? util::Result<std::uint32_t>(r->pid) : std::unexpected(r.error());
            } else {
                zp::RunFields spec;
                spec.id = id;
                spec.argv = {"sh"};
                pid = h.link->run(spec);
            }
            got[i] = pid ? std::to_string(*pid) : pid.error().message;
        });
    // This request is one of the nine frames the agent waits for, so no start is answered until it
    // has been sent.
    auto stats = h.link->stats();
    EXPECT_TRUE(stats.has_value());
    for (auto& t : ts) t.join();
    agent.join();
    EXPECT_EQ(got[0], "no such command");
    // The refused run must not leave an input window behind.
    EXPECT_FALSE(h.link->windows().credit("r0").has_value());
    for (int i = 1; i < n; ++i) EXPECT_EQ(got[i], std::to_string(100 + i)) << i;
}

// The agent withholds credit until the window is used up, then returns it chunk by chunk. The
// writer has to stop exactly at the limit and still deliver all 10 MiB in order.
TEST(VmLink, InputCreditHoldsWithASlowConsumer) {
    Harness h;
    constexpr std::size_t total = 10 * 1024 * 1024;
    std::string data(total, '\0');
    // The bytes vary with their position (0 at i = 0, 1 at i = 1, 102 at i = 100), so data lost or
    // shifted inside a chunk shows in the final comparison.
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<char>((i * 131) >> 7);
    // No run() has opened a window here, and input for an id without one is dropped with a success
    // result.
    h.link->windows().open("c1");

    std::string received;
    // Bytes received and not yet credited back, and the highest value that reached.
    std::uint64_t outstanding = 0, most = 0;
    std::thread agent([&] {
        while (received.size() < total) {
            std::string f = h.next_frame();
            auto m = zp::decode(f);
            ASSERT_TRUE(m.has_value());
            const auto* in = m->get<zp::Input>();
            ASSERT_NE(in, nullptr);
            ASSERT_EQ(in->id, "c1");
            ASSERT_LE(in->data.size(), vl::VmLink::input_chunk);
            received += in->data;
            outstanding += in->data.size();
            most = std::max(most, outstanding);
            ASSERT_LE(outstanding, vl::Windows::full_credit);
            // Give credit back only once the window is full, one chunk at a time.
            if (outstanding == vl::Windows::full_credit) {
                h.send(zp::InputConsumed{"c1", 65536});
                outstanding -= 65536;
            }
        }
    });
    auto r = h.link->input("c1", data);
    agent.join();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The peak has to equal the window: a lower one would mean the writer held back credit it had.
    EXPECT_EQ(most, vl::Windows::full_credit);
    // A plain comparison keeps a mismatch from printing 10 MiB of data twice.
    EXPECT_TRUE(received == data);
}

TEST(VmLink, ExitedClosesTheWindowAndReleasesABlockedWriter) {
    Harness h;
    h.link->windows().open("c1");
    std::size_t got = 0;
    std::thread agent([&] {
        // Once a full window has arrived, the writer has no credit left and more data to send. The
        // exit sent next is then the one thing that can release it.
        while (got < vl::Windows::full_credit) {
            std::string f = h.next_frame();
            got += zp::decode(f)->get<zp::Input>()->data.size();
        }
        h.send(zp::Exited{.id = "c1", .code = 137, .setup_ns = 1, .run_ns = 2, .oom_killed = true});
    });
    auto r = h.link->input("c1", std::string(5 * 1024 * 1024, 'x'));
    agent.join();
    // Input to a container that has exited counts as success, although the rest of the 5 MiB was
    // not delivered. Compare the end of the link, which is an error for a blocked writer.
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(got, vl::Windows::full_credit);
    Seen s = h.next_event();
    EXPECT_EQ(s.kind, "exited");
    EXPECT_EQ(s.id, "c1");
    EXPECT_EQ(s.code, 137);
    EXPECT_TRUE(s.oom);
    EXPECT_FALSE(h.link->windows().credit("c1").has_value());
    EXPECT_FALSE(h.agent_has_unread());  // the rest of the input was dropped
}

TEST(VmLink, EndOfLinkAnswersEveryWaiterAndEveryLaterRequester) {
    Harness h;
    constexpr int waiting = 8;
    h.link->windows().open("c1");
    std::vector<std::thread> clients;
    // One slot per client, sized up front so that the threads never resize the vector they write
    // to.
    std::vector<util::Result<vl::Reply>> results(waiting);
    for (int i = 0; i < waiting; ++i)
        clients.emplace_back([&, i] { results[i] = h.link->request(zp::Msg(zp::TopQuery{"c"})); });
    util::Result<void> blocked_input;
    std::thread writer([&] { blocked_input = h.link->input("c1", std::string(5 * 1024 * 1024, 'i')); });

    // Every request and a full window of input reach the agent, which answers nothing.
    int queries = 0;
    std::size_t input = 0;
    // Requests and input share the stream and arrive mixed, so both counts are kept in one loop.
    // Closing before both are complete would let some callers start after the end and leave the
    // waiting case untested.
    while (queries < waiting || input < vl::Windows::full_credit) {
        std::string f = h.next_frame();
        auto m = zp::decode(f);
        ASSERT_TRUE(m.has_value());
        if (m->get<zp::TopQuery>()) ++queries;
        else input += m->get<zp::Input>()->data.size();
    }
    // Closing the agent's end is the only signal the link gets; it must release the eight waiters
    // and the writer that is out of credit.
    h.agent.reset();
    for (auto& c : clients) c.join();
    writer.join();
    for (const auto& r : results) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "the VM stopped");
        EXPECT_EQ(r.error().kind, util::Kind::other);
    }
    ASSERT_FALSE(blocked_input.has_value());
    EXPECT_EQ(blocked_input.error().message, "the VM stopped");
    EXPECT_EQ(h.next_event().kind, "closed");
    EXPECT_TRUE(h.link->windows().closed());

    // Requests and input made after the end get the same error as those that were waiting, instead
    // of blocking for a reply.
    auto late = h.link->stats();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, "the VM stopped");
    auto late_input = h.link->input("c1", "more");
    ASSERT_FALSE(late_input.has_value());
    EXPECT_EQ(late_input.error().message, "the VM stopped");
}

// A length that can't be right leaves no way to find the next frame, so it ends the whole link. A
// bad body inside a well-formed frame costs just its own request, as the table of answers in the
// next test shows.
TEST(VmLink, BadLengthEndsTheLinkAndLaterRequestsFailAtOnce) {
    for (std::uint32_t bad : {0u, 1u, 0xFFFFDu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        Harness h;
        util::Result<zp::Stats> waiting;
        std::thread client([&] { waiting = h.link->stats(); });
        // Waits until the client's request is on the wire, so that it is already waiting when the
        // bad length arrives.
        h.next_frame();
        std::string bytes = len_field(bad);
        // More bytes follow the length, yet the link must end and not search them for another
        // frame.
        bytes.append(16, 'x');
        h.send_raw(bytes);
        client.join();
        ASSERT_FALSE(waiting.has_value());
        EXPECT_EQ(waiting.error().message, "the VM stopped");
        EXPECT_EQ(h.next_event().kind, "closed");
        // The stream is still open, but nobody would ever read a reply from it.
        auto late = h.link->freeze("c1", true);
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error().message, "the VM stopped");
        // The late request was refused before anything was written.
        EXPECT_FALSE(h.agent_has_unread());
    }
}

// One link serves the whole table, so each case also proves that the bad answer before it used up
// one request and left the following replies in step.
TEST(VmLink, WhatTheAgentAnswersAndWhatTheRequesterSees) {
    struct Case {
        const char* what;
        std::string answer;  // one or more frames; only the last is a reply
        std::string error;   // empty: the stats come through
    };
    std::vector<Case> cases = {
        {"stats", encoded(zp::Stats{1, 2, 3, 4, 5, 6, 7}), ""},
        {"agent error", encoded(zp::Error{"no such container: x"}), "no such container: x"},
        {"another kind", encoded(zp::Ack{}), "expected Stats, got Ack"},
        {"another kind with values", encoded(zp::LayerStatus{true}), "expected Stats, got LayerStatus(true)"},
        {"hello", encoded(zp::Hello{3, 1, 2, 3, 4}),
         "unexpected message from guest: Hello(Hello { protocol: 3, init_start_ns: 1, ready_ns: 2, mem_total_kib: 3, "
         "mem_available_kib: 4 })"},
        {"ping", encoded(zp::Ping{9}), "unexpected message from guest: Ping(9)"},
        {"host-only kind", encoded(zp::Remove{"c"}), "unexpected message from guest: Remove { id: \"c\" }"},
        {"truncated reply", raw_frame(7, "abc"), "bad frame from guest: Truncated"},
        {"unknown kind", raw_frame(60, ""), "bad frame from guest: UnknownKind(60)"},
        {"bad utf-8", raw_frame(5, "\xff"), "bad frame from guest: BadUtf8"},
        {"events first", encoded(zp::MemoryPressure{}) + raw_frame(44, "\x01") + encoded(zp::Stats{9, 9, 9, 9, 0, 0, 0}), ""},
    };
    Harness h;
    std::thread agent([&] {
        for (const auto& c : cases) {
            // One request read per case keeps the agent at the same table entry as the requester.
            h.next_frame();
            h.send_raw(c.answer);
        }
    });
    for (const auto& c : cases) {
        auto r = h.link->stats();
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error().message, c.error) << c.what;
            EXPECT_EQ(r.error().kind, util::Kind::other);
        }
    }
    agent.join();
    // This comes from the last case. As the first event seen, it also shows that none of the
    // rejected replies before it was passed to the handler.
    EXPECT_EQ(h.next_event().kind, "memory");
}

TEST(VmLink, RunOpensTheWindowAndClosesItOnFailure) {
    Harness h;
    zp::RunFields spec;
    spec.id = "c1";
    spec.argv = {"sh"};
    spec.net.bridge = "br0";
    spec.net.ip = {10, 0, 0, 2};
    // Kept as raw bytes, to be compared at the end with what encode_run() produces.
    std::string sent_run;
    std::thread agent([&] {
        sent_run = h.next_frame();
        h.send(zp::Started{"c1", 42});
        h.next_frame();
        // An answer for no one waiting, then the one for this run.
        h.send(zp::StartFailed{"c9", "not asked for"});
        h.send(zp::StartFailed{"c3", "image layer missing"});
    });
    auto pid = h.link->run(spec);
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(*pid, 42u);
    // run() opened the window itself; the test made no call to open().
    EXPECT_EQ(h.link->windows().credit("c1"), vl::Windows::full_credit);

    spec.id = "c3";
    auto refused = h.link->run(spec);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "image layer missing");
    // The window of the refused run is gone again, so later input for c3 would be dropped.
    EXPECT_FALSE(h.link->windows().credit("c3").has_value());
    agent.join();

    std::string want;
    // The spec was changed to c3 for the second run, while the captured frame belongs to the
    // first. The id is put back before encoding the expected bytes.
    spec.id = "c1";
    ASSERT_TRUE(zp::encode_run(want, spec).has_value());
    EXPECT_EQ(sent_run, want);
}

TEST(VmLink, EventsGoToTheHandlerAndAStrayReplyIsDiscarded) {
    Harness h;
    h.link->windows().open("c1");
    h.send(zp::Ack{});  // nobody waits for it
    // The explicit length carries the zero byte in the middle; the data must arrive as three
    // bytes.
    h.send(zp::Output{"c1", zp::Stream::Stderr, std::string_view("a\0b", 3)});
    h.send(zp::MemoryPressure{});
    h.send(zp::Exited{.id = "c1", .code = -1, .setup_ns = 0, .run_ns = 0, .oom_killed = false});
    // Events are expected in the order the agent sent them, with no trace of the Ack.
    Seen out = h.next_event();
    EXPECT_EQ(out.kind, "output");
    EXPECT_EQ(out.stream, zp::Stream::Stderr);
    EXPECT_EQ(out.data, std::string("a\0b", 3));
    EXPECT_EQ(h.next_event().kind, "memory");
    Seen ex = h.next_event();
    EXPECT_EQ(ex.kind, "exited");
    EXPECT_EQ(ex.code, -1);
    EXPECT_FALSE(h.link->windows().credit("c1").has_value());

    std::thread agent([&] {
        h.next_frame();
        h.send(zp::Uplink{{192, 168, 64, 2}, {192, 168, 64, 1}});
    });
    // If the stray Ack had been kept, this request would receive it in place of the Uplink reply.
    auto up = h.link->call<vl::Reply::Uplink>(zp::UplinkQuery{});
    agent.join();
    ASSERT_TRUE(up.has_value()) << up.error().message;
    EXPECT_EQ(up->gateway, (zp::Ip4{192, 168, 64, 1}));
}

TEST(VmLink, AFailedWriteEndsTheLinkInsteadOfShiftingReplies) {
    Harness h;
    util::Result<zp::Stats> first;
    std::thread client([&] { first = h.link->stats(); });
    // The first request is on the wire and waiting before the socket is shut down for reading.
    h.next_frame();
    // The agent stops reading: the next write fails, while its replies could still arrive.
    ASSERT_EQ(::shutdown(h.agent.get(), SHUT_RD), 0);
    auto failed = h.link->freeze("c1", true);
    ASSERT_FALSE(failed.has_value());
    // The caller whose write failed sees the write's own error, while the one already waiting gets
    // the message for an ended link. Carrying on would be wrong: with a request lost in the
    // stream, later replies could go to the wrong callers.
    EXPECT_EQ(failed.error().kind, util::Kind::broken_pipe);
    client.join();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "the VM stopped");
    EXPECT_EQ(h.next_event().kind, "closed");
    auto later = h.link->stats();
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().message, "the VM stopped");
}

// Runs each operation once and compares the exact bytes it writes with the encoded message.
TEST(VmLink, OperationsWriteTheirMessages) {
    Harness h;
    struct Case {
        const char* what;
        std::function<util::Result<void>()> call;
        zp::Msg want;
        // True for operations that wait for an Ack. The others must return without one, since the
        // agent sends them nothing.
        bool reply;
    };
    // Storage for the string lists in the table, declared first so that it outlives the messages
    // built with it.
    std::string ids, digests;
    std::vector<Case> cases = {
        {"kill", [&] { return h.link->kill("c1", 9); }, zp::Kill{"c1", 9}, false},
        {"remove", [&] { return h.link->remove("c1"); }, zp::Remove{"c1"}, false},
        {"close_stdin", [&] { return h.link->close_stdin("e1"); }, zp::CloseStdin{"e1"}, false},
        {"resize", [&] { return h.link->resize("c1", 40, 120); }, zp::Resize{"c1", 40, 120}, false},
        {"unpublish", [&] { return h.link->unpublish("p1"); }, zp::Unpublish{"p1"}, false},
        {"retain", [&] { return h.link->retain({"a", "bb"}); },
         zp::Retain{zp::StrList::of(ids, std::vector<std::string>{"a", "bb"})}, false},
        {"retain_layers", [&] { return h.link->retain_layers({}); },
         zp::RetainLayers{zp::StrList::of(digests, std::vector<std::string>{})}, false},
        {"shutdown", [&] { h.link->shutdown(); return util::Result<void>{}; }, zp::Shutdown{}, false},
        {"freeze", [&] { return h.link->freeze("c1", false); }, zp::Freeze{"c1", false}, true},
        {"route", [&] { return h.link->route({10, 42, 0, 0}, {192, 168, 1, 9}, true); },
         zp::Route{{10, 42, 0, 0}, 16, {192, 168, 1, 9}, true}, true},
    };
    for (const auto& c : cases) {
        std::thread agent([&] {
            EXPECT_EQ(h.next_frame(), encoded(c.want)) << c.what;
            if (c.reply) h.send(zp::Ack{});
        });
        auto r = c.call();
        agent.join();
        EXPECT_TRUE(r.has_value()) << c.what;
    }
}

TEST(VmLink, InputWithoutDataOrWindowSendsNothing) {
    Harness h;
    h.link->windows().open("c1");
    EXPECT_TRUE(h.link->input("c1", "").has_value());
    // An id without a window is not an error: the data is dropped and the caller sees success.
    EXPECT_TRUE(h.link->input("no-window", "data").has_value());
    EXPECT_FALSE(h.agent_has_unread());
    // The empty input must not have used any credit either.
    EXPECT_EQ(h.link->windows().credit("c1"), vl::Windows::full_credit);
}

TEST(VmLink, OversizedRequestIsRefusedWithoutTakingAPlace) {
    Harness h;
    // The path alone is as long as the limit, so together with the id the request can't fit in a
    // frame.
    std::string huge(zp::max_len, 'p');
    auto r = h.link->request(zp::Msg(zp::FsStatRequest{"c1", huge}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, util::Kind::invalid_input);
    EXPECT_FALSE(h.agent_has_unread());
    std::thread agent([&] {
        h.next_frame();
        h.send(zp::FsStat{{"etc", 040755, 4096, 17, 5, 99}});
    });
    // Had the refused request kept a place among the waiters, it would take this reply and the
    // call would hang.
    auto st = h.link->call<vl::Reply::FsStat>(zp::FsStatRequest{"c1", "/etc"});
    agent.join();
    ASSERT_TRUE(st.has_value()) << st.error().message;
    // The message carries a sixth value, 99, which FileInfo does not keep.
    EXPECT_EQ(st->info, (vl::FileInfo{"etc", 040755, 4096, 17, 5}));
}

// The layer's bytes follow their LayerBegin frame without framing of their own. A frame from
// another requester in between would be read as part of the layer, so the writer is held from the
// request to the last byte.
TEST(VmLink, LayerUploadHoldsTheWriterForFrameAndBytes) {
    Harness h;
    const std::string blob(300000, 'L');
    std::thread agent([&] {
        std::string f = h.next_frame();
        auto m = zp::decode(f);
        ASSERT_TRUE(m.has_value());
        ASSERT_NE(m->get<zp::LayerBegin>(), nullptr);
        // The size announced in the frame is all that tells the agent where the raw bytes end.
        std::string bytes(m->get<zp::LayerBegin>()->size, '\0');
        ASSERT_TRUE(util::read_exact(h.agent.get(), bytes).has_value());
        EXPECT_TRUE(bytes == blob);
        h.send(zp::LayerStored{1, 2});
    });
    // Declared outside the block so that the wait for the reply begins after the writer has been
    // released, and other requesters are not held up by it.
    vl::VmLink::Pending pending;
    {
        auto w = h.link->writer();
        auto p = w.request(zp::Msg(zp::LayerBegin{"sha256:x", "application/gzip", blob.size()}));
        ASSERT_TRUE(p.has_value());
        pending = std::move(*p);
        auto& copy = w.copy_buffer();
        ASSERT_EQ(copy.size(), vl::VmLink::copy_buffer_size);
        for (std::size_t off = 0; off < blob.size(); off += copy.size()) {
            // The last piece is cut to what remains of the 300000 bytes; writing a full buffer
            // would send more than announced.
            std::size_t n = std::min(copy.size(), blob.size() - off);
            std::copy_n(blob.data() + off, n, copy.data());
            ASSERT_TRUE(w.write_raw(std::string_view(copy.data(), n)).has_value());
        }
    }
    auto stored = vl::expect<vl::Reply::LayerStored>(pending.wait());
    agent.join();
    EXPECT_TRUE(stored.has_value());
}

TEST(VmLink, FsListRepliesCarryEveryEntry) {
    Harness h;
    std::string entries;
    zp::put_entry(entries, {"a", 0100644, 1, 2, 3, 4});
    // The time before 1970, -6, checks that the sign survives. The entries are simply appended to
    // one string, and their number is sent beside it.
    zp::put_entry(entries, {"b", 040755, 5, -6, 7, 8});
    std::thread agent([&] {
        h.next_frame();
        h.send(zp::FsList{2, entries});
    });
    auto list = h.link->call<vl::Reply::FsList>(zp::FsListRequest{"c1", "/"});
    agent.join();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->entries.size(), 2u);
    EXPECT_EQ(list->entries[1], (vl::FileInfo{"b", 040755, 5, -6, 7}));
}

TEST(VmLinkWindows, CreditNeverExceedsTheFullWindow) {
    vl::Windows w;
    w.give("x", 100);  // no window: nothing happens
    EXPECT_FALSE(w.credit("x").has_value());
    w.open("x");
    EXPECT_EQ(w.take("x", 1000), vl::Windows::Take::granted);
    EXPECT_EQ(w.credit("x"), vl::Windows::full_credit - 1000);
    // Adding this to what is left would go far beyond the window, so the credit is capped at full.
    w.give("x", 0xFFFFFFFFu);
    EXPECT_EQ(w.credit("x"), vl::Windows::full_credit);
    // Taking exactly what is left is granted and brings the credit to 0.
    EXPECT_EQ(w.take("x", vl::Windows::full_credit), vl::Windows::Take::granted);
    w.open("x");  // reopening resets
    EXPECT_EQ(w.credit("x"), vl::Windows::full_credit);
    EXPECT_EQ(w.take("y", 1), vl::Windows::Take::no_window);
    w.close_all();
    // Closed is kept apart from no_window because input() treats them differently: a missing
    // window drops the data with success, a closed link is an error.
    EXPECT_EQ(w.take("x", 1), vl::Windows::Take::closed);
}

TEST(VmLinkMachine, WaitStoppedMemoryTargetAndListen) {
    {
        Harness h;
        // The machine reports running three times and then stops, so waiting succeeds without
        // force.
        h.machine->running_polls = 3;
        EXPECT_TRUE(h.link->wait_stopped());
        EXPECT_EQ(h.machine->force_stops.load(), 0);
    }
    {
        Harness h;
        // No machine counts as stopped even with no time to wait, although is_running() would
        // still answer true.
        h.machine->has = false;
        EXPECT_TRUE(h.link->wait_stopped(std::chrono::milliseconds(0)));
    }
    {
        Harness h;  // never stops
        // When the time is up the machine is forced to stop, once. The result is still false here,
        // because the fake goes on reporting that it runs.
        EXPECT_FALSE(h.link->wait_stopped(std::chrono::milliseconds(60)));
        EXPECT_EQ(h.machine->force_stops.load(), 1);
        h.link->set_memory_target(1ull << 31);
        EXPECT_EQ(h.machine->target.load(), 1ull << 31);
        EXPECT_TRUE(h.link->listen(1026, [](zarv_vmm::apple::VsockStream) {}).has_value());
        auto taken = h.link->listen(1, [](zarv_vmm::apple::VsockStream) {});
        ASSERT_FALSE(taken.has_value());
        EXPECT_EQ(taken.error().message, "port 1 taken");
        // Port 1026 alone was counted; the refusal of port 1 came back to the caller with its
        // message.
        EXPECT_EQ(h.machine->listens.load(), 1);
    }
}

// The text matters beyond debugging, since it ends up in the errors callers see, such as "expected
// Stats, got LayerStatus(true)". Strings are quoted and escaped, FsData prints its bytes as
// numbers ("AB" gives 65, 66), and a file mode appears in decimal, so 420 is octal 0644.
TEST(VmLinkText, ReplyDebugForms) {
    struct Case {
        vl::Reply reply;
        std::string text;
    };
    std::vector<Case> cases = {
        {{vl::Reply::Ack{}}, "Ack"},
        {{vl::Reply::LayerStored{}}, "LayerStored"},
        {{vl::Reply::Pong{}}, "Pong"},
        {{vl::Reply::LayerStatus{true}}, "LayerStatus(true)"},
        {{vl::Reply::Started{42}}, "Started(42)"},
        {{vl::Reply::Error{"x \"y\""}}, R"(Error("x \"y\""))"},
        {{vl::Reply::FsStat{{"f", 420, 1, 2, 3}}}, R"(FsStat(FileInfo { name: "f", mode: 420, size: 1, mtime: 2, mtime_nsec: 3 }))"},
        {{vl::Reply::FsData{"AB"}}, "FsData([65, 66])"},
        {{vl::Reply::Top{{"a", "b"}}}, R"(Top(["a", "b"]))"},
        {{vl::Reply::Listening{{}}}, "Listening([])"},
        {{vl::Reply::Uplink{{1, 2, 3, 4}, {5, 6, 7, 8}}}, "Uplink([1, 2, 3, 4], [5, 6, 7, 8])"},
        {{vl::Reply::Stats{{1, 2, 3, 4, 5, 6, 7}}},
         "Stats(Stats { uptime_ns: 1, mem_total_kib: 2, mem_available_kib: 3, agent_rss_kib: 4, mem_used_kib: 5, "
         "mem_stall: 6, oom_kills: 7 })"},
    };
    for (const auto& c : cases) EXPECT_EQ(vl::to_text(c.reply), c.text);
}

// The biggest read a request may ask for must fit in one frame and pass the reader's length check.
TEST(VmLink, TheLargestFrameGetsThrough) {
    Harness h;
    const std::string data(zp::max_fs_read, 'd');
    std::thread agent([&] {
        h.next_frame();
        h.send(zp::FsData{data});
    });
    auto r = h.link->call<vl::Reply::FsData>(zp::FsRead{"c1", "/big", 0, zp::max_fs_read});
    agent.join();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->bytes.size(), data.size());
}
