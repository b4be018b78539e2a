/*
 * Encodes integers and byte strings as big-endian four-byte units at the end of Out's buffer, and
 * decodes them from a received record through In's single forward-moving position. A read that
 * fails leaves that position where it was. The views In hands out point into the record itself, so
 * they are valid only while its bytes live.
 */
#include "daemon/nfs/xdr.hpp"

namespace zarv::daemon::nfs {

void Out::u32(std::uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    bytes.append(b, 4);
}

void Out::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
}

void Out::opaque(std::string_view data) {
    u32(static_cast<std::uint32_t>(data.size()));
    bytes.append(data);
    bytes.append((4 - data.size() % 4) % 4, '\0');
}

std::optional<std::uint32_t> In::u32() {
    if (remaining() < 4) return std::nullopt;
    // Going through unsigned char keeps a byte such as 0xFF from being sign-extended and spilling
    // ones into the higher bytes.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data_[pos_ + i])); };
    std::uint32_t v = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    pos_ += 4;
    return v;
}

std::optional<std::uint64_t> In::u64() {
    if (remaining() < 8) return std::nullopt;
    std::uint64_t hi = *u32();
    std::uint64_t lo = *u32();
    return (hi << 32) | lo;
}

std::optional<std::string_view> In::opaque(std::size_t max) {
    if (remaining() < 4) return std::nullopt;
    std::size_t start = pos_;
    std::uint32_t len = *u32();
    // Rounds up to whole units, so a length of 5 occupies 8 bytes; a record that lacks the padding
    // is refused too.
    std::size_t padded = (static_cast<std::size_t>(len) + 3) / 4 * 4;
    if (len > max || padded > remaining()) {
        pos_ = start;
        return std::nullopt;
    }
    std::string_view v = data_.substr(pos_, len);
    pos_ += padded;
    return v;
}

std::optional<std::string_view> In::fixed(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
}

}  // namespace zarv::daemon::nfs
