// XDR as the container-files server reads calls and writes replies (RFC 4506): big-endian
// four-byte units, opaque data padded to a multiple of four.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarv::daemon::nfs {

// The reply writer.
struct Out {
    std::string bytes;

    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void boolean(bool v) { u32(v ? 1 : 0); }
    // A four-byte length, the bytes, then zero bytes up to a multiple of four.
    void opaque(std::string_view data);
    void append(const Out& other) { bytes += other.bytes; }
    std::size_t size() const { return bytes.size(); }
};

// A reader over one received call. Every read checks the bounds; nothing means the input
// ended too early (or an opaque was longer than its limit).
class In {
public:
    explicit In(std::string_view data) : data_(data) {}

    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    // A variable-length opaque of at most `max` bytes, with its padding present.
    std::optional<std::string_view> opaque(std::size_t max);
    // `n` bytes of fixed-length opaque (n a multiple of four).
    std::optional<std::string_view> fixed(std::size_t n);

    std::size_t remaining() const { return data_.size() - pos_; }
    std::string_view rest() const { return data_.substr(pos_); }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace zarv::daemon::nfs
