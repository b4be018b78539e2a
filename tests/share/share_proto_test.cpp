// The relay frame codec: the wire bytes of known frames, optional trailing fields, the decode
// errors, every kind round-tripping, and hostile bytes that must never fault the decoder.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "share_proto/share_proto.hpp"

namespace {

namespace sp = zarv::share_proto;
using Msg = sp::Msg;
using K = sp::DecodeError::Kind;

// The bytes are taken out by shifting, lowest first, so the expected frames don't depend on the
// machine's byte order: 65536 gives 00 00 01 00.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = char((v >> (8 * i)) & 0xFF);
    return s;
}
// A string on the wire is its length in bytes, not characters, followed by the bytes without a
// terminator.
std::string str(std::string_view s) { return le32(std::uint32_t(s.size())) + std::string(s); }
// A frame of `kind` around `payload`.
std::string frame(std::uint16_t kind, const std::string& payload) {
    // The length counts the two kind bytes and the payload but not its own four bytes, so an empty
    // payload gives 2. The kind follows, low byte first.
    return le32(std::uint32_t(payload.size() + 2)) + std::string{char(kind & 0xFF), char(kind >> 8)} + payload;
}

TEST(ShareProto, KnownBytes) {
    // The length is 0A, ten: two bytes of kind and two fields of four bytes, 7 and 65536. The
    // explicit 14 is needed because the literal contains zero bytes, at which the string would
    // otherwise end.
    EXPECT_EQ(sp::encode(Msg::Window{7, 65536}),
              std::string("\x0A\x00\x00\x00\x06\x00\x07\x00\x00\x00\x00\x00\x01\x00", 14));
    EXPECT_EQ(sp::encode(Msg::LaneAccepted{}), std::string("\x02\x00\x00\x00\x10\x00", 6));
    std::string data;
    // The header is written before its data and already includes their size, so the caller must
    // append exactly that many bytes, here three. The result has to equal what `encode` builds in
    // one go.
    sp::append_data_header(data, 9, 3);
    data += "abc";
    EXPECT_EQ(data, sp::encode(Msg::Data{9, "abc"}));
    std::string lane;
    sp::append_lane_data_header(lane, 9, 4, true, 2);
    lane += "xy";
    EXPECT_EQ(lane, sp::encode(Msg::LaneData{9, 4, true, "xy"}));
}

TEST(ShareProto, EveryKindRoundTrips) {
    Msg::Challenge ch;
    // The first and last bytes are set so that a copy that is shifted or too short shows up.
    ch.bytes[0] = 1, ch.bytes[31] = 2;
    Msg::Proof pr{"key", {}};
    pr.proof[5] = 9;
    std::vector<Msg> all = {
        Msg::Hello{1, "tok", "dev", "name", "localhost:3000", "zarv 0.1.17", 6, "mach", "host"},
        Msg::Live{"https://a.example", 10, UINT64_MAX, true, "x.example,y.example", 3, "lt", 4096},
        Msg::Refused{"no"}, Msg::Open{3, "visitor"}, Msg::Data{3, std::string("\0\xff", 2)}, Msg::Window{3, 9},
        Msg::End{3}, Msg::Reset{4}, Msg::Ping{42}, Msg::Pong{43}, Msg::Notice{"héllo"}, Msg::Close{true, "bye"},
        ch, pr, Msg::LaneHello{"lt"}, Msg::LaneAccepted{}, Msg::LaneData{3, 7, true, "zz"},
    };
    // The kinds run from 1 to 17 with one message for each, so a new kind needs an entry above and
    // a new count here.
    ASSERT_EQ(all.size(), 17u);
    std::string buf;
    for (auto& m : all) m.encode(buf);  // several frames in one buffer
    std::size_t pos = 0;
    for (auto& m : all) {
        // `frame_len` gives the length field, which leaves out its own four bytes; adding them
        // gives the whole frame and the step to the next.
        std::uint32_t n = sp::frame_len(std::string_view(buf).substr(pos));
        auto d = sp::decode(std::string_view(buf).substr(pos, n + 4));
        ASSERT_TRUE(d) << "kind " << m.kind() << ": " << d.error().text();
        EXPECT_EQ(*d, m) << "kind " << m.kind();
        pos += n + 4;
    }
    // Ending exactly at the end shows that no encoder wrote more or less than its length field
    // says.
    EXPECT_EQ(pos, buf.size());
}

