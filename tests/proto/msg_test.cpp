// Every message kind against wire bytes written out from the protocol's tables by hand, with
// a small byte builder of the test's own (not the codec's writers).
#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "proto/proto.hpp"

namespace zp = zarv_proto;

namespace {

struct W {
    std::string b;
    W& u8(unsigned v) {
        b.push_back(static_cast<char>(v));
        return *this;
    }
    W& le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    W& u16(std::uint16_t v) { return le(v, 2); }
    W& u32(std::uint32_t v) { return le(v, 4); }
    W& u64(std::uint64_t v) { return le(v, 8); }
    W& raw(std::string_view s) {
        b += s;
        return *this;
    }
    W& str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
    W& list(std::initializer_list<std::string_view> l) {
        u32(static_cast<std::uint32_t>(l.size()));
        for (auto s : l) str(s);
        return *this;
    }
    W& ip(unsigned a, unsigned b2, unsigned c, unsigned d) { return u8(a).u8(b2).u8(c).u8(d); }
    W& entry(std::string_view name, std::uint32_t mode, std::uint64_t size, std::int64_t mtime,
             std::uint32_t nsec, std::uint64_t ino) {
        return str(name).u32(mode).u64(size).u64(static_cast<std::uint64_t>(mtime)).u32(nsec).u64(ino);
    }
    std::size_t size() const { return b.size(); }
};

std::string framed(std::uint16_t kind, std::string_view payload) {
    W w;
    w.u32(static_cast<std::uint32_t>(payload.size() + 2)).u16(kind).raw(payload);
    return w.b;
}

// Storage for the strings and lists the sample messages borrow.
std::deque<std::string>& storage() {
    static std::deque<std::string> s;
    return s;
}

zp::StrList L(std::initializer_list<std::string_view> items) {
    std::vector<std::string_view> v(items);
    return zp::StrList::of(storage().emplace_back(), v);
}

std::string_view S(std::string s) { return storage().emplace_back(std::move(s)); }

struct Row {
    std::uint16_t kind;
    zp::Msg msg;
    std::string payload;
    std::size_t required;  // payload bytes before the optional trailing fields
};

const zp::FsEntry sample_entry{"file.txt", 0100644, 1234, -5, 999, 77};
W& put_sample_entry(W& w) { return w.entry("file.txt", 0100644, 1234, -5, 999, 77); }

const zp::Limits sample_limits{1ull << 30, 50000, 100000, 256, 512, 64ull << 20};
W& put_sample_limits(W& w) { return w.u64(1ull << 30).u64(50000).u32(100000).u32(256).u32(512).u64(64ull << 20); }

std::vector<Row> rows() {
    std::vector<Row> r;
    auto add = [&](std::uint16_t kind, zp::Msg m, W w, std::size_t required = std::size_t(-1)) {
        std::size_t req = required == std::size_t(-1) ? w.size() : required;
        r.push_back({kind, std::move(m), std::move(w.b), req});
    };

    add(1, zp::Hello{.protocol = 3, .init_start_ns = 11, .ready_ns = 22, .mem_total_kib = 33, .mem_available_kib = 44},
        W().u16(3).u64(11).u64(22).u64(33).u64(44));
    add(2, zp::Ping{7}, W().u64(7));
    add(3, zp::Pong{8}, W().u64(8));
    add(4, zp::Shutdown{}, W());
    add(5, zp::Error{"no such container: x"}, W().raw("no such container: x"), 0);
    add(6, zp::StatsRequest{}, W());
    add(7, zp::Stats{1, 2, 3, 4, 5, 6, 7}, W().u64(1).u64(2).u64(3).u64(4).u64(5).u64(6).u64(7), 32);
    add(8, zp::LayerQuery{"sha256:ab"}, W().str("sha256:ab"));
    add(9, zp::LayerStatus{true}, W().u8(1));
    add(10, zp::LayerBegin{.digest = "sha256:ab", .media_type = "application/x", .size = 99},
        W().str("sha256:ab").str("application/x").u64(99));
    add(11, zp::LayerStored{.unpacked_bytes = 5, .elapsed_ns = 6}, W().u64(5).u64(6));
    {
        zp::RunSpec s;
        s.id = "c1";
        s.layers = L({"l1", "l2"});
        s.argv = L({"sh", "-c", "echo hi"});
        s.env = L({"A=1"});
        s.cwd = "/w";
        s.user = "1000:1000";
        s.hostname = "box";
        s.flags = zp::run_flag::tty | zp::run_flag::init;
        s.net = {.bridge = "br0", .ip = {10, 0, 0, 5}, .prefix = 24, .gateway = {10, 0, 0, 1},
                 .extra_hosts = L({"10.0.0.9\thost"}), .dns_names = L({"web"}), .opts = L({"mtu\t1400"})};
        s.mounts = L({"bind\t/a\t/b"});
        s.limits = sample_limits;
        s.caps = 0x1FFFFFFFFFull;
        s.opts = L({"sysctl\tnet.x\t1"});
        W w;
        w.str("c1").list({"l1", "l2"}).list({"sh", "-c", "echo hi"}).list({"A=1"}).str("/w").str("1000:1000")
            .str("box").u32(0x10004).str("br0").ip(10, 0, 0, 5).u8(24).ip(10, 0, 0, 1).list({"10.0.0.9\thost"})
            .list({"web"}).list({"bind\t/a\t/b"});
        put_sample_limits(w).u64(0x1FFFFFFFFFull);
        std::size_t req = w.size();
        w.list({"mtu\t1400"}).list({"sysctl\tnet.x\t1"});
        add(12, zp::Run{s}, w, req);
    }
    add(13, zp::Started{"c1", 42}, W().str("c1").u32(42));
    add(14, zp::Output{"c1", zp::Stream::Stderr, S(std::string("\0\xff", 2))}, W().str("c1").u8(2).str(std::string("\0\xff", 2)));
    {
        W w;
        w.str("c1").u32(0xFFFFFFFD).u64(10).u64(20);
        std::size_t req = w.size();
        w.u8(1);
        add(15, zp::Exited{.id = "c1", .code = -3, .setup_ns = 10, .run_ns = 20, .oom_killed = true}, w, req);
    }
    add(16, zp::Kill{"c1", 9}, W().str("c1").u32(9));
    add(17, zp::Remove{"c1"}, W().str("c1"));
    add(18, zp::SetTime{1700000000123456789ull}, W().u64(1700000000123456789ull));
    add(19, zp::Input{"c1", "abc"}, W().str("c1").str("abc"));
    add(20, zp::CloseStdin{"c1"}, W().str("c1"));
    add(21, zp::Resize{"c1", 24, 80}, W().str("c1").u16(24).u16(80));
    {
        zp::ExecSpec e{.container_id = "c1", .exec_id = "e1", .argv = L({"ls"}), .env = L({}), .cwd = "/",
                       .user = "", .flags = zp::run_flag::open_stdin, .caps = 5, .opts = L({"x"})};
        W w;
        w.str("c1").str("e1").list({"ls"}).list({}).str("/").str("").u32(8).u64(5);
        std::size_t req = w.size();
        w.list({"x"});
        add(22, zp::Exec{e}, w, req);
    }
    add(23, zp::Retain{L({"a", "b"})}, W().list({"a", "b"}));
    add(24, zp::FsStatRequest{"c1", "/etc"}, W().str("c1").str("/etc"));
    {
        W w;
        put_sample_entry(w);
        add(25, zp::FsStat{sample_entry}, w);
    }
    add(26, zp::FsListRequest{"c1", "/"}, W().str("c1").str("/"));
    {
        W entries;
        put_sample_entry(entries).entry("b", 040755, 0, 1, 2, 3);
        W w;
        w.u32(2).raw(entries.b);
        add(27, zp::FsList{2, S(entries.b)}, w);
    }
    add(28, zp::FsRead{"c1", "/f", 10, 20}, W().str("c1").str("/f").u64(10).u32(20));
    add(29, zp::FsData{"xyz"}, W().str("xyz"));
    add(30, zp::MemoryPressure{}, W());
    add(31, zp::RemoveVolume{"vol"}, W().str("vol"));
    add(32, zp::Copy{{.op = zp::copy_op::get, .id = "c1", .path = "/", .flags = 5, .layers = L({"l1"})}},
        W().u8(2).str("c1").str("/").u32(5).list({"l1"}));
    {
        W w;
        put_sample_entry(w).str("target");
        add(33, zp::CopyStat{sample_entry, "target"}, w);
    }
    add(34, zp::CopyDone{}, W());
    {
        W w;
        w.str("c1");
        put_sample_limits(w);
        add(35, zp::Update{"c1", sample_limits}, w);
    }
    add(36, zp::Freeze{"c1", true}, W().str("c1").u8(1));
    add(37, zp::StatsQuery{"c1"}, W().str("c1"));
    {
        zp::ContainerStats cs{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        W w;
        for (int i = 1; i <= 8; ++i) w.u64(i);
        w.u32(9).u32(10);
        for (int i = 11; i <= 16; ++i) w.u64(i);
        add(38, zp::ContainerStatsMsg{cs}, w);
    }
    add(39, zp::TopQuery{"c1"}, W().str("c1"));
    add(40, zp::Top{L({"PID CMD", "1 sh"})}, W().list({"PID CMD", "1 sh"}));
    {
        zp::NetSpec n{.bridge = "br1", .ip = {172, 18, 0, 2}, .prefix = 16, .gateway = {172, 18, 0, 1},
                      .extra_hosts = L({}), .dns_names = L({"db", "db.local"}), .opts = L({"alias\tx"})};
        W w;
        w.str("c1").str("eth1").str("br1").ip(172, 18, 0, 2).u8(16).ip(172, 18, 0, 1).list({}).list({"db", "db.local"});
        std::size_t req = w.size();
        w.list({"alias\tx"});
        add(41, zp::NetAttach{"c1", "eth1", n}, w, req);
    }
    add(42, zp::NetDetach{"c1", "eth1", "br1", {172, 18, 0, 2}}, W().str("c1").str("eth1").str("br1").ip(172, 18, 0, 2));
    add(43, zp::Ack{}, W());
    add(44, zp::InputConsumed{"c1", 4096}, W().str("c1").u32(4096));
    add(45, zp::Publish{.id = "p1", .udp = true, .host_ip = {127, 0, 0, 1}, .host_port = 8080, .to_ip = {10, 0, 0, 2}, .to_port = 80},
        W().str("p1").u32(1).raw(std::string("\x01\x00\x00\x7f", 4)).raw(std::string("\x90\x1f\x00\x00", 4))
            .raw(std::string("\x02\x00\x00\x0a", 4)).u32(80));
    add(46, zp::Unpublish{"p1"}, W().str("p1"));
    add(47, zp::ListenQuery{"c1"}, W().str("c1"));
    add(48, zp::Listening{L({"tcp 0.0.0.0:80"})}, W().list({"tcp 0.0.0.0:80"}));
    add(49, zp::Route{{10, 42, 0, 0}, 16, {192, 168, 5, 2}, true}, W().ip(10, 42, 0, 0).u8(16).ip(192, 168, 5, 2).u8(1));
    add(70, zp::UplinkQuery{}, W());
    add(71, zp::Uplink{{192, 168, 64, 2}, {192, 168, 64, 1}}, W().ip(192, 168, 64, 2).ip(192, 168, 64, 1));
    add(72, zp::RemoveBridge{"br1"}, W().str("br1"));
    add(73, zp::RetainLayers{L({"sha256:1"})}, W().list({"sha256:1"}));
    add(74, zp::StartFailed{"c1", "no such image"}, W().str("c1").raw("no such image"), 6);
    return r;
}

zp::DecodeError err_of(std::string_view frame) {
    auto d = zp::decode(frame);
    EXPECT_FALSE(d.has_value()) << (d ? zp::to_text(*d) : "");
    return d ? zp::DecodeError{} : d.error();
}

}  // namespace

TEST(ProtoMsg, TableCoversEveryAssignedKindOnce) {
    std::set<std::uint16_t> kinds;
    for (const auto& row : rows()) kinds.insert(row.kind);
    EXPECT_EQ(kinds.size(), rows().size());
    for (unsigned k = 0; k < 0x10000; ++k)
        EXPECT_EQ(zp::assigned(static_cast<std::uint16_t>(k)), kinds.count(static_cast<std::uint16_t>(k)) == 1) << k;
}

TEST(ProtoMsg, EveryKindEncodesToItsWireBytesAndDecodesBack) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(zp::to_text(row.msg));
        EXPECT_EQ(static_cast<std::uint16_t>(row.msg.kind()), row.kind);
        std::string buf;
        ASSERT_TRUE(row.msg.encode(buf).has_value());
        EXPECT_EQ(buf, framed(row.kind, row.payload));
        auto back = zp::decode(buf);
        ASSERT_TRUE(back.has_value()) << zp::to_text(back.error());
        EXPECT_TRUE(*back == row.msg) << zp::to_text(*back);
        EXPECT_EQ(back->kind(), row.msg.kind());
        EXPECT_NE(zp::to_text(*back).find(row.msg.name()), std::string::npos);
    }
}

