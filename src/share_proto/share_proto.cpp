/*
 * Turns relay messages into frames and back, without any input or output of its own. Encoding
 * appends to a caller's string: Msg::encode reserves the header, writes the fields of the held
 * kind, then fills in length and kind. Decoding takes one whole frame, picks a case by its kind
 * number and reads the fields in order through a Reader, whose first failed read ends the decode
 * with a DecodeError. The two sides share no table, so field order and kind numbers here must
 * agree with each other and with the order of Msg::Variant.
 */
#include "share_proto/share_proto.hpp"

#include <cstring>
#include <type_traits>

namespace zarv::share_proto {

namespace {

// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bits. The bytes 34 12 read as u16 give 0x34 | 0x12 << 8 = 0x1234.
template <class T>
T load_le(const char* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= T(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// T sets the width on the wire. Where a call lets it be deduced from a message field, changing
// that field's type changes the frame layout: a u16 version takes two bytes, a u64 remaining
// eight.
template <class T>
void put_le(std::string& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Overwrites bytes that already exist, unlike put_le, so the buffer must hold sizeof(T) bytes from
// p on.
template <class T>
void store_le(char* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// "ab" becomes 02 00 00 00 61 62. Nothing checks the text here, but Reader::str refuses it at the
// other end when it is not UTF-8.
void put_str(std::string& out, std::string_view s) {
    put_le<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// No length goes before the bytes, because both ends know there are 32.
void put_raw(std::string& out, const std::array<std::uint8_t, 32>& b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

// `need` is the full size of what was asked for, not the shortfall: a u32 with three bytes left
// reports 4.
std::unexpected<DecodeError> truncated(std::size_t need) {
    return std::unexpected(DecodeError{DecodeError::Kind::Truncated, need});
}

}  // namespace

std::string DecodeError::text() const {
    switch (kind) {
        case Kind::TooLarge: return "frame of " + std::to_string(value) + " bytes is too large";
        case Kind::BadKind: return "unknown frame kind " + std::to_string(value);
        case Kind::Truncated: return "truncated frame";
        case Kind::BadUtf8: return "string is not UTF-8";
    }
    // Reached only when kind holds a value outside the enum.
    return "truncated frame";
}

// Decodes each sequence to its code point, since the byte patterns alone don't rule out every bad
// form. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC, and passes. Empty text and zero bytes
// are valid.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned cp;
        // The gaps in the lead ranges are deliberate: 80 to BF are continuation bytes, C0 and C1
        // could only start overlong forms, and F5 upwards would pass 0x10FFFF.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        // A sequence cut off by the end of the text is refused here, before the loop reads p[i +
        // k].
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms (E0 80 80 gives 0), surrogates (ED A0 80 gives 0xD800) and values
        // past the last code point (F4 90 80 80 gives 0x110000). Two-byte forms need no check, as
        // C2 80 is already 0x80.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Reader

Decoded<std::string_view> Reader::take(std::size_t n) {
    // Comparing with what is left, rather than adding n to pos_, cannot overflow for a huge n. A
    // failed take leaves the position alone; a good one returns a view into the payload, valid
    // only as long as the caller's buffer.
    if (left() < n) return truncated(n);
    std::string_view out = p_.substr(pos_, n);
    pos_ += n;
    return out;
}

Decoded<std::uint8_t> Reader::u8() {
    auto b = take(1);
    if (!b) return std::unexpected(b.error());
    return static_cast<std::uint8_t>((*b)[0]);
}

Decoded<std::uint16_t> Reader::u16() {
    auto b = take(2);
    if (!b) return std::unexpected(b.error());
    return load_le<std::uint16_t>(b->data());
}

Decoded<std::uint32_t> Reader::u32() {
    auto b = take(4);
    if (!b) return std::unexpected(b.error());
    return load_le<std::uint32_t>(b->data());
}

Decoded<std::uint64_t> Reader::u64() {
    auto b = take(8);
    if (!b) return std::unexpected(b.error());
    return load_le<std::uint64_t>(b->data());
}

// Lets trailing fields be absent. Once one is absent the position stays at the end, so the
// optional fields after it are absent too. One to three leftover bytes are an error, not an absent
// field.
Decoded<std::uint32_t> Reader::opt_u32() {
    if (at_end()) return 0u;
    return u32();
}

Decoded<std::string> Reader::str() {
    auto len = u32();
    if (!len) return std::unexpected(len.error());
    // The claimed length is checked against the payload before anything is copied, so a frame
    // claiming 4 GB costs no allocation.
    auto b = take(*len);
    if (!b) return std::unexpected(b.error());
    if (!valid_utf8(*b)) return std::unexpected(DecodeError{DecodeError::Kind::BadUtf8, 0});
    return std::string(*b);
}

Decoded<std::string> Reader::opt_str() {
    if (at_end()) return std::string();
    return str();
}

// For a text that is the last field and so has no length of its own. The position moves to the end
// even when the check fails.
Decoded<std::string> Reader::rest_str() {
    std::string_view b = p_.substr(pos_);
    pos_ = p_.size();
    if (!valid_utf8(b)) return std::unexpected(DecodeError{DecodeError::Kind::BadUtf8, 0});
    return std::string(b);
}

std::string Reader::rest() {
    std::string out(p_.substr(pos_));
    pos_ = p_.size();
    return out;
}

Decoded<std::array<std::uint8_t, 32>> Reader::bytes32() {
    auto b = take(32);
    if (!b) return std::unexpected(b.error());
    std::array<std::uint8_t, 32> out;
    std::memcpy(out.data(), b->data(), 32);
    return out;
}

// Encoding

std::uint32_t frame_len(std::string_view buf) { return load_le<std::uint32_t>(buf.data()); }

// N counts the kind (2) and the id (4) besides the data: 10 data bytes give N = 16 and a frame of
// 20 bytes. The size isn't checked, so data_len must stay at or below 65526 to keep N within
// max_len. The 5 is the place of Data in Msg::Variant plus one.
void append_data_header(std::string& out, std::uint32_t id, std::size_t data_len) {
    put_le<std::uint32_t>(out, static_cast<std::uint32_t>(6 + data_len));
    put_le<std::uint16_t>(out, 5);
    put_le<std::uint32_t>(out, id);
}

// The 11 is kind (2), id (4), seq (4) and the end flag (1), which leaves room for at most 65521
// data bytes within max_len. The layout must stay that of the LaneData branch in Msg::encode.
void append_lane_data_header(std::string& out, std::uint32_t id, std::uint32_t seq, bool end, std::size_t data_len) {
    put_le<std::uint32_t>(out, static_cast<std::uint32_t>(11 + data_len));
    put_le<std::uint16_t>(out, 17);
    put_le<std::uint32_t>(out, id);
    put_le<std::uint32_t>(out, seq);
    out.push_back(end ? 1 : 0);
}

void Msg::encode(std::string& out) const {
    // An offset rather than a pointer, as the appends below may move the buffer. The six zero
    // bytes that follow are filled in once the payload size is known.
    const std::size_t start = out.size();
    put_le<std::uint32_t>(out, 0);
    put_le<std::uint16_t>(out, 0);
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            // Each branch writes its fields in the order decode_payload reads them. There is no
            // final else, so a kind added to the Variant without a branch here would compile and
            // go out with an empty payload.
            if constexpr (std::is_same_v<T, Hello>) {
                put_le(out, m.version);
                put_str(out, m.token);
                put_str(out, m.device);
                put_str(out, m.name);
                put_str(out, m.target);
                put_str(out, m.client);
                put_le(out, m.capabilities);
                put_str(out, m.machine);
                put_str(out, m.host);
            } else if constexpr (std::is_same_v<T, Live>) {
                put_str(out, m.url);
                put_le(out, m.rate);
                put_le(out, m.remaining);
                out.push_back(m.warning ? 1 : 0);
                put_str(out, m.domains);
                put_le(out, m.lanes);
                put_str(out, m.lane_token);
                put_le(out, m.window);
            } else if constexpr (std::is_same_v<T, Refused>) {
                // Text or bytes that end a message go out without a length, since the end of the
                // frame marks where they stop.
                out.append(m.reason);
            } else if constexpr (std::is_same_v<T, Open>) {
                put_le(out, m.id);
                out.append(m.text);
            } else if constexpr (std::is_same_v<T, Data>) {
                put_le(out, m.id);
                out.append(m.bytes);
            } else if constexpr (std::is_same_v<T, Window>) {
                put_le(out, m.id);
                put_le(out, m.credit);
            } else if constexpr (std::is_same_v<T, End> || std::is_same_v<T, Reset>) {
                put_le(out, m.id);
            } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
                put_le(out, m.value);
            } else if constexpr (std::is_same_v<T, Notice>) {
                out.append(m.text);
            } else if constexpr (std::is_same_v<T, Close>) {
                out.push_back(m.reconnect ? 1 : 0);
                out.append(m.reason);
            } else if constexpr (std::is_same_v<T, Challenge>) {
                put_raw(out, m.bytes);
            } else if constexpr (std::is_same_v<T, Proof>) {
                put_str(out, m.key_id);
                put_raw(out, m.proof);
            } else if constexpr (std::is_same_v<T, LaneHello>) {
                out.append(m.token);
            } else if constexpr (std::is_same_v<T, LaneAccepted>) {
            } else if constexpr (std::is_same_v<T, LaneData>) {
                put_le(out, m.id);
                put_le(out, m.seq);
                out.push_back(m.end ? 1 : 0);
                out.append(m.bytes);
            }
        },
        v);
    // N leaves out its own four bytes. A Ping appends 6 + 8 = 14 bytes, so N is 10, and the kind
    // at offset 4 is 9.
    store_le<std::uint32_t>(out.data() + start, static_cast<std::uint32_t>(out.size() - start - 4));
    store_le<std::uint16_t>(out.data() + start + 4, kind());
}

// Decoding

#define SP_TRY(expr)                                                   \
    ({                                                                 \
        auto&& sp_r_ = (expr);                                         \
        if (!sp_r_) return std::unexpected(std::move(sp_r_).error()); \
        std::move(*sp_r_);                                             \
    })

namespace {

// SP_TRY returns from this function at the first failed read. Bytes left over after the last known
// field are ignored. The checks of left() before a group of fields make Truncated report the size
// of the whole group instead of the one field that ran out.
Decoded<Msg> decode_payload(std::uint16_t kind, std::string_view payload) {
    Reader r(payload);
    switch (kind) {
        case 1: {
            if (r.left() < 2) return truncated(2);
            Msg::Hello m;
            m.version = SP_TRY(r.u16());
            m.token = SP_TRY(r.str());
            m.device = SP_TRY(r.str());
            m.name = SP_TRY(r.str());
            m.target = SP_TRY(r.str());
            m.client = SP_TRY(r.str());
            // From here on the fields may be missing, so a payload that ends after `client` is
            // still a valid Hello.
            m.capabilities = SP_TRY(r.opt_u32());
            m.machine = SP_TRY(r.opt_str());
            m.host = SP_TRY(r.opt_str());
            return Msg(std::move(m));
        }
        case 2: {
            if (r.left() < 4) return truncated(4);
            Msg::Live m;
            m.url = SP_TRY(r.str());
            // rate (4), remaining (8) and warning (1) must all be there. With five bytes left this
            // reports 13, where the read of `remaining` alone would report 8.
            if (r.left() < 13) return truncated(13);
            m.rate = SP_TRY(r.u32());
            m.remaining = SP_TRY(r.u64());
            m.warning = SP_TRY(r.u8()) != 0;
            m.domains = SP_TRY(r.opt_str());
            m.lanes = SP_TRY(r.opt_u32());
            m.lane_token = SP_TRY(r.opt_str());
            m.window = SP_TRY(r.opt_u32());
            return Msg(std::move(m));
        }
        case 3: return Msg(Msg::Refused{SP_TRY(r.rest_str())});
        case 11: return Msg(Msg::Notice{SP_TRY(r.rest_str())});
        case 15: return Msg(Msg::LaneHello{SP_TRY(r.rest_str())});
        case 4: {
            if (r.left() < 4) return truncated(4);
            Msg::Open m;
            m.id = SP_TRY(r.u32());
            m.text = SP_TRY(r.rest_str());
            return Msg(std::move(m));
        }
        case 5: {
            if (r.left() < 4) return truncated(4);
            Msg::Data m;
            m.id = SP_TRY(r.u32());
            // Stream data is arbitrary bytes, so it is taken without the UTF-8 check that the text
            // kinds get.
            m.bytes = r.rest();
            return Msg(std::move(m));
        }
        case 6: {
            if (r.left() < 8) return truncated(8);
            Msg::Window m;
            m.id = SP_TRY(r.u32());
            m.credit = SP_TRY(r.u32());
            return Msg(m);
        }
        case 7: {
            if (r.left() < 4) return truncated(4);
            return Msg(Msg::End{SP_TRY(r.u32())});
        }
        case 8: {
            if (r.left() < 4) return truncated(4);
            return Msg(Msg::Reset{SP_TRY(r.u32())});
        }
        case 9: {
            if (r.left() < 8) return truncated(8);
            return Msg(Msg::Ping{SP_TRY(r.u64())});
        }
        case 10: {
            if (r.left() < 8) return truncated(8);
            return Msg(Msg::Pong{SP_TRY(r.u64())});
        }
        case 12: {
            if (r.left() < 1) return truncated(1);
            Msg::Close m;
            m.reconnect = SP_TRY(r.u8()) != 0;
            m.reason = SP_TRY(r.rest_str());
            return Msg(std::move(m));
        }
        case 13: {
            if (r.left() < 32) return truncated(32);
            return Msg(Msg::Challenge{SP_TRY(r.bytes32())});
        }
        case 14: {
            // Covers only the length of key_id; the 32 proof bytes are checked after it, once its
            // real size is known.
            if (r.left() < 4) return truncated(4);
            Msg::Proof m;
            m.key_id = SP_TRY(r.str());
            if (r.left() < 32) return truncated(32);
            m.proof = SP_TRY(r.bytes32());
            return Msg(std::move(m));
        }
        case 16: return Msg(Msg::LaneAccepted{});
        case 17: {
            // id (4), seq (4) and end (1). The data after them may be empty, so a frame can carry
            // the end flag alone.
            if (r.left() < 9) return truncated(9);
            Msg::LaneData m;
            m.id = SP_TRY(r.u32());
            m.seq = SP_TRY(r.u32());
            m.end = SP_TRY(r.u8()) != 0;
            m.bytes = r.rest();
            return Msg(std::move(m));
        }
        default: return std::unexpected(DecodeError{DecodeError::Kind::BadKind, kind});
    }
}

}  // namespace

Decoded<Msg> decode(std::string_view frame) {
    // Both the kind at offset 4 and the substr need the six header bytes. The view must stop where
    // the frame does, because kinds that read to the end would take bytes of a following frame as
    // their own.
    if (frame.size() < header_size) return truncated(header_size);
    return decode_payload(load_le<std::uint16_t>(frame.data() + 4), frame.substr(header_size));
}

}  // namespace zarv::share_proto