TEST(ShareProto, OptionalTrailingFields) {
    // A hello that stops after its five strings, before the capabilities, must still decode, with
    // zero and empty text for what is absent.
    std::string hello_base = std::string("\x01\x00", 2) + str("t") + str("d") + str("n") + str("g") + str("c");
    auto h = sp::decode(frame(1, hello_base));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->get<Msg::Hello>()->capabilities, 0u);
    EXPECT_EQ(h->get<Msg::Hello>()->machine, "");
    EXPECT_EQ(h->get<Msg::Hello>()->host, "");
    // Two bytes begin the four-byte capabilities field without finishing it. Only a field that is
    // absent altogether gets its default.
    EXPECT_EQ(sp::decode(frame(1, hello_base + "\x07\x00")).error().kind, K::Truncated);

    // The eight ff bytes are the largest 64-bit number, and the final 01 is the warning flag, the
    // last field that has to be there.
    std::string live_base = str("https://x.example") + le32(5) + std::string(8, '\xff') + "\x01";
    auto l = sp::decode(frame(2, live_base));
    ASSERT_TRUE(l);
    auto* live = l->get<Msg::Live>();
    EXPECT_EQ(live->rate, 5u);
    EXPECT_EQ(live->remaining, UINT64_MAX);
    EXPECT_TRUE(live->warning);
    EXPECT_EQ(live->domains, "");
    EXPECT_EQ(live->lanes, 0u);
    EXPECT_EQ(live->lane_token, "");
    EXPECT_EQ(live->window, 0u);
    // A field that starts but is cut short is an error.
    EXPECT_EQ(sp::decode(frame(2, live_base + str("d") + "\x01")).error().kind, K::Truncated);
}

TEST(ShareProto, EdgeCases) {
    // A case with neither `want` nor `error` only has to decode; its message isn't compared.
    struct Case {
        std::string frame;
        std::optional<Msg> want;
        std::optional<std::string> error;  // its text
    };
    // A flag byte of 2 counts as true, and bytes after the last known field are ignored, as in the
    // 40 given to kind 13, which needs 32; 31 are too few. In kind 2 the string claims ten bytes
    // and has three. The last frame has length 1, too short for the two-byte kind.
    std::vector<Case> cases = {
        {frame(12, "\x02" "bye"), Msg::Close{true, "bye"}, {}},
        {frame(4, le32(5)), Msg::Open{5, ""}, {}},
        {frame(5, le32(5)), Msg::Data{5, ""}, {}},
        {frame(16, "extra"), Msg::LaneAccepted{}, {}},
        {frame(13, std::string(40, '\x01')), std::nullopt, {}},
        {frame(0, ""), {}, "unknown frame kind 0"},
        {frame(18, "abc"), {}, "unknown frame kind 18"},
        {frame(2, le32(10) + "abc"), {}, "truncated frame"},
        {frame(3, "\xff\xfe"), {}, "string is not UTF-8"},
        {frame(11, "\xed\xa0\x80"), {}, "string is not UTF-8"},  // a surrogate
        {frame(6, le32(1)), {}, "truncated frame"},
        {frame(13, std::string(31, 'x')), {}, "truncated frame"},
        {frame(14, str("k") + std::string(31, 'x')), {}, "truncated frame"},
        {frame(17, std::string(8, 'x')), {}, "truncated frame"},
        {frame(12, ""), {}, "truncated frame"},
        {std::string("\x01\x00\x00\x00\x05", 5), {}, "truncated frame"},
    };
    for (auto& c : cases) {
        auto d = sp::decode(c.frame);
        if (c.error) {
            ASSERT_FALSE(d) << *c.error;
            EXPECT_EQ(d.error().text(), *c.error);
        } else {
            ASSERT_TRUE(d) << d.error().text();
            if (c.want) {
                EXPECT_EQ(*d, *c.want);
            }
        }
    }
    // None of the frames above gives this error, so its text is checked on a value made by hand.
    EXPECT_EQ((sp::DecodeError{K::TooLarge, 1}.text()), "frame of 1 bytes is too large");
}