TEST(ProtoMsg, ShortPayloadsAreTruncatedAndOptionalFieldsMayBeAbsent) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(zp::to_text(row.msg));
        for (std::size_t cut = 0; cut < row.required; ++cut)
            EXPECT_EQ(err_of(framed(row.kind, row.payload.substr(0, cut))), zp::DecodeError::truncated()) << cut;
        auto at_required = zp::decode(framed(row.kind, row.payload.substr(0, row.required)));
        EXPECT_TRUE(at_required.has_value()) << "required " << row.required;
    }
}

TEST(ProtoMsg, BytesAfterTheLastFieldAreIgnored) {
    for (const auto& row : rows()) {
        if (row.kind == 5 || row.kind == 74) continue;  // the text of Error and StartFailed takes the rest
        SCOPED_TRACE(zp::to_text(row.msg));
        std::string frame = framed(row.kind, row.payload + std::string(10, '\x07'));
        auto d = zp::decode(frame);
        ASSERT_TRUE(d.has_value());
        EXPECT_TRUE(*d == row.msg) << zp::to_text(*d);
    }
}

TEST(ProtoMsg, OptionalTrailingFields) {
    // Stats: 32 bytes give zeros; 44 bytes read mem_used_kib and ignore the 4 extra.
    W stats;
    stats.u64(1).u64(2).u64(3).u64(4);
    auto s32 = zp::decode(framed(7, stats.b));
    ASSERT_TRUE(s32.has_value());
    EXPECT_EQ(*s32->get<zp::Stats>(), (zp::Stats{1, 2, 3, 4, 0, 0, 0}));
    stats.u64(5).u32(6);
    auto s44 = zp::decode(framed(7, stats.b));
    ASSERT_TRUE(s44.has_value());
    EXPECT_EQ(*s44->get<zp::Stats>(), (zp::Stats{1, 2, 3, 4, 5, 0, 0}));

    // Exited: a missing trailing byte is false, any non-zero byte true.
    W exited;
    exited.str("c").u32(1).u64(2).u64(3);
    EXPECT_FALSE(zp::decode(framed(15, exited.b))->get<zp::Exited>()->oom_killed);
    exited.u8(2);
    EXPECT_TRUE(zp::decode(framed(15, exited.b))->get<zp::Exited>()->oom_killed);

    // Run: 1 to 3 bytes after caps are ignored; a count with nothing after it is truncated.
    W run;
    run.str("c").list({}).list({"sh"}).list({}).str("/").str("").str("h").u32(0).str("").ip(0, 0, 0, 0).u8(0)
        .ip(0, 0, 0, 0).list({}).list({}).list({});
    put_sample_limits(run).u64(3);
    for (int extra = 0; extra <= 3; ++extra) {
        std::string frame = framed(12, run.b + std::string(extra, '\x01'));
        auto d = zp::decode(frame);
        ASSERT_TRUE(d.has_value()) << extra;
        EXPECT_EQ(d->get<zp::Run>()->spec.net.opts.count, 0u);
        EXPECT_EQ(d->get<zp::Run>()->spec.opts.count, 0u);
    }
    EXPECT_EQ(err_of(framed(12, run.b + std::string("\x01\0\0\0", 4))), zp::DecodeError::truncated());
    // net.opts present, opts absent.
    std::string one_frame = framed(12, W(run).list({"a"}).b);
    auto one = zp::decode(one_frame);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->get<zp::Run>()->spec.net.opts.to_vector(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(one->get<zp::Run>()->spec.opts.count, 0u);
}

TEST(ProtoMsg, FieldReadingRules) {
    // Stream: 1 is Stdout, everything else Stderr.
    for (unsigned b : {0u, 1u, 2u, 7u, 255u}) {
        auto d = zp::decode(framed(14, W().str("c").u8(b).str("x").b));
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->get<zp::Output>()->stream, b == 1 ? zp::Stream::Stdout : zp::Stream::Stderr) << b;
    }
    // port32 keeps the low 16 bits; bool32 any non-zero value.
    std::string p_frame = framed(45, W().str("p").u32(0x100).u32(0x7F000001).u32(0x11F90).u32(0).u32(0x10050).b);
    auto p = zp::decode(p_frame);
    ASSERT_TRUE(p.has_value());
    const auto& pub = *p->get<zp::Publish>();
    EXPECT_TRUE(pub.udp);
    EXPECT_EQ(pub.host_port, 8080);
    EXPECT_EQ(pub.to_port, 80);
    EXPECT_EQ(pub.host_ip, (zp::Ip4{127, 0, 0, 1}));
    // bool8: any non-zero byte.
    EXPECT_TRUE(zp::decode(framed(9, W().u8(0x80).b))->get<zp::LayerStatus>()->present);
    EXPECT_FALSE(zp::decode(framed(9, W().u8(0).b))->get<zp::LayerStatus>()->present);
}

