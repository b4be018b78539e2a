#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "proto/proto.hpp"
#include "support/net.hpp"
#include "util/fd.hpp"

namespace zp = zarv_proto;

namespace {

std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

using Pair = testing_support::SocketPair;

}  // namespace

TEST(ProtoCodec, DecodeErrorTextForms) {
    EXPECT_EQ(zp::to_text(zp::DecodeError::too_large(1048573)), "TooLarge(1048573)");
    EXPECT_EQ(zp::to_text(zp::DecodeError::unknown_kind(50)), "UnknownKind(50)");
    EXPECT_EQ(zp::to_text(zp::DecodeError::truncated()), "Truncated");
    EXPECT_EQ(fmt::format("bad frame from guest: {}", zp::DecodeError::bad_utf8()), "bad frame from guest: BadUtf8");
}

TEST(ProtoCodec, LengthBounds) {
    for (std::uint32_t bad : {0u, 1u, 0xFFFFDu, 0xFFFFFFFFu}) {
        auto r = zp::check_len(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), zp::DecodeError::too_large(bad));
    }
    for (std::uint32_t good : {2u, 3u, 0xFFFFCu}) EXPECT_TRUE(zp::check_len(good).has_value()) << good;
}

TEST(ProtoCodec, ReadFrameRefusesBadLengthsWithInvalidData) {
    for (std::uint32_t bad : {0u, 1u, 0xFFFFDu}) {
        Pair p;
        ASSERT_TRUE(util::write_all(p.a.get(), le32(bad) + "\x04\x00").has_value());
        std::string buf;
        auto r = zp::read_frame(p.b.get(), buf);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, util::Kind::invalid_data);
        EXPECT_EQ(r.error().message, fmt::format("TooLarge({})", bad));
    }
}

TEST(ProtoCodec, ReadFrameReadsWholeFramesBackToBackIncludingTheLargest) {
    Pair p;
    std::string big(zp::max_payload - 10, 'z');  // the largest Input for id "c1"
    std::string out;
    ASSERT_TRUE(zp::Msg(zp::Shutdown{}).encode(out).has_value());
    ASSERT_TRUE(zp::Msg(zp::Input{"c1", big}).encode(out).has_value());
    ASSERT_TRUE(zp::Msg(zp::Ack{}).encode(out).has_value());
    std::thread writer([&] {
        EXPECT_TRUE(util::write_all(p.a.get(), out).has_value());
        p.a.reset();
    });
    std::string buf;
    ASSERT_TRUE(zp::read_frame(p.b.get(), buf).has_value());
    EXPECT_EQ(zp::decode(buf)->kind(), zp::Kind::Shutdown);
    ASSERT_TRUE(zp::read_frame(p.b.get(), buf).has_value());
    EXPECT_EQ(buf.size(), 4 + zp::max_len);
    auto in = zp::decode(buf);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->get<zp::Input>()->data.size(), big.size());
    ASSERT_TRUE(zp::read_frame(p.b.get(), buf).has_value());
    EXPECT_EQ(zp::decode(buf)->kind(), zp::Kind::Ack);
    auto end = zp::read_frame(p.b.get(), buf);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, util::Kind::unexpected_eof);
    writer.join();
}

TEST(ProtoCodec, ExactlySixBytes) {
    EXPECT_EQ(zp::decode(std::string("\x02\0\0\0\x04\0", 6))->kind(), zp::Kind::Shutdown);
    auto layer_query = zp::decode(std::string("\x02\0\0\0\x08\0", 6));
    ASSERT_FALSE(layer_query.has_value());
    EXPECT_EQ(layer_query.error(), zp::DecodeError::truncated());
}

TEST(ProtoCodec, AddressEncodings) {
    std::string num, ord;
    zp::put_ip4num(num, {10, 0, 0, 1});
    zp::put_ip4(ord, {10, 0, 0, 1});
    EXPECT_EQ(num, std::string("\x01\x00\x00\x0A", 4));
    EXPECT_EQ(ord, std::string("\x0A\x00\x00\x01", 4));
    std::string both = num + ord;
    zp::Reader r(both);
    EXPECT_EQ(*r.ip4num(), (zp::Ip4{10, 0, 0, 1}));
    EXPECT_EQ(*r.ip4(), (zp::Ip4{10, 0, 0, 1}));
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.u8().error(), zp::DecodeError::truncated());
}

TEST(ProtoCodec, EmptyStrAndListAreFourZeroBytes) {
    std::string s, l;
    zp::put_str(s, "");
    zp::put_list(l, std::vector<std::string>{});
    EXPECT_EQ(s, std::string(4, '\0'));
    EXPECT_EQ(l, std::string(4, '\0'));
}

TEST(ProtoCodec, OwnedAndEncodedListsGiveTheSameBytes) {
    std::vector<std::string> items = {"a", "", "ünï"};
    std::string storage, from_list, from_owned;
    zp::put_list(from_list, zp::StrList::of(storage, items));
    zp::put_list(from_owned, items);
    EXPECT_EQ(from_list, from_owned);
    zp::Reader r(from_list);
    auto back = r.list();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->to_vector(), items);
}

TEST(ProtoCodec, StrListIterationStopsQuietlyAtABadElement) {
    std::string storage;
    zp::StrList full = zp::StrList::of(storage, std::vector<std::string>{"one", "two", "three"});
    struct Case {
        const char* what;
        zp::StrList list;
        std::vector<std::string> want;
    };
    std::string bad = storage.substr(0, 7) + le32(2) + "\xC3(";
    std::vector<Case> cases = {
        {"whole", full, {"one", "two", "three"}},
        {"count larger than the span", {full.span, 7}, {"one", "two", "three"}},
        {"span cut inside the third", {full.span.substr(0, full.span.size() - 1), 3}, {"one", "two"}},
        {"span cut inside a length prefix", {full.span.substr(0, 9), 3}, {"one"}},
        {"count smaller than the span", {full.span, 1}, {"one"}},
        {"bad utf-8 second element", {bad, 2}, {"one"}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.list.to_vector(), c.want) << c.what;
}