// Hostile input: random kinds and payloads, cut and corrupted valid frames, lengths that lie. The
// decoder must answer each with a message or a decode error; run under AddressSanitizer, any read
// past the input shows.
TEST(ShareProto, HostileBytesNeverFault) {
    // The seed is fixed, so a failing round comes up again on the next run.
    std::mt19937_64 rng(20261227);
    std::vector<std::string> seeds;
    for (auto& m : std::vector<Msg>{Msg::Hello{1, "t", "d", "n", "g", "c", 6, "m", "h"},
                                    Msg::Live{"u", 1, 2, true, "d", 3, "t", 4}, Msg::Proof{"k", {}},
                                    Msg::LaneData{1, 2, false, "x"}, Msg::Close{false, "r"}, Msg::Open{1, "o"}})
        seeds.push_back(sp::encode(m));
    std::size_t decoded = 0, failed = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string f;
        if (round % 2 == 0) {
            std::size_t n = rng() % 64;
            // Kinds 0 to 19 cover the known ones and a few unknown ones.
            f = frame(std::uint16_t(rng() % 20), std::string(n, '\0'));
            // The first six bytes, length and kind, stay valid so that the random bytes reach the
            // field decoders and aren't all turned away at the header.
            for (std::size_t i = 6; i < f.size(); ++i) f[i] = char(rng());
            // Lengths that point far past the bytes.
            if (rng() % 4 == 0 && f.size() >= 10) std::memcpy(f.data() + 6, le32(std::uint32_t(rng())).data(), 4);
        } else {
            f = seeds[rng() % seeds.size()];
            // The new size runs from 6 to the full length: for a 14-byte frame, the remainder by 9
            // is 0 to 8, giving 6 to 14. The length field isn't adjusted, so a cut frame claims
            // more than it has.
            f.resize(6 + rng() % (f.size() - 5));
            for (int k = rng() % 4; k > 0; --k)
                if (f.size() > 6) f[6 + rng() % (f.size() - 6)] = char(rng());
        }
        // The decoder sees exactly the frame's bytes, in a buffer of their own size.
        std::vector<char> exact(f.begin(), f.end());
        auto d = sp::decode(std::string_view(exact.data(), exact.size()));
        (d ? decoded : failed)++;
    }
    // Both counts must be above zero, or a decoder that refused or accepted everything would pass.
    EXPECT_GT(decoded, 0u);
    EXPECT_GT(failed, 0u);
}

TEST(ShareProto, ReaderMovesPastABadString) {
    // The bad string's length is still right, so the reader can step over its bytes and find the
    // next string in place.
    std::string p = str("\xff") + str("ok");
    sp::Reader r(p);
    EXPECT_EQ(r.str().error().kind, K::BadUtf8);
    EXPECT_EQ(*r.str(), "ok");
    EXPECT_TRUE(r.at_end());
    // At the end of the input the optional reads give their defaults, not errors.
    EXPECT_EQ(*r.opt_str(), "");
    EXPECT_EQ(*r.opt_u32(), 0u);
    // Two bytes can't hold the four-byte length, so the read fails before there is any text to
    // check, and the error must carry 4.
    sp::Reader short_len(std::string_view("\x01\x00", 2));
    auto e = short_len.str();
    EXPECT_EQ(e.error(), (sp::DecodeError{K::Truncated, 4}));
}

}  // namespace