TEST(ProtoMsg, UnassignedKindsAreRefusedWhateverThePayload) {
    for (std::uint16_t k : {0, 50, 60, 69, 75, 1000, 65535}) {
        EXPECT_EQ(err_of(framed(k, "")), zp::DecodeError::unknown_kind(k));
        EXPECT_EQ(err_of(framed(k, std::string(40, 'x'))), zp::DecodeError::unknown_kind(k));
    }
}

TEST(ProtoMsg, BadUtf8InAnyTextField) {
    const std::string bad = "a\xC3(";  // a broken two-byte sequence
    struct Case {
        const char* what;
        std::uint16_t kind;
        std::string payload;
    };
    std::vector<Case> cases = {
        {"str", 13, W().str(bad).u32(1).b},
        {"text", 5, W().raw(bad).b},
        {"list element", 23, W().list({"ok", bad}).b},
        {"list element in a well-formed frame", 40, W().list({bad, "fine"}).b},
        {"entry name", 25, W().entry(bad, 0, 0, 0, 0, 0).b},
        {"fourth FsList entry", 27,
         W().u32(4).entry("a", 0, 0, 0, 0, 0).entry("b", 0, 0, 0, 0, 0).entry("c", 0, 0, 0, 0, 0).entry(bad, 0, 0, 0, 0, 0).b},
        {"surrogate", 17, W().str("\xED\xA0\x80").b},
        {"overlong", 17, W().str("\xC0\xAF").b},
    };
    for (const auto& c : cases) EXPECT_EQ(err_of(framed(c.kind, c.payload)), zp::DecodeError::bad_utf8()) << c.what;
    // Blobs are not checked.
    EXPECT_TRUE(zp::decode(framed(29, W().str(bad).b)).has_value());
}

