/*
 * Encodes and decodes length-prefixed frames, with integers in little-endian order. A writer calls
 * begin_frame, appends fields with the put_ functions and closes with end_frame, which fills in
 * length and kind. On the receiving side, read_frame or read_frame_eager takes the length, checks
 * it and loads the rest into the buffer. Reader then steps through such bytes, each successful
 * read moving its position on; strings and lists come out as views, so the bytes under them must
 * outlive the results.
 */
#include "proto/codec.hpp"

#include "proto/fields.hpp"

#include <cstring>
#include <cerrno>
#include <sys/socket.h>
#include <sched.h>
#include <chrono>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace zarv_proto {

namespace {

// Going through unsigned char stops a byte such as 0xFF from sign-extending over the higher bits.
// The bytes 34 12 give 0x1234 on any host, and `p` needs no alignment, but sizeof(T) bytes must be
// readable there.
template <class T>
T load_le(const char* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(p[i])) << (8 * i));
    return v;
}

template <class T>
void append_le(std::string& buf, T v) {
    char b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    buf.append(b, sizeof(T));
}

// Overwrites bytes in place, for header fields whose value is known only once the body is written.
template <class T>
void store_le(char* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string_view stream_name(Stream s) { return s == Stream::Stdout ? "Stdout" : "Stderr"; }

std::string to_text(const DecodeError& e) {
    switch (e.what) {
        case DecodeError::Case::TooLarge: return fmt::format("TooLarge({})", e.value);
        case DecodeError::Case::UnknownKind: return fmt::format("UnknownKind({})", e.value);
        case DecodeError::Case::Truncated: return "Truncated";
        case DecodeError::Case::BadUtf8: return "BadUtf8";
    }
    // Reached only with an enum value outside the listed cases.
    return "Truncated";
}

// ---- StrList ---------------------------------------------------------------------------

void StrList::Iterator::advance() {
    // Set first, so that each early return leaves the iterator at its end; only a whole, valid
    // item clears it again.
    done_ = true;
    if (left_ == 0 || rest_.size() < 4) return;
    std::uint32_t n = load_le<std::uint32_t>(rest_.data());
    // Subtracting from the size, known to be at least 4 here, avoids a sum `4 + n` that could wrap
    // where size_t has 32 bits.
    if (rest_.size() - 4 < n) return;
    std::string_view s = rest_.substr(4, n);
    if (!util::valid_utf8(s)) return;
    cur_ = s;
    rest_.remove_prefix(4 + static_cast<std::size_t>(n));
    --left_;
    done_ = false;
}

std::vector<std::string> StrList::to_vector() const {
    std::vector<std::string> out;
    for (std::string_view s : iter()) out.emplace_back(s);
    return out;
}

namespace {
// The list refers to the bytes in `storage`, whose earlier content is dropped, so the caller must
// keep it alive and unchanged while the list is in use.
template <class V>
StrList list_of(std::string& storage, const V& items) {
    storage.clear();
    for (const auto& s : items) {
        append_le(storage, static_cast<std::uint32_t>(s.size()));
        storage.append(s);
    }
    return StrList{storage, static_cast<std::uint32_t>(items.size())};
}
}  // namespace

StrList StrList::of(std::string& storage, const std::vector<std::string>& items) {
    return list_of(storage, items);
}
StrList StrList::of(std::string& storage, const std::vector<std::string_view>& items) {
    return list_of(storage, items);
}

// ---- Reader ----------------------------------------------------------------------------

Decoded<std::string_view> Reader::bytes(std::size_t n) {
    // The check comes before `pos` moves, so a short buffer fails without consuming anything.
    if (remaining() < n) return std::unexpected(DecodeError::truncated());
    std::string_view v = data.substr(pos, n);
    pos += n;
    return v;
}

#define ZARV_PROTO_FIXED(NAME, T)                               \
    Decoded<T> Reader::NAME() {                                 \
        if (remaining() < sizeof(T)) return std::unexpected(DecodeError::truncated()); \
        T v = load_le<T>(data.data() + pos);                    \
        pos += sizeof(T);                                       \
        return v;                                               \
    }
ZARV_PROTO_FIXED(u8, std::uint8_t)
ZARV_PROTO_FIXED(u16, std::uint16_t)
ZARV_PROTO_FIXED(u32, std::uint32_t)
ZARV_PROTO_FIXED(u64, std::uint64_t)
#undef ZARV_PROTO_FIXED

Decoded<std::int32_t> Reader::i32() {
    // The bits are kept and only the type changes: 0xFFFFFFFF reads as -1, the reverse of put_i32.
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int32_t>(*v);
}

Decoded<std::int64_t> Reader::i64() {
    auto v = u64();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int64_t>(*v);
}

Decoded<bool> Reader::bool8() {
    auto v = u8();
    if (!v) return std::unexpected(v.error());
    // Any non-zero byte is true, though put_bool8 writes only 0 and 1.
    return *v != 0;
}

Decoded<bool> Reader::bool32() {
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

Decoded<std::uint16_t> Reader::port32() {
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    // The port sits in the low half of a 32-bit field and the upper half is dropped: 0x00011F90
    // reads as 0x1F90, port 8080.
    return static_cast<std::uint16_t>(*v & 0xFFFF);
}

Decoded<Ip4> Reader::ip4() {
    auto b = bytes(4);
    if (!b) return std::unexpected(b.error());
    Ip4 ip;
    for (std::size_t i = 0; i < 4; ++i) ip[i] = static_cast<std::uint8_t>((*b)[i]);
    return ip;
}

Decoded<Ip4> Reader::ip4num() {
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    return Ip4{static_cast<std::uint8_t>(*v >> 24), static_cast<std::uint8_t>(*v >> 16),
               static_cast<std::uint8_t>(*v >> 8), static_cast<std::uint8_t>(*v)};
}

Decoded<Stream> Reader::stream() {
    auto v = u8();
    if (!v) return std::unexpected(v.error());
    // Only 1 selects Stdout; every other value, 0 included, reads as Stderr instead of failing.
    return *v == 1 ? Stream::Stdout : Stream::Stderr;
}

Decoded<std::string_view> Reader::blob() {
    auto n = u32();
    if (!n) return std::unexpected(n.error());
    // When the length runs past the end this fails with the four length bytes already consumed, so
    // the caller cannot simply retry from `pos`.
    return bytes(*n);
}

Decoded<std::string_view> Reader::str() {
    auto s = blob();
    if (!s) return s;
    if (!util::valid_utf8(*s)) return std::unexpected(DecodeError::bad_utf8());
    return s;
}

// Checks every item's length and UTF-8 before handing out the list as one span. For "a" and "bc"
// the span is (4+1)+(4+2) = 11 bytes, without the count in front. An overstated count costs no
// allocation: each item needs at least four bytes, so the loop fails as soon as the data runs out.
Decoded<StrList> Reader::list() {
    auto n = u32();
    if (!n) return std::unexpected(n.error());
    std::size_t start = pos;
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto s = str();
        if (!s) return std::unexpected(s.error());
    }
    return StrList{data.substr(start, pos - start), *n};
}

// Takes everything that is left, with no length in front, so it can only be the last field read.
Decoded<std::string_view> Reader::text() {
    std::string_view s = data.substr(pos);
    if (!util::valid_utf8(s)) return std::unexpected(DecodeError::bad_utf8());
    pos = data.size();
    return s;
}

Decoded<Limits> read_limits(Reader& r) { return fields::read_record<Limits>(r); }
Decoded<FsEntry> read_entry(Reader& r) { return fields::read_record<FsEntry>(r); }
Decoded<ContainerStats> read_container_stats(Reader& r) { return fields::read_record<ContainerStats>(r); }

// ---- Writers ---------------------------------------------------------------------------

void put_u8(std::string& buf, std::uint8_t v) { buf.push_back(static_cast<char>(v)); }
void put_u16(std::string& buf, std::uint16_t v) { append_le(buf, v); }
void put_u32(std::string& buf, std::uint32_t v) { append_le(buf, v); }
void put_u64(std::string& buf, std::uint64_t v) { append_le(buf, v); }
void put_i32(std::string& buf, std::int32_t v) { append_le(buf, static_cast<std::uint32_t>(v)); }
void put_i64(std::string& buf, std::int64_t v) { append_le(buf, static_cast<std::uint64_t>(v)); }
void put_bool8(std::string& buf, bool v) { put_u8(buf, v ? 1 : 0); }
void put_bool32(std::string& buf, bool v) { put_u32(buf, v ? 1 : 0); }
void put_port32(std::string& buf, std::uint16_t port) { put_u32(buf, port); }
void put_stream(std::string& buf, Stream s) { put_u8(buf, static_cast<std::uint8_t>(s)); }

void put_ip4(std::string& buf, const Ip4& ip) {
    for (std::uint8_t b : ip) put_u8(buf, b);
}

void put_ip4num(std::string& buf, const Ip4& ip) {
    // Each octet is widened before its shift; as a plain int, a first octet of 128 or more shifted
    // by 24 would reach the sign bit.
    put_u32(buf, (std::uint32_t(ip[0]) << 24) | (std::uint32_t(ip[1]) << 16) |
                     (std::uint32_t(ip[2]) << 8) | std::uint32_t(ip[3]));
}

void put_str(std::string& buf, std::string_view s) {
    // A field longer than a u32 cannot fit in a frame anyway; end_frame refuses the frame.
    put_u32(buf, static_cast<std::uint32_t>(std::min<std::size_t>(s.size(), 0xFFFFFFFFu)));
    buf.append(s);
}

// No length is written, so a field appended after this one would be read as part of the text.
void put_text(std::string& buf, std::string_view s) { buf.append(s); }

// The span already holds length-prefixed items, so it is copied as it stands and gives the same
// bytes as the vector overloads.
void put_list(std::string& buf, const StrList& list) {
    put_u32(buf, list.count);
    buf.append(list.span);
}

void put_list(std::string& buf, const std::vector<std::string>& list) {
    put_u32(buf, static_cast<std::uint32_t>(list.size()));
    for (const auto& s : list) put_str(buf, s);
}

void put_list(std::string& buf, const std::vector<std::string_view>& list) {
    put_u32(buf, static_cast<std::uint32_t>(list.size()));
    for (auto s : list) put_str(buf, s);
}

void put_limits(std::string& buf, const Limits& l) { fields::put_record(buf, l); }
void put_entry(std::string& buf, const FsEntry& e) { fields::put_record(buf, e); }
void put_container_stats(std::string& buf, const ContainerStats& s) { fields::put_record(buf, s); }

// Reserves a zeroed header for end_frame to fill. The result is an offset, not a pointer, because
// appending fields may move the buffer; it also lets several frames follow one another in one
// buffer.
std::size_t begin_frame(std::string& buf) {
    std::size_t start = buf.size();
    buf.append(header_size, '\0');
    return start;
}

util::Result<void> end_frame(std::string& buf, std::size_t start, std::uint16_t kind) {
    // The stored length leaves out its own four bytes but counts the kind: a frame of 30 bytes in
    // all stores 26.
    std::size_t len = buf.size() - start - 4;
    if (len > max_len) {
        // Cutting back to `start` drops the refused frame whole and leaves the frames before it
        // intact.
        buf.resize(start);
        return util::fail(util::Kind::invalid_input,
                          fmt::format("guest frame too large: {} bytes (at most {})", len + 4, max_len + 4));
    }
    store_le(buf.data() + start, static_cast<std::uint32_t>(len));
    store_le(buf.data() + start + 4, kind);
    return {};
}

std::uint32_t read_len(const char bytes[4]) { return load_le<std::uint32_t>(bytes); }

// Both frame readers call this before sizing the buffer, so a bogus length is refused before it
// can cause a huge allocation. A length below min_len gives the same too_large error, carrying the
// refused value.
Decoded<void> check_len(std::uint32_t len) {
    if (len < min_len || len > max_len) return std::unexpected(DecodeError::too_large(len));
    return {};
}

util::Result<void> read_frame(int fd, std::string& buf) {
    buf.resize(4);
    ZARV_TRY(util::read_exact(fd, std::span<char>(buf.data(), 4)));
    std::uint32_t len = read_len(buf.data());
    if (auto ok = check_len(len); !ok) return util::fail(util::Kind::invalid_data, to_text(ok.error()));
    // The length bytes stay at the front, so offsets match those used in end_frame, with the kind
    // at offset 4.
    buf.resize(4 + static_cast<std::size_t>(len));
    ZARV_TRY(util::read_exact(fd, std::span<char>(buf.data() + 4, len)));
    return {};
}

// Polls for about 20 microseconds before blocking, which can spare a sleep and wake-up when the
// peer answers at once. Both fallbacks to read_frame happen before any byte is consumed, so it
// still starts at the length.
util::Result<void> read_frame_eager(int fd, std::string& buf) {
    constexpr auto spin = std::chrono::microseconds(20);
    buf.resize(4);
    ssize_t got = 0;
    for (auto until = std::chrono::steady_clock::now() + spin;;) {
        // MSG_DONTWAIT affects this call alone; the descriptor stays in its own mode for the
        // blocking reads below.
        got = ::recv(fd, buf.data(), 4, MSG_DONTWAIT);
        if (got > 0) break;
        // The end, an error or no socket at all: the plain read below meets it again and tells it.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return read_frame(fd, buf);
        if (std::chrono::steady_clock::now() >= until) return read_frame(fd, buf);
        ::sched_yield();  // a peer waiting for this CPU runs meanwhile
    }
    // A stream may deliver part of the length: with `got` 1, the other 3 bytes are read to offset
    // 1.
    if (got < 4) ZARV_TRY(util::read_exact(fd, std::span<char>(buf.data() + got, 4 - std::size_t(got))));
    std::uint32_t len = read_len(buf.data());
    if (auto ok = check_len(len); !ok) return util::fail(util::Kind::invalid_data, to_text(ok.error()));
    buf.resize(4 + std::size_t(len));
    return util::read_exact(fd, std::span<char>(buf.data() + 4, len));
}

}  // namespace zarv_proto