TEST(ProtoMsg, CountsThatRunPastThePayload) {
    EXPECT_EQ(err_of(framed(23, W().u32(2).str("one").b)), zp::DecodeError::truncated());
    EXPECT_EQ(err_of(framed(17, W().u32(0xFFFFFFFF).raw("abc").b)), zp::DecodeError::truncated());
    EXPECT_EQ(err_of(framed(23, W().u32(0xFFFFFFFF).b)), zp::DecodeError::truncated());
    EXPECT_EQ(err_of(framed(27, W().u32(3).entry("a", 0, 0, 0, 0, 0).b)), zp::DecodeError::truncated());
    EXPECT_EQ(err_of(std::string("\x02\0\0\0\x04", 5)), zp::DecodeError::truncated());
    EXPECT_EQ(err_of(""), zp::DecodeError::truncated());
}

TEST(ProtoMsg, FsListEntries) {
    std::string empty_frame = framed(27, W().u32(0).b);
    auto empty = zp::decode(empty_frame);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->get<zp::FsList>()->each().empty());

    std::string two_frame = framed(27, W().u32(2).entry("a", 1, 2, 3, 4, 5).entry("b", 6, 7, -8, 9, 10).b);
    auto two = zp::decode(two_frame);
    ASSERT_TRUE(two.has_value());
    auto list = two->get<zp::FsList>()->each();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], (zp::FsEntry{"b", 6, 7, -8, 9, 10}));

    // A list built by hand whose count claims more than it holds yields what is complete.
    std::string raw = W().entry("a", 1, 2, 3, 4, 5).entry("b", 0, 0, 0, 0, 0).b;
    raw.resize(raw.size() - 3);
    EXPECT_EQ((zp::FsList{5, raw}.each().size()), 1u);
}

TEST(ProtoMsg, EncodeRunMatchesMsgEncode) {
    zp::RunFields f;
    f.id = "c1";
    f.layers = {"l1", "l2"};
    f.argv = {"sh", "-c", "echo hi"};
    f.env = {"A=1"};
    f.cwd = "/w";
    f.user = "1000:1000";
    f.hostname = "box";
    f.flags = zp::run_flag::tty | zp::run_flag::init;
    f.net = {"br0", {10, 0, 0, 5}, 24, {10, 0, 0, 1}, {"10.0.0.9\thost"}, {"web"}, {"mtu\t1400"}};
    f.mounts = {"bind\t/a\t/b"};
    f.limits = sample_limits;
    f.caps = 0x1FFFFFFFFFull;
    f.opts = {"sysctl\tnet.x\t1"};
    std::string owned;
    ASSERT_TRUE(zp::encode_run(owned, f).has_value());
    for (const auto& row : rows()) {
        if (row.kind != 12) continue;
        std::string borrowed;
        ASSERT_TRUE(row.msg.encode(borrowed).has_value());
        EXPECT_EQ(owned, borrowed);
    }
}

TEST(ProtoMsg, FramesAppendIndependently) {
    std::string buf = "prefix";
    ASSERT_TRUE(zp::Msg(zp::Ping{1}).encode(buf).has_value());
    ASSERT_TRUE(zp::Msg(zp::Remove{"abc"}).encode(buf).has_value());
    EXPECT_EQ(buf, "prefix" + framed(2, W().u64(1).b) + framed(17, W().str("abc").b));
}

TEST(ProtoMsg, OversizedFrameIsRefusedAndTheBufferKept) {
    std::string big(zp::max_payload - 10 + 1, 'x');  // Input: 4 + 2 ("c1") + 4 + data
    std::string buf = "keep";
    auto r = zp::Msg(zp::Input{"c1", big}).encode(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, util::Kind::invalid_input);
    EXPECT_EQ(buf, "keep");
    big.pop_back();  // exactly at the limit
    ASSERT_TRUE(zp::Msg(zp::Input{"c1", big}).encode(buf).has_value());
    EXPECT_EQ(buf.size(), 4 + 4 + zp::max_len);
    EXPECT_TRUE(zp::decode(std::string_view(buf).substr(4)).has_value());
}

TEST(ProtoMsg, DebugTextForms) {
    struct Case {
        zp::Msg msg;
        std::string text;
    };
    std::vector<Case> cases = {
        {zp::Shutdown{}, "Shutdown"},
        {zp::Ping{7}, "Ping(7)"},
        {zp::Error{"it \"broke\"\n"}, R"(Error("it \"broke\"\n"))"},
        {zp::Started{"c", 9}, R"(Started { id: "c", pid: 9 })"},
        {zp::Output{"c", zp::Stream::Stderr, "hi"}, R"(Output { id: "c", stream: Stderr, data: [104, 105] })"},
        {zp::Retain{L({"a", "b"})}, R"(Retain(["a", "b"]))"},
        {zp::Top{L({})}, "Top([])"},
        {zp::Route{{10, 42, 0, 0}, 16, {1, 2, 3, 4}, true},
         "Route { dst: [10, 42, 0, 0], prefix: 16, via: [1, 2, 3, 4], add: true }"},
        {zp::Hello{3, 1, 2, 3, 4},
         "Hello(Hello { protocol: 3, init_start_ns: 1, ready_ns: 2, mem_total_kib: 3, mem_available_kib: 4 })"},
        {zp::FsStat{{"f", 420, 1, -2, 3, 4}},
         R"(FsStat(FsEntry { name: "f", mode: 420, size: 1, mtime: -2, mtime_nsec: 3, ino: 4 }))"},
        {zp::Freeze{"c", false}, R"(Freeze { id: "c", frozen: false })"},
    };
    for (const auto& c : cases) EXPECT_EQ(zp::to_text(c.msg), c.text);
    EXPECT_EQ(fmt::format("expected Ack, got {}", zp::Msg(zp::Pong{5})), "expected Ack, got Pong(5)");

    // RunSpec prints its network part nested right after flags.
    zp::RunSpec s;
    s.id = "c";
    s.net.bridge = "br0";
    s.net.opts = L({"o"});
    std::string t = zp::to_text(zp::Msg(zp::Run{s}));
    EXPECT_EQ(t.rfind("Run(RunSpec { id: \"c\", layers: [], ", 0), 0u) << t;
    EXPECT_NE(t.find("flags: 0, net: NetSpec { bridge: \"br0\", ip: [0, 0, 0, 0], prefix: 0, gateway: [0, 0, 0, 0], "
                     "extra_hosts: [], dns_names: [], opts: [\"o\"] }, mounts: []"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("caps: 0, opts: [] })"), std::string::npos) << t;

    EXPECT_EQ(zp::kind_name(zp::Kind::InputConsumed), "InputConsumed");
    EXPECT_EQ(zp::kind_name(zp::Kind::ContainerStats), "ContainerStats");
    EXPECT_EQ(zp::kind_name(static_cast<zp::Kind>(50)), "");
}

// Whatever bytes arrive, decoding stays within the frame, and what decodes re-encodes to a
// frame that decodes to the same message.
TEST(ProtoMsg, MangledFramesDecodeSafely) {
    int decoded = 0;
    for (const auto& row : rows()) {
        std::string good = framed(row.kind, row.payload);
        for (std::size_t i = 4; i < good.size(); ++i) {
            for (unsigned char v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
                std::string bad = good;
                bad[i] = static_cast<char>(v);
                for (std::size_t cut : {bad.size(), i + 1}) {
                    std::string frame = bad.substr(0, cut);
                    auto d = zp::decode(frame);
                    if (!d) continue;
                    ++decoded;
                    (void)zp::to_text(*d);
                    std::string again;
                    ASSERT_TRUE(d->encode(again).has_value());
                    auto back = zp::decode(again);
                    ASSERT_TRUE(back.has_value()) << zp::to_text(*d);
                    EXPECT_TRUE(*back == *d) << zp::to_text(*d);
                }
            }
        }
    }
    EXPECT_GT(decoded, 0);
}
